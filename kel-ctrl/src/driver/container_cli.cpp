/*
 * Checks the strings that end up as container tool arguments, builds the shell lines that run
 * inside a container, and parses what the tools print. For an execute, execute_in_container turns
 * the command into one line with wrap_for_type or wrap_with_env, exec_shell_line hands that line
 * to `sh -c` in the container, and exec_response shapes the result. Nothing here keeps state
 * between calls, so callers pass in the running flag and the set that tracks exec clients.
 */
#include "driver/container_cli.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "driver/guest_command.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::container_cli {
namespace {

// Punctuation is refused in first place, which keeps a name such as "-v" from being taken for an
// option. The explicit ASCII ranges do not depend on the locale.
bool name_char(char c, bool first) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '_' || c == '.' || c == '-'));
}

// The code as one single-quoted shell word: each quote closes the word, is escaped, reopens it.
std::string quoted_code(std::string_view code) {
  // Inside single quotes a shell gives no character but the quote itself a meaning, so only that
  // one needs work: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : code) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here; "+80" gives 80, while "++80" is
  // refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits, so "80/tcp" fails. The range is tested before the narrowing
  // cast, which would turn 65536 into 0.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!name_char(name[i], i == 0)) return false;
  return true;
}

bool valid_image(std::string_view image) {
  if (image.empty() || image.front() == '-') return false;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
  // the control-character test.
  for (unsigned char c : image)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

Result<void> check_inputs(std::string_view name, std::string_view image, const std::vector<models::MountConfig>& mounts) {
  TRY(check_name_and_mounts(name, mounts));
  if (!valid_image(image))
    return std::unexpected(AppError::sandbox_creation_failed(fmt::format("invalid image reference '{}'", image)));
  return ok();
}

Result<void> check_name_and_mounts(std::string_view name, const std::vector<models::MountConfig>& mounts) {
  if (!valid_name(name))
    return std::unexpected(AppError::sandbox_creation_failed(fmt::format("invalid container name '{}'", name)));
  for (const auto& m : mounts) {
    // volume_arg joins the fields with ':', so a colon inside a path would shift them: "/a:b" on
    // "/data" would read as "/a" mounted on "b".
    if (m.host_path.empty() || m.sandbox_path.empty() || m.host_path.find(':') != std::string::npos ||
        m.sandbox_path.find(':') != std::string::npos) {
      return std::unexpected(AppError::sandbox_creation_failed(
          fmt::format("invalid mount '{}' -> '{}': paths must be non-empty and hold no ':'", m.host_path, m.sandbox_path)));
    }
  }
  return ok();
}

std::string wrap_for_type(models::SandboxType type, std::string_view command) {
  switch (type) {
    case models::SandboxType::Python: return "python3 -c " + quoted_code(command);
    case models::SandboxType::Node: return "node -e " + quoted_code(command);
    // Shell text is already in the language that `sh -c` reads, so it is passed on unquoted.
    case models::SandboxType::Shell: break;
  }
  return std::string(command);
}

// For a Python sandbox with A set to "1 2" and the code print(1), the line becomes env A='1 2'
// python3 -c 'print(1)'. The first bad name ends the call, and nothing has run by then.
Result<std::string> wrap_with_env(models::SandboxType type, std::string_view command, const EnvList& env) {
  if (type == models::SandboxType::Shell) return build_execute_env_command(command, env);
  std::string line = "env";
  for (const auto& [name, value] : env) {
    // The name goes into the line unquoted, so this check is what keeps shell syntax out of it;
    // the value is quoted instead.
    if (!models::is_valid_env_name(name))
      return std::unexpected(AppError::invalid_request(fmt::format("Invalid environment variable name: {}", name)));
    line += fmt::format(" {}={}", name, shell_quote(value));
  }
  line += ' ';
  line += wrap_for_type(type, command);
  return line;
}

std::string volume_arg(const models::MountConfig& mount) {
  return fmt::format("{}:{}{}", mount.host_path, mount.sandbox_path, mount.read_only ? ":ro" : "");
}

models::ExecuteCommandResponse exec_response(const proc::Output& out) {
  models::ExecuteCommandResponse r;
  r.stdout = utils::utf8_lossy(out.out);
  r.stderr = utils::utf8_lossy(out.err);
  r.exit_code = out.status.code_or(1);
  if (r.stderr.empty()) {
    r.output = r.stdout;
  } else if (r.stdout.empty()) {
    r.output = r.stderr;
  } else {
    // The newline is added even when stdout already ends in one, so such output shows a blank line
    // before stderr.
    r.output = r.stdout + "\n" + r.stderr;
  }
  return r;
}

Task<models::ExecuteCommandResponse> exec_shell_line(std::string tool, std::string name, std::string line,
                                                     proc::ChildSet* commands) {
  // The tool and the name are copied because the error message below still needs them; the line is
  // not used again and is moved.
  proc::Command cmd{.program = tool, .args = {"exec", name, "sh", "-c", std::move(line)}, .inherit_env = true};
  Result<proc::Output> out;
  // The set is held by plain pointer across the await, so its owner must outlive this call.
  if (commands) {
    out = co_await commands->run(std::move(cmd));
  } else {
    out = co_await proc::run(std::move(cmd));
  }
  if (!out) {
    co_return std::unexpected(
        AppError::command_execution_failed(fmt::format("{} exec failed for {}: {}", tool, name, out.error().text())));
  }
  co_return exec_response(*out);
}

Task<void> interactive_shell(std::string tool, std::string name, std::optional<std::string> working_dir) {
  std::vector<std::string> args{"exec", "-it", name, "sh"};
  if (working_dir) {
    args.emplace_back("-c");
    // With `&&`, a failed cd ends the session instead of opening a shell in the wrong directory.
    // The `exec` replaces the outer sh, so leaving the inner shell ends the whole call.
    args.push_back(fmt::format("cd {} && exec sh -i", shell_quote(*working_dir)));
  }
  // All three streams and the process group are inherited because a terminal stops a background
  // group that tries to read from it.
  proc::Command cmd{.program = tool,
                    .args = std::move(args),
                    .inherit_env = true,
                    .in = proc::Stdio::Inherit,
                    .out = proc::Stdio::Inherit,
                    .err = proc::Stdio::Inherit,
                    .group = proc::Group::Inherit};
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = proc::spawn(ex, cmd);
  if (!child) {
    co_return std::unexpected(
        AppError::command_execution_failed(fmt::format("{} exec failed for {}: {}", tool, name, child.error().text())));
  }
  auto waited = co_await child->wait();
  // Only a failed wait is an error. The shell's own exit status is not looked at, since it merely
  // reflects the last command typed.
  if (!waited) {
    co_return std::unexpected(AppError::command_execution_failed(
        fmt::format("{} exec wait failed for {}: {}", tool, name, waited.error().text())));
  }
  co_return ok();
}

// Arguments come by value so that the coroutine owns them across its suspensions. `running` is
// therefore a snapshot from the time of the call, and a container that stops later shows up as a
// failed exec.
Task<models::ExecuteCommandResponse> execute_in_container(std::string tool, std::string name, bool running,
                                                          models::SandboxType type, std::string command, EnvList env,
                                                          proc::ChildSet* commands) {
  if (!running) co_return std::unexpected(AppError::command_execution_failed("Container is not running"));
  if (env.empty()) co_return co_await exec_shell_line(std::move(tool), std::move(name), wrap_for_type(type, command), commands);
  CO_TRY_ASSIGN(line, wrap_with_env(type, command, env));
  co_return co_await exec_shell_line(std::move(tool), std::move(name), std::move(line), commands);
}

Task<void> shell_in_container(std::string tool, std::string name, bool running, std::optional<std::string> working_dir) {
  if (!running) co_return std::unexpected(AppError::command_execution_failed("Container is not running"));
  co_return co_await interactive_shell(std::move(tool), std::move(name), std::move(working_dir));
}

// "8080:80" gives host 8080 and container 80, while "80" gives host 0, meaning no fixed port. The
// split is at the first colon, so "8080:80:1" leaves "80:1" for the container part and is skipped.
// Once there are specs, open_ports is not consulted, even if none of them parses.
std::vector<models::PortMapping> ports_from_record(const models::PersistedSandbox& record) {
  std::vector<models::PortMapping> ports;
  if (!record.port_specs.empty()) {
    for (std::string_view spec : record.port_specs) {
      const auto colon = spec.find(':');
      if (colon == std::string_view::npos) {
        if (auto c = parse_port(spec)) ports.push_back({.host = 0, .container = *c});
        continue;
      }
      auto h = parse_port(spec.substr(0, colon));
      auto c = parse_port(spec.substr(colon + 1));
      if (h && c) ports.push_back({.host = *h, .container = *c});
    }
    return ports;
  }
  for (auto p : record.open_ports) ports.push_back({.host = 0, .container = p});
  return ports;
}

// Compares the whole text, so it needs the error as the spawn returned it; one wrapped in a
// message such as "docker exec failed for ..." does not match.
bool program_missing(const AppError& spawn_error) { return spawn_error.text() == std::strerror(ENOENT); }

// The views point into `out`, so its buffer must outlive the result. Blank lines are kept, but a
// final newline adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> output_lines(std::string_view out) {
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string_view> words(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  for (std::size_t i = line.find_first_not_of(kSpace); i != std::string_view::npos; i = line.find_first_not_of(kSpace, i)) {
    // For the last word find_first_of returns npos, which min cuts down to the end of the line;
    // the next search then starts at the end and stops the loop.
    const auto end = std::min(line.find_first_of(kSpace, i), line.size());
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 sequences are not damaged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kel_ctrl::driver::container_cli
