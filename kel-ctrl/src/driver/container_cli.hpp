#pragma once
// What the two container back ends (Apple's `container` tool and Docker) share: the checks of
// names, images and mounts before any tool runs, the wrapping of commands by sandbox type, the
// exec and interactive-shell calls, and the reading of records for reattachment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.hpp"
#include "models/records.hpp"
#include "models/sandbox.hpp"
#include "proc/child.hpp"
#include "proc/child_set.hpp"

namespace kel_ctrl::driver::container_cli {

// A container name the tools read as a name: [A-Za-z0-9][A-Za-z0-9_.-]*.
bool valid_name(std::string_view name);
// An image reference that cannot be read as an option or split into several words.
bool valid_image(std::string_view image);
// SandboxCreationFailed when the name or a mount path would be misread by the tool.
Result<void> check_name_and_mounts(std::string_view name, const std::vector<models::MountConfig>& mounts);
// SandboxCreationFailed when the name, the image or a mount path would be read by the tool as
// something else (an option, another mount or its options).
Result<void> check_inputs(std::string_view name, std::string_view image, const std::vector<models::MountConfig>& mounts);

// "ubuntu:24.04" for an empty (blank) name or one of the "rerovozazuzi/" images.
inline constexpr std::string_view kDefaultImage = "ubuntu:24.04";

// The text a shell runs for `command`: unchanged for shell sandboxes, else the code as the
// single-quoted argument of `python3 -c` or `node -e`.
std::string wrap_for_type(models::SandboxType type, std::string_view command);
// `wrap_for_type` with the environment set in front: `env NAME='v' ... <wrapped>`, where a shell
// command goes through `sh -lc`. Names outside [A-Za-z_][A-Za-z0-9_]* are InvalidRequest.
Result<std::string> wrap_with_env(models::SandboxType type, std::string_view command, const EnvList& env);

// The `-v` value of a mount: host:sandbox, with ":ro" for a read-only one.
std::string volume_arg(const models::MountConfig& mount);

// An exec's answer: both streams (invalid UTF-8 replaced), the exit code (1 when signalled) and
// the output (stdout and stderr joined by a newline when both are there).
models::ExecuteCommandResponse exec_response(const proc::Output& out);

// `<tool> exec <name> sh -c <line>` with stdin closed. Failing to start is CommandExecutionFailed
// "<tool> exec failed for <name>: <error>"; a non-zero exit is a normal answer. With `commands`,
// the exec client runs in that set (so a stop can end it).
Task<models::ExecuteCommandResponse> exec_shell_line(std::string tool, std::string name, std::string line,
                                                     proc::ChildSet* commands = nullptr);

// `<tool> exec -it <name> sh` on the daemon's terminal, or with a working directory
// `sh -c "cd <dir> && exec sh -i"` (the directory quoted).
Task<void> interactive_shell(std::string tool, std::string name, std::optional<std::string> working_dir);

// A container handle's execute (`env` empty) or execute_with_env: CommandExecutionFailed
// "Container is not running" while `running` is false, else `exec_shell_line` of the command
// wrapped for the sandbox type, in `commands`.
Task<models::ExecuteCommandResponse> execute_in_container(std::string tool, std::string name, bool running,
                                                          models::SandboxType type, std::string command, EnvList env,
                                                          proc::ChildSet* commands);
// A container handle's interactive shell, refused like execute while the container is not running.
Task<void> shell_in_container(std::string tool, std::string name, bool running, std::optional<std::string> working_dir);

// Ports of a persisted record: its port specs ("H:C" or "C"; unparsable ones skipped), else its
// open ports with no fixed host port.
std::vector<models::PortMapping> ports_from_record(const models::PersistedSandbox& record);

// True when the error of a failed start says the program is not there (ENOENT).
bool program_missing(const AppError& spawn_error);

// A tool's output cut into lines (ending at LF, a CR before it dropped), and a line into its
// words (runs of ASCII white space apart).
std::vector<std::string_view> output_lines(std::string_view out);
std::vector<std::string_view> words(std::string_view line);

// The lower-case form of the text, ASCII letters only.
std::string ascii_lower(std::string_view text);

}  // namespace kel_ctrl::driver::container_cli
