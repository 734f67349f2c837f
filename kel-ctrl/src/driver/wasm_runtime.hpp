#pragma once
// What the two WebAssembly back ends share: the runtime probe, the clean environment of their
// children, the long-running child of a started sandbox, and the answer built from a command's
// output.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "driver/driver.hpp"
#include "models/records.hpp"
#include "proc/child.hpp"
#include "proc/child_set.hpp"
#include "result.hpp"

namespace kel_ctrl::driver::wasm {

// The environment every runtime child gets: PATH, HOME, TMPDIR and LANG as the daemon has them
// (so the runtime finds itself and its own caches), nothing else: the daemon's secrets stay out.
proc::Env clean_child_env();

// A command for `program` with the clean environment, stdin and output on the null device.
proc::Command runtime_command(std::string program, std::vector<std::string> args);

// Runs `runtime --version`. `label` names the runtime kind in the messages ("WASI P2", "WASIX").
boost::asio::awaitable<Result<void>> ensure_runtime_available(std::string runtime, std::string_view label);

// The value of `key` in the back end's settings, else the environment variable `var` (an empty
// value counts), else none.
std::optional<std::string> setting_or_env(const std::map<std::string, std::string>& config, const std::string& key,
                                          const char* var);

// The value of the environment variable, trimmed, when that is not empty.
std::optional<std::string> trimmed_env(const char* var);

// True when the image, trimmed, is `vorbel` in any letter case.
bool is_vorbel(std::string_view image);
// True when the image asks for the back end's default (blank, or a microsandbox image name).
bool wants_default_image(std::string_view image);

// The first of `names` (relative paths) that exists below the working directory or one of its
// parents, searching upward; in each directory the names are tried in order.
std::optional<std::filesystem::path> find_upward(const std::vector<std::string_view>& names);

// The words of `text`, split at white space.
std::vector<std::string> split_words(std::string_view text);

// Whether any of `needles` occurs in the ASCII-lower-cased `text`.
bool contains_lower(std::string_view text, const std::vector<std::string_view>& needles);

// stdout, stderr, exit code (1 for a signal) and their combined `output`.
models::ExecuteCommandResponse response_from_output(const proc::Output& out);

// The long-running runtime process of a started sandbox.
class SandboxChild {
 public:
  // True while a child is held that has not ended on its own; an ended child is reaped here.
  bool running();
  void set(proc::Child child) { child_.emplace(std::move(child)); }
  // Kills and reaps the child, if any.
  boost::asio::awaitable<void> stop();

 private:
  std::optional<proc::Child> child_;
};

// What the WASI preview 2 and WASIX handles share: a sandbox is one runtime process started by
// `start` and ended by `stop`, `destroy` or the handle's end; commands are processes of their own.
class WasmHandle : public VmHandle {
 public:
  Task<void> stop() override;
  // Ends the runtime process, so no child outlives a removed sandbox.
  Task<void> destroy() override;
  Task<models::ExecuteCommandResponse> execute(std::string command) override;
  // No figures; running while the runtime process lives.
  boost::asio::awaitable<VmMetrics> get_metrics() override;

  virtual Task<models::ExecuteCommandResponse> run_shell_command(std::string command) = 0;

  const std::string& id() const { return id_; }
  const std::string& image() const { return image_; }
  const std::string& runtime() const { return runtime_; }

 protected:
  WasmHandle(std::string id, std::string image, std::string runtime, std::vector<models::MountConfig> mounts,
             std::optional<std::string> start_command);

  // Spawns the sandbox's process; `what` names it in the failure ("WASIX sandbox"). A given
  // `input` is handed to the child's stdin (which must be a pipe) without waiting for it.
  Task<void> launch(const proc::Command& cmd, std::string_view what, std::optional<std::string> input = std::nullopt);
  // Runs a shell on the caller's terminal until it ends; `input` goes to its stdin first.
  Task<void> run_terminal_shell(proc::Command cmd, std::string_view label, std::optional<std::string> input);

  SandboxChild child_;
  proc::ChildSet commands_;  // the commands execute runs, which stop ends
  std::string id_;
  std::string image_;
  std::string runtime_;
  std::vector<models::MountConfig> mounts_;
  std::optional<std::string> start_command_;
};

}  // namespace kel_ctrl::driver::wasm
