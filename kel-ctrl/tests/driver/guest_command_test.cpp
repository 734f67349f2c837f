/*
 * Checks the command texts built for a guest by running many of them in real shells, and checks
 * how a program's stdout is copied into a writer. The quoting tests turn a list of awkward texts
 * into scripts, run these as child processes on a small thread pool, and compare what comes back
 * with the texts by index. Exact expected strings then pin the form of the environment, sudo and
 * tar commands. The streaming test feeds real child output either to a collecting writer or to one
 * that fills up, and compares the error text.
 */
#include "driver/guest_command.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "proc/run_coro.hpp"

namespace kel_ctrl::driver {
namespace {

using boost::asio::awaitable;

// These must be installed where the tests run: a shell that cannot be started yields its error
// text in place of output, and the comparisons fail.
constexpr std::array<std::string_view, 3> kShells{"/bin/sh", "/usr/bin/dash", "/bin/bash"};

// The list is static, so the returned reference stays good and the order is the same at each call;
// callers pair texts and outputs by index. No text holds a NUL, because a program argument ends at
// one.
const std::vector<std::string>& nasty_texts() {
  static const std::vector<std::string> texts{
      "", "plain", "a b", "it's", "'", "''", "'\\''", "\"", "\"'\"", "$HOME", "${PATH}", "`id`", "$(id)", "\\",
      "\\'", "trailing\\", "a\nb\n", "\t", " lead", "*", "?", "[a]", "~", "~root", "-n", "--", "A=b", "!", "!!",
      "#x", ";rm -rf x", "a|b&c", "<>", "{a,b}", "%s%n", "caf\xC3\xA9 \xE2\x82\xAC", "\x01\x7F", "$'x'", "\r\n"};
  return texts;
}

// What `shell -c script` prints on stdout, for each script; the children run side by side.
std::vector<std::string> run_each(std::string_view shell, const std::vector<std::string>& scripts) {
  // Sized before any child starts: each coroutine writes just its own element, so the four threads
  // need no lock and the vector never reallocates under them.
  std::vector<std::string> outs(scripts.size());
  boost::asio::io_context io;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    // The index is captured by value because the loop goes on before the coroutine runs. The rest
    // is captured by reference, which holds because the threads are joined before this function
    // returns.
    boost::asio::co_spawn(
        io,
        [&, i]() -> awaitable<void> {
          // Built outside the co_await: g++ 12 fails on braced string lists inside one.
          proc::Command cmd{.program = std::string(shell), .args = {"-c", scripts[i]}, .env = {{"PATH", "/usr/bin:/bin"}}};
          auto out = co_await proc::run(std::move(cmd));
          // A run that fails leaves its message in angle brackets as the output, so the caller's
          // comparison fails and shows the reason.
          outs[i] = out ? out->out : "<" + out.error().message() + ">";
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  // The coroutines are spawned before the threads start, since run() returns as soon as the
  // context has no work left. Joining the threads therefore waits for the last child.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  return outs;
}

std::string run_in(std::string_view shell, std::string script) { return run_each(shell, {std::move(script)}).front(); }

// Runs make(text) for every nasty text in every shell and expects the text back on stdout.
template <class Make>
void expect_round_trips(Make make) {
  for (auto shell : kShells) {
    std::vector<std::string> scripts;
    for (const auto& text : nasty_texts()) scripts.push_back(make(text));
    // Outputs come back in script order, whichever child ends first, so outs[i] belongs to
    // nasty_texts()[i].
    auto outs = run_each(shell, scripts);
    for (std::size_t i = 0; i < scripts.size(); ++i) EXPECT_EQ(outs[i], nasty_texts()[i]) << shell << " " << scripts[i];
  }
}

TEST(ShellQuote, NastyTextsRoundTripInEveryShell) {
  // The text is an argument of printf and not its format, so "%s%n" and backslashes print as they
  // are, and no line feed is added.
  expect_round_trips([](const std::string& text) { return "printf %s " + shell_quote(text); });
  // One word: the shell sees exactly one argument.
  for (auto shell : kShells) {
    std::vector<std::string> scripts;
    // The "--" keeps a text such as "-n" from being read as an option of set. Then $# counts the
    // words: unquoted, "a b" would give 2 and the empty text 0, while a correct quote gives 1 for
    // both.
    for (const auto& text : nasty_texts()) scripts.push_back("set -- " + shell_quote(text) + "; echo $#");
    for (const auto& out : run_each(shell, scripts)) EXPECT_EQ(out, "1\n") << shell;
  }
  // A NUL cannot reach a shell; the fallback still quotes the rest.
  EXPECT_EQ(shell_quote(std::string("a\0'b", 4)), std::string("'a\0'\\''b'", 9));
}

TEST(EnvCommand, NastyValuesAndCommandsReachTheCommandUnchanged) {
  expect_round_trips([](const std::string& text) {
    // The command is itself quoted for the inner shell, so $V is expanded there, from the
    // environment that env has set, and not by the outer shell.
    return build_execute_env_command("printf %s \"$V\"", {{"V", text}, {"_w2", "x"}}).value();
  });
  // Here the text is quoted twice, once by shell_quote and again when the whole command becomes
  // the argument of sh -lc. Both layers have to come off cleanly.
  expect_round_trips(
      [](const std::string& text) { return build_execute_env_command("printf %s " + shell_quote(text), {}).value(); });
}

TEST(EnvCommand, ExactFormAndRefusedNames) {
  // A quote inside a value closes the single quotes, adds a double-quoted ' and opens them again:
  // x'y becomes 'x'"'"'y'. This differs from shell_quote, which writes '\'' instead.
  EXPECT_EQ(build_execute_env_command("ls", {{"A", "x'y"}}).value(), R"(env A='x'"'"'y' sh -lc 'ls')");
  EXPECT_EQ(build_execute_env_command("ls", {}).value(), "env sh -lc 'ls'");
  // Variables keep the order they are given in, B before A, and an empty value is still written,
  // as ''.
  EXPECT_EQ(build_execute_env_command("echo 'hi'", {{"B", ""}, {"A", "1"}}).value(),
            R"(env B='' A='1' sh -lc 'echo '"'"'hi'"'"'')");

  for (std::string_view bad : {"", "1A", "A-B", "A B", "A=B", "A;id", "$(id)", "\xC3\xA9"}) {
    // The valid name comes first, so a check of the first entry alone would not be enough to pass.
    auto got = build_execute_env_command("ls", {{"OK", "1"}, {std::string(bad), "v"}});
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().kind(), AppError::Kind::InvalidRequest) << bad;
  }
}

TEST(WrapForUser, RootUnchangedOthersThroughSudo) {
  std::string cmd = "echo 'a b' \"$X\"";
  EXPECT_EQ(wrap_for_user(cmd, "root"), cmd);
  // The comparison with "root" is exact: another case, a trailing blank or an empty name goes
  // through sudo.
  for (std::string_view user : {"admin", "", "Root", "root "}) {
    EXPECT_EQ(wrap_for_user(cmd, user), "sudo -n bash -c " + shell_quote(cmd)) << user;
  }
  // The wrapped word reads back as the command.
  EXPECT_EQ(run_in("/bin/sh", "printf %s " + wrap_for_user(cmd, "admin").substr(std::string("sudo -n bash -c ").size())),
            cmd);
}

TEST(RootfsExport, GuestCommand) {
  // A pattern is quoted when it holds a character special to the shell, here *; ./lost+found has
  // none and stays bare.
  const std::string fixed =
      " --exclude='./proc/*' --exclude='./sys/*' --exclude='./dev/*' --exclude='./run/*' --exclude='./tmp/*'"
      " --exclude='./var/cache/apt/archives/*' --exclude='./var/lib/apt/lists/partial/*' --exclude=./lost+found";
  const std::string mounts = " --exclude='./mnt/*' --exclude='./media/*'";
  struct Case {
    RootfsExportOpts opts;
    std::string want;
  };
  // An exclude is made relative to the archive root: "///var/log" becomes ./var/log and "/"
  // becomes ./. With include_mounts the /mnt and /media patterns drop out. Without no_quiesce the
  // file system is frozen around tar, and rc carries tar's exit status past the unfreeze.
  std::array<Case, 4> cases{{
      {{.no_quiesce = true, .gzip = true}, "tar -czf - --one-file-system" + fixed + mounts + " -C / ."},
      {{.excludes = {"///var/log", "home/a b", "/"}, .no_quiesce = true, .include_mounts = true},
       "tar -cf - --one-file-system" + fixed + " --exclude=./var/log --exclude='./home/a b' --exclude=./ -C / ."},
      {{.excludes = {"/x'y*"}, .no_quiesce = true},
       "tar -cf - --one-file-system" + fixed + mounts + " --exclude='./x'\\''y*' -C / ."},
      {{.gzip = true},
       "sync; fsfreeze -f / 2>/dev/null || true; tar -czf - --one-file-system" + fixed + mounts +
           " -C / .; rc=$?; fsfreeze -u / 2>/dev/null || true; exit $rc"},
  }};
  for (const auto& [opts, want] : cases) EXPECT_EQ(opts.build_guest_command(), want);
}

// Accepts at most `room` bytes, then nothing.
class FullWriter final : public proc::AsyncWriter {
 public:
  explicit FullWriter(std::size_t room) : room_(room) {}
  awaitable<proc::WriteSome> write_some(std::string_view data) override {
    // With 1000 bytes of room and 4096 offered, it takes 1000; the next call then takes 0 and
    // still reports no error, which the copy has to turn into "write zero".
    auto n = std::min(room_, data.size());
    room_ -= n;
    co_return proc::WriteSome{boost::system::error_code{}, n};
  }

 private:
  std::size_t room_;
};

TEST(StreamCommandStdout, CopiesAndReportsFailures) {
  struct Case {
    std::string program;
    std::string script;
    std::size_t writer_room;
    std::optional<std::string> error;  // absent: success
    std::size_t copied;
  };
  // Messages carry the label "sh" handed to stream_command_stdout, not the program's path. The
  // stderr text is trimmed, "  oops\n\n" to "oops", and a program killed by a signal counts as
  // exit status -1.
  std::array<Case, 5> cases{{
      // Several MiB pass through piece by piece; stderr alone does not fail the run.
      {"/bin/sh", "head -c 5242880 /dev/zero; echo warn >&2", proc::kNoLimit, std::nullopt, 5242880},
      {"/bin/sh", "echo out; printf '  oops\\n\\n' >&2; exit 2", proc::kNoLimit, "sh exited 2: oops", 4},
      {"/bin/sh", "echo dying >&2; kill -KILL $$", proc::kNoLimit, "sh exited -1: dying", 0},
      // The copy failure wins over the exit status; the program ends once its stdout is gone.
      {"/bin/sh", "echo full >&2; exec yes", 1000, "stream sh stdout failed: write zero; stderr: full", 1000},
      {"/no/such/program", "", proc::kNoLimit, "spawn sh failed: No such file or directory", 0},
  }};
  for (const auto& c : cases) {
    proc::StringWriter sink;
    FullWriter full(c.writer_room);
    bool limited = c.writer_room != proc::kNoLimit;
    proc::Command cmd{.program = c.program, .args = {"-c", c.script}};
    // The cast gives both arms of the conditional the common base type, so the reference binds to
    // the chosen writer itself.
    proc::AsyncWriter& writer = limited ? static_cast<proc::AsyncWriter&>(full) : sink;
    auto got = test::run_coro(
        [&]() -> awaitable<Result<void>> { co_return co_await stream_command_stdout(cmd, "sh", writer); });
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << c.script << ": " << got.error().message();
      EXPECT_EQ(sink.text.size(), c.copied);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.script;
    EXPECT_EQ(got.error().kind(), AppError::Kind::CommandExecutionFailed);
    EXPECT_EQ(got.error().text(), *c.error);
    if (!limited) {
      EXPECT_EQ(sink.text.size(), c.copied) << c.script;
    }
  }
}

}  // namespace
}  // namespace kel_ctrl::driver
