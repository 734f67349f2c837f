/*
 * Builds shell command lines for the guest and streams a host program's output to a writer. The
 * builders share one quoting helper and only return text; running it is left to the caller.
 * stream_command_stdout starts the process, drains both pipes together and turns a failed launch,
 * copy, wait or exit into an error.
 */
#include "driver/guest_command.hpp"

#include "models/records.hpp"
#include "utils/text.hpp"
#include "utils/unicode_text.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.

#include <algorithm>
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace kel_ctrl::driver {
namespace {

bool is_bare_safe(char c) {
  // '=' stays quoted so that a quoted word never reads as an assignment.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+:,./-").find(c) != std::string_view::npos;
}

// `quote_escape` must close the quotes, produce one quote character and reopen them, as a
// single-quoted shell string can't contain one itself.
std::string single_quoted(std::string_view text, std::string_view quote_escape) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += quote_escape;
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}


}  // namespace

std::string shell_quote(std::string_view text) {
  // Empty text must be quoted, as '' is the only way for it to remain a word.
  if (!text.empty() && std::all_of(text.begin(), text.end(), is_bare_safe)) return std::string(text);
  // Single quotes keep every byte as it is; a NUL cannot reach a shell either way.
  return single_quoted(text, "'\\''");
}

std::string wrap_for_user(std::string_view command, std::string_view user) {
  // For any other user, `-n` makes sudo fail instead of waiting for a password that nobody can
  // type.
  if (user == "root") return std::string(command);
  return fmt::format("sudo -n bash -c {}", shell_quote(command));
}

Result<std::string> build_execute_env_command(std::string_view command,
                                              const std::vector<std::pair<std::string, std::string>>& env) {
  constexpr std::string_view kEscape = "'\"'\"'";
  std::string line = "env";
  for (const auto& [name, value] : env) {
    // Names go into the line unquoted, so this check is what keeps shell syntax out of them.
    // Values are quoted: it's becomes 'it'"'"'s'.
    if (!models::is_valid_env_name(name))
      return std::unexpected(AppError::invalid_request(fmt::format("Invalid environment variable name: {}", name)));
    line += fmt::format(" {}={}", name, single_quoted(value, kEscape));
  }
  line += " sh -lc ";
  line += single_quoted(command, kEscape);
  return line;
}

std::string RootfsExportOpts::build_guest_command() const {
  std::vector<std::string> list{"./proc/*", "./sys/*", "./dev/*", "./run/*", "./tmp/*",
                                "./var/cache/apt/archives/*", "./var/lib/apt/lists/partial/*", "./lost+found"};
  if (!include_mounts) {
    list.emplace_back("./mnt/*");
    list.emplace_back("./media/*");
  }
  for (std::string_view e : excludes) {
    // Members are named relative to "/", so "/var/log" becomes "./var/log". For text of slashes
    // alone find_first_not_of gives npos, and min limits the cut to the whole length.
    e.remove_prefix(std::min(e.find_first_not_of('/'), e.size()));
    list.push_back(fmt::format("./{}", e));
  }
  std::string tar = gzip ? "tar -czf - --one-file-system" : "tar -cf - --one-file-system";
  // Quoting keeps the guest's shell from expanding the asterisks, so tar receives the patterns
  // themselves.
  for (const auto& entry : list) tar += " --exclude=" + shell_quote(entry);
  tar += " -C / .";
  if (no_quiesce) return tar;
  // A failed freeze is ignored. tar's exit code is saved before the thaw, which runs even when tar
  // fails, and then becomes the code of the whole line.
  return fmt::format("sync; fsfreeze -f / 2>/dev/null || true; {}; rc=$?; fsfreeze -u / 2>/dev/null || true; exit $rc",
                     tar);
}

boost::asio::awaitable<Result<void>> stream_command_stdout(proc::Command cmd, std::string label,
                                                           proc::AsyncWriter& writer) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto failed = [](std::string text) { return std::unexpected(AppError::command_execution_failed(std::move(text))); };
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  auto spawned = proc::spawn(co_await boost::asio::this_coro::executor, cmd);
  if (!spawned) co_return failed(fmt::format("spawn {} failed: {}", label, spawned.error().text()));
  proc::Child child = std::move(*spawned);
  if (!child.stdout_pipe()) co_return failed("no stdout for child");
  if (!child.stderr_pipe()) co_return failed("no stderr for child");

  // stderr drains alongside, so neither pipe can fill up and stall the program.
  std::string err_bytes;
  auto copy_then_wait = [&]() -> boost::asio::awaitable<std::pair<boost::system::error_code, Result<proc::ExitStatus>>> {
    // The wait follows even a failed copy, so the exit status is still collected.
    auto copied = co_await child.copy_stdout_to(writer);
    auto status = co_await child.wait();
    co_return std::pair{copied, std::move(status)};
  };
  auto [outcome, ignored] = co_await (copy_then_wait() && proc::read_to_end(child.stderr_pipe(), err_bytes));
  auto& [copied, status] = outcome;
  if (!status) co_return failed(fmt::format("wait {} failed: {}", label, status.error().text()));
  std::string err_text = utils::utf8_lossy(err_bytes);
  // A copy error is reported before a bad exit, since a broken output stream may itself have made
  // the program fail.
  if (copied) co_return failed(fmt::format("stream {} stdout failed: {}; stderr: {}", label, copied.message(), utils::trim_ascii_space(err_text)));
  if (!status->success()) co_return failed(fmt::format("{} exited {}: {}", label, status->code_or(-1), utils::trim_ascii_space(err_text)));
  co_return ok();
}

}  // namespace kel_ctrl::driver
