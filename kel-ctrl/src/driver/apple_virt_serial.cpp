// The guest's hvc0 console as a control channel: priming (wake-up, root login, terminal set-up)
// and one framed command at a time.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/apple_virt.hpp"
#include "utils/askpass.hpp"
#include "utils/debug_quote.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::apple_virt {

namespace {

using models::ExecuteCommandResponse;

// A login prompt counts as ready too, because priming can log in from there.
const std::vector<std::string> kReadyTexts{"login:", "# ", "$ ", "]# ", ":~# "};
const std::vector<std::string> kAfterUser{"Password:", "# ", "$ ", ":~# "};
const std::vector<std::string> kShellPrompts{"# ", "$ ", ":~# "};
const std::vector<std::string> kAfterSetup{"# ", "$ ", ":~# ", "login:"};

// Ctrl-C stops whatever is running and Ctrl-U clears a half-typed line before the set-up is
// entered. The prompt becomes "# ", one of the texts the waits look for. Errors are silenced so
// that a shell without `bind` carries on.
const std::string kSetup = std::string("\x03\x15\n") +
                           "stty sane opost onlcr icrnl echo 2>/dev/null || true\n"
                           "export PS1='# '\n"
                           "bind 'set enable-bracketed-paste off' 2>/dev/null || true\n";

bool contains_any(const std::string& text, const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

// The last `n` characters (not bytes) of a text.
std::string last_chars(std::string_view text, std::size_t n) {
  // Collects the byte offset at which each character starts. For "añb" these are 0, 1 and 3, so
  // the last 2 characters start at byte 1. The minimum step of 1 guarantees progress on bytes with
  // no valid length.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    i += std::max<std::size_t>(1, utils::utf8_char_length_at(text, i));
  }
  if (starts.size() <= n) return std::string(text);
  return std::string(text.substr(starts[starts.size() - n]));
}

// Counts characters but cuts at a byte offset: the first 2 of "añb" take 3 bytes, so no character
// is split.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    i += std::max<std::size_t>(1, utils::utf8_char_length_at(text, i));
    ++count;
  }
  return std::string(text.substr(0, i));
}

// The time in nanoseconds, as hex, gives each exchange its own markers, so leftovers of an earlier
// command do not match. A clock before the epoch gives 0.
std::string marker_token() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{:x}", static_cast<unsigned long long>(ns));
}

}  // namespace

std::string serial_first_chars(std::string_view text, std::size_t n) { return first_chars(text, n); }

bool shows_console_prompt(const std::string& text) { return contains_any(text, kReadyTexts); }

// A timeout is not an error: the text so far is returned, and the caller has to check whether it
// contains what was expected.
Task<std::string> AppleVirtHandle::read_serial_until_contains(std::vector<std::string> texts,
                                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // What an exchange read past its end marker (the shell's next prompt) is still this console's.
  std::string acc = std::exchange(console_carry_, std::string());
  if (!acc.empty() && contains_any(acc, texts)) co_return acc;
  while (std::chrono::steady_clock::now() < deadline) {
    CO_TRY_ASSIGN(bytes, co_await read_serial_buffer_once());
    if (bytes.empty()) {
      co_await sleep_for(timings_.serial_poll);
      continue;
    }
    acc += utils::utf8_lossy(bytes);
    // The search covers all the text gathered, not just the newest piece, so a prompt split over
    // two reads is still found.
    if (contains_any(acc, texts)) break;
  }
  co_return acc;
}

// Brings the console to a root shell with known settings, whatever state it was left in. It runs
// before each serial command and relies on the caller holding the console lock.
Task<void> AppleVirtHandle::prime_serial_console() {
  CO_TRY_ASSIGN(first, co_await read_serial_until_contains(kReadyTexts, timings_.prime_first_wait));
  std::string text = std::move(first);
  if (!contains_any(text, kReadyTexts)) {
    // An idle console prints nothing by itself; a newline makes it show its prompt again.
    CO_TRY(co_await write_serial_bytes("\n"));
    CO_TRY_ASSIGN(more, co_await read_serial_until_contains(kReadyTexts, timings_.prime_wake_wait));
    text += more;
  }
  const bool shell = contains_any(text, {"# ", "$ ", "]# ", ":~# "});
  const bool login = text.find("login:") != std::string::npos;
  if (!shell && !login) {
    co_return std::unexpected(AppError::command_execution_failed(
        fmt::format("Serial shell not ready on hvc0; last console output: {}", utils::debug_quoted(last_chars(text, 240)))));
  }
  // If both kinds of prompt appear, the shell wins: typing "root" there would run it as a command.
  if (login && !shell) {
    CO_TRY(co_await write_serial_bytes("root\n"));
    CO_TRY_ASSIGN(reply, co_await read_serial_until_contains(kAfterUser, timings_.prime_login_wait));
    // An account without a password goes straight to the shell, so this step is skipped.
    if (reply.find("Password:") != std::string::npos) {
      CO_TRY(co_await write_serial_bytes(utils::guest_login_password() + "\n"));
      CO_TRY(co_await read_serial_until_contains(kShellPrompts, timings_.prime_login_wait));
    }
  }
  CO_TRY(co_await write_serial_bytes(kSetup));
  CO_TRY(co_await read_serial_until_contains(kAfterSetup, timings_.prime_setup_wait));
  co_return Result<void>{};
}

Task<ExecuteCommandResponse> AppleVirtHandle::execute_via_serial_with_timeout(std::string command,
                                                                              std::chrono::seconds timeout) {
  // serial_exchange takes no lock itself. Holding it here for the whole exchange keeps two
  // commands from interleaving on the one console.
  auto guard = co_await console_lock_->write();
  co_return co_await serial_exchange(std::move(command), timeout);
}

Task<ExecuteCommandResponse> AppleVirtHandle::serial_exchange(std::string command, std::chrono::seconds timeout) {
  CO_TRY(co_await prime_serial_console());
  const std::string token = marker_token();
  const std::string start = fmt::format("__TOVVM_{}_START__", token);
  const std::string end = fmt::format("__TOVVM_{}_END__", token);
  // The parentheses run the command in a subshell, so an `exit` or `cd` in it does not affect the
  // console's shell, and $? is the subshell's status.
  CO_TRY(co_await write_serial_bytes(fmt::format("echo {}; ({}) 2>&1; echo {} $?\n", start, command, end)));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf;
  // The console echoes the typed line, which contains both markers. There they follow "echo " and
  // not a line break, so requiring the newline finds only the printed marker.
  const std::string end_line = "\n" + end;
  std::size_t p = std::string::npos;
  // The status follows the end marker on its line, and a slow console can hand the marker over
  // before it: the exchange ends only once that line has ended too.
  std::size_t status_end = std::string::npos;
  while (true) {
    if (std::chrono::steady_clock::now() > deadline) {
      spdlog::warn("apple_virt: serial exec timed out after {}s; buffer ({} chars): {}", timeout.count(), buf.size(),
                   utils::debug_quoted(last_chars(buf, 400)));
      // Interrupt the hung command so the next one does not type into it.
      (void)co_await write_serial_bytes("\x03");
      co_return std::unexpected(AppError::command_execution_failed("Serial console execute timed out"));
    }
    CO_TRY_ASSIGN(bytes, co_await read_serial_buffer_once());
    if (bytes.empty()) {
      co_await sleep_for(timings_.serial_poll);
    } else {
      buf += utils::utf8_lossy(bytes);
    }
    if (p == std::string::npos) p = buf.find(end_line);
    if (p != std::string::npos) status_end = buf.find('\n', p + end_line.size());
    if (status_end != std::string::npos) break;
  }
  const std::string start_line = "\n" + start;
  std::size_t body_start = 0;
  // Searches backwards from the end marker. If the start marker was lost, the body begins at the
  // start of the buffer.
  if (auto s = buf.rfind(start_line, p); s != std::string::npos) body_start = s + start_line.size();
  std::string body = buf.substr(body_start, p + 1 - body_start);
  // Removes the rest of the marker's line, and with it blank lines at the start of the output;
  // trailing whitespace goes next.
  body.erase(0, body.find_first_not_of("\r\n") == std::string::npos ? body.size() : body.find_first_not_of("\r\n"));
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
  // Stays -1 when the text after the marker is not a whole number in range.
  std::int32_t status = -1;
  const std::size_t after = p + end_line.size();
  // After "0\r\n# " the status is 0 and "# " is carried over, so the next priming finds the prompt
  // without waiting.
  console_carry_ = buf.substr(status_end + 1);
  std::string rest = buf.substr(after, status_end - after);
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  std::string_view t = utils::trim_unicode_space(rest);
  // std::stol throws on empty or oversized text, and the check of `used` rejects trailing
  // characters such as in "1a".
  try {
    std::size_t used = 0;
    long v = std::stol(std::string(t), &used, 10);
    if (used == t.size() && v >= INT32_MIN && v <= INT32_MAX) status = static_cast<std::int32_t>(v);
  } catch (...) {
  }
  ExecuteCommandResponse r;
  r.output = body;
  // Same text as `output`: stderr was merged into it in the guest and cannot be separated.
  r.stdout = body;
  r.exit_code = status;
  co_return r;
}

}  // namespace kel_ctrl::driver::apple_virt
