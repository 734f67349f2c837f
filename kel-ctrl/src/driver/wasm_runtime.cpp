/*
 * Starts and ends the runtime processes behind a sandbox, and holds the text and lookup helpers
 * the back ends use. Commands begin in runtime_command with a clean environment and silent output;
 * callers then change the streams they need. launch spawns the sandbox process and stores it in
 * child_, running checks and reaps it, and stop kills it after the processes in commands_. A
 * terminal shell is held in neither, so stop does not reach it.
 */
#include "driver/wasm_runtime.hpp"

#include <cstdlib>
#include <memory>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "utils/data_dir.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::wasm {

// PATH and LANG get fallbacks when unset; HOME and TMPDIR are left out instead.
proc::Env clean_child_env() {
  proc::Env env;
  const char* path = std::getenv("PATH");
  env.emplace_back("PATH", path ? path : "/usr/local/bin:/usr/bin:/bin");
  if (auto home = utils::home_dir()) env.emplace_back("HOME", home->string());
  if (const char* tmp = std::getenv("TMPDIR")) env.emplace_back("TMPDIR", tmp);
  const char* lang = std::getenv("LANG");
  env.emplace_back("LANG", lang ? lang : "C.UTF-8");
  return env;
}

proc::Command runtime_command(std::string program, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.env = clean_child_env();
  // A long-running process with unread pipes would block once they filled, so output is dropped
  // unless the caller asks for it.
  cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Null;
  return cmd;
}

boost::asio::awaitable<Result<void>> ensure_runtime_available(std::string runtime, std::string_view label) {
  auto cmd = runtime_command(runtime, {"--version"});
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  auto out = co_await proc::run(std::move(cmd));
  if (!out) {
    co_return std::unexpected(AppError::sandbox_creation_failed(
        fmt::format("Failed to execute {} runtime '{}': {}", label, runtime, out.error().text())));
  }
  if (!out->status.success()) {
    co_return std::unexpected(AppError::sandbox_creation_failed(fmt::format(
        "{} runtime '{}' is unavailable: {}", label, runtime, utils::trim_unicode_space(utils::utf8_lossy(out->err)))));
  }
  co_return ok();
}

std::optional<std::string> setting_or_env(const std::map<std::string, std::string>& config, const std::string& key,
                                          const char* var) {
  // A key that is present wins even with an empty value, and the variable is then not consulted.
  if (auto it = config.find(key); it != config.end()) return it->second;
  if (const char* v = std::getenv(var)) return std::string(v);
  return std::nullopt;
}

std::optional<std::string> trimmed_env(const char* var) {
  const char* v = std::getenv(var);
  if (!v) return std::nullopt;
  auto t = utils::trim_unicode_space(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

namespace {

std::string ascii_lower(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool is_vorbel(std::string_view image) { return ascii_lower(utils::trim_unicode_space(image)) == "vorbel"; }

bool wants_default_image(std::string_view image) {
  return utils::trim_unicode_space(image).empty() || image.starts_with("rerovozazuzi/");
}

std::optional<std::filesystem::path> find_upward(const std::vector<std::string_view>& names) {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  while (true) {
    for (auto name : names) {
      auto candidate = dir / name;
      if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    // The root directory is its own parent, so this comparison is what ends an unsuccessful
    // search.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

// Quotes have no meaning here: `a "b c"` gives three words, `a`, `"b` and `c"`. Leading, trailing
// and repeated spaces give no empty words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t space = utils::unicode_space_length_at(text, pos);
    if (space > 0) {
      pos += space;
      continue;
    }
    std::size_t start = pos;
    // Steps by whole characters, so a byte inside a multi-byte character is not tested as a space.
    while (pos < text.size() && utils::unicode_space_length_at(text, pos) == 0) {
      pos += utils::utf8_char_length_at(text, pos);
    }
    words.emplace_back(text.substr(start, pos - start));
  }
  return words;
}

bool contains_lower(std::string_view text, const std::vector<std::string_view>& needles) {
  auto lower = ascii_lower(text);
  for (auto n : needles) {
    if (lower.find(n) != std::string::npos) return true;
  }
  return false;
}

models::ExecuteCommandResponse response_from_output(const proc::Output& out) {
  models::ExecuteCommandResponse resp;
  resp.stdout = utils::utf8_lossy(out.out);
  resp.stderr = utils::utf8_lossy(out.err);
  resp.exit_code = out.status.code_or(1);
  // The newline is added only between two non-empty parts: `a` and `b` give `a`, newline, `b`,
  // while `a` alone stays `a`. Output already ending in a newline is therefore followed by a blank
  // line.
  if (!resp.stdout.empty() && !resp.stderr.empty()) {
    resp.output = resp.stdout + "\n" + resp.stderr;
  } else {
    resp.output = resp.stdout.empty() ? resp.stderr : resp.stdout;
  }
  return resp;
}

bool SandboxChild::running() {
  if (!child_) return false;
  auto status = child_->try_wait();
  // A result without a status means the child still runs; a status and an error both fall through
  // and drop it.
  if (status && !status->has_value()) return true;
  // Ended by itself (or no longer waitable): nothing is left to stop.
  child_.reset();
  return false;
}

boost::asio::awaitable<void> SandboxChild::stop() {
  if (!child_) co_return;
  // child_ is emptied before the wait suspends, so running or a second stop called meanwhile finds
  // no child instead of one half stopped.
  auto child = std::move(*child_);
  child_.reset();
  child.kill();
  (void)co_await child.wait();
}

namespace {

// Hands text to the child's stdin without waiting: a child that never reads must not hold up
// start.
void feed_stdin_detached(proc::Child& child, std::string text) {
  auto& pipe = child.stdin_pipe();
  if (!pipe) return;
  auto ex = pipe->get_executor();
  // The coroutine can outlive this call, so it shares ownership of the descriptor. Once the write
  // ends or fails the last reference goes, the pipe closes and the child sees end of input.
  auto fd = std::make_shared<boost::asio::posix::stream_descriptor>(std::move(*pipe));
  pipe.reset();
  boost::asio::co_spawn(
      ex,
      [fd, text = std::move(text)]() -> boost::asio::awaitable<void> {
        boost::system::error_code ec;  // a shell that is gone simply misses its input
        co_await boost::asio::async_write(*fd, boost::asio::buffer(text),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      },
      boost::asio::detached);
}

}  // namespace

WasmHandle::WasmHandle(std::string id, std::string image, std::string runtime, std::vector<models::MountConfig> mounts,
                       std::optional<std::string> start_command)
    : id_(std::move(id)),
      image_(std::move(image)),
      runtime_(std::move(runtime)),
      mounts_(std::move(mounts)),
      start_command_(std::move(start_command)) {}

Task<void> WasmHandle::stop() {
  // Commands are killed first, then the sandbox process. With no child held, child_.stop returns
  // at once, so stopping a sandbox that is not running succeeds.
  commands_.kill_all();
  co_await child_.stop();
  co_return ok();
}

Task<void> WasmHandle::destroy() { return stop(); }

Task<models::ExecuteCommandResponse> WasmHandle::execute(std::string command) {
  return run_shell_command(std::move(command));
}

boost::asio::awaitable<VmMetrics> WasmHandle::get_metrics() {
  VmMetrics m;
  // running reaps an ended child, so asking for metrics can change child_.
  m.running = child_.running();
  co_return m;
}

Task<void> WasmHandle::launch(const proc::Command& cmd, std::string_view what, std::optional<std::string> input) {
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, cmd);
  if (!child) {
    co_return std::unexpected(
        AppError::sandbox_creation_failed(fmt::format("Failed to start {} {}: {}", what, id_, child.error().text())));
  }
  // The pipe must be taken out before the child moves into child_. A failed spawn returns above
  // and leaves child_ as it was.
  if (input) feed_stdin_detached(*child, std::move(*input));
  child_.set(std::move(*child));
  co_return ok();
}

Task<void> WasmHandle::run_terminal_shell(proc::Command cmd, std::string_view label, std::optional<std::string> input) {
  // A terminal stops a background process group that reads from it, so the shell stays in the
  // caller's group.
  cmd.group = proc::Group::Inherit;
  cmd.in = input ? proc::Stdio::Pipe : proc::Stdio::Inherit;
  cmd.out = proc::Stdio::Inherit;
  cmd.err = proc::Stdio::Inherit;
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, cmd);
  if (!child) {
    co_return std::unexpected(
        AppError::command_execution_failed(fmt::format("Failed to spawn {} shell: {}", label, child.error().text())));
  }
  // A failed write is ignored; the wait below still runs, so the shell is reaped.
  if (input) (void)co_await child->write_stdin(*input);
  // The exit status is not looked at: a shell ending with a non-zero code still counts as success.
  auto status = co_await child->wait();
  if (!status) {
    co_return std::unexpected(
        AppError::command_execution_failed(fmt::format("Failed to wait for {} shell: {}", label, status.error().text())));
  }
  co_return ok();
}

}  // namespace kel_ctrl::driver::wasm
