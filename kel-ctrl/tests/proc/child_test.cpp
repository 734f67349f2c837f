/*
 * Runs real processes through run, spawn and spawn_detached and checks their status, streams,
 * environment, time-outs and reaping. Tests that need only the finished Output use run_ok, which
 * drives the coroutine to its end. The lifetime tests hold a Child themselves and wait on it, move
 * it or drop it. The check for leftover children asks about the whole test process, so a child
 * leaked by an earlier test in the same process makes it fail too.
 */
#include "proc/child.hpp"
#include "utils/unicode_text.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "proc/run_coro.hpp"

namespace kel_ctrl::proc {
namespace {

using boost::asio::awaitable;
using test::process_alive;
using test::process_exists;
using test::run_coro;
using namespace std::chrono_literals;

// Arguments after the script go to the shell as $0, $1 and so on, so the first extra one is $0 and
// not $1.
Command sh(std::string script, std::vector<std::string> more = {}) {
  Command c{.program = "/bin/sh", .args = {"-c", std::move(script)}};
  c.args.insert(c.args.end(), more.begin(), more.end());
  return c;
}

// No child of this process is left, running or as a zombie.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The lambda may capture by reference because run_coro hands back the result before this function
// returns. A failed run is recorded and gives an empty Output, so the caller's own checks still
// execute.
Output run_ok(Command cmd, CollectOptions opts = {}) {
  auto got = run_coro([&]() -> awaitable<Result<Output>> { co_return co_await run(cmd, opts); });
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  return got ? *got : Output{};
}

TEST(ChildStatus, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> code;
    int signal;
  };
  // An exit gives a code and signal 0; a death by signal gives a signal and no code. The scripts
  // with $$ make the shell kill itself.
  for (const auto& [script, code, signal] : std::array<Case, 5>{{{"exit 0", 0, 0},
                                                                  {"exit 3", 3, 0},
                                                                  {"exit 255", 255, 0},
                                                                  {"kill -TERM $$", std::nullopt, SIGTERM},
                                                                  {"kill -KILL $$", std::nullopt, SIGKILL}}}) {
    auto out = run_ok(sh(script));
    EXPECT_EQ(out.status.code, code) << script;
    EXPECT_EQ(out.status.signal, signal) << script;
    // For "exit 3" both sides are 3; for a signal death neither has a code and both fall back to
    // -1.
    EXPECT_EQ(out.status.code_or(-1), code.value_or(-1)) << script;
    EXPECT_EQ(out.status.success(), code == 0) << script;
    EXPECT_FALSE(out.status.timed_out);
  }
}

TEST(ChildStreams, StdinStdoutStderrAreSeparate) {
  // cat ends only when it sees the end of stdin, so this also shows that the pipe is closed once
  // the input is written. Otherwise the run would hang.
  auto out = run_ok(sh("cat; printf 'to err' >&2; printf ' more'"), {.input = "from stdin"});
  EXPECT_EQ(out.out, "from stdin more");
  EXPECT_EQ(out.err, "to err");
  EXPECT_FALSE(out.input_error);

  // Without input, stdin is the null device: cat ends at once.
  EXPECT_EQ(run_ok(sh("cat; echo done")).out, "done\n");
}

TEST(ChildStreams, BigOutputsAndTheLimit) {
  constexpr std::size_t kMiB = 1 << 20;
  // Both streams at once, more than any pipe holds, so neither may stall the other.
  auto script = "head -c 6291456 /dev/zero; head -c 5242880 /dev/zero >&2; echo end >&2";
  struct Case {
    std::size_t limit;
    std::size_t out, err;
    bool cut_out, cut_err;
  };
  // The limit counts for each stream separately. The first stream is exactly 6 MiB and the second
  // 5 MiB plus the four bytes of "end\n". A limit of 6 MiB is therefore just reached and cuts
  // nothing, since truncation means that bytes were dropped.
  for (auto [limit, want_out, want_err, cut_out, cut_err] :
       std::array<Case, 3>{{{kNoLimit, 6 * kMiB, 5 * kMiB + 4, false, false},
                            {kMiB, kMiB, kMiB, true, true},
                            {6 * kMiB, 6 * kMiB, 5 * kMiB + 4, false, false}}}) {
    auto out = run_ok(sh(script), {.limit = limit});
    EXPECT_EQ(out.out.size(), want_out) << limit;
    EXPECT_EQ(out.err.size(), want_err) << limit;
    EXPECT_EQ(out.out_truncated, cut_out) << limit;
    EXPECT_EQ(out.err_truncated, cut_err) << limit;
    // Bytes beyond the limit must still be read from the pipe, or the child would block on a full
    // pipe and never exit.
    EXPECT_EQ(out.status.code, 0) << "the child ran to its end although output was dropped";
  }

  // A big input is written while output is read: cat echoes it whole.
  std::string input(5 * kMiB + 17, '\0');
  // 251 is prime, so the pattern repeats every 251 bytes and does not line up with power-of-two
  // buffers. A lost or swapped block then changes the content.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 % 251);
  auto echoed = run_ok({.program = "cat"}, {.input = input});
  EXPECT_EQ(echoed.out.size(), input.size());
  // A plain truth check keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(echoed.out == input);
}

TEST(ChildSetup, EnvironmentDirectoryAndLookup) {
  ::setenv("KEL_PROC_TEST_DAEMON_VAR", "daemon", 1);
  struct Case {
    Command cmd;
    std::optional<std::string> out;  // absent: spawn fails
  };
  // The shell case sees the variable set above only because it asks to inherit. When a name is
  // given twice, the last value wins, so A=1 then A=2 prints 2.
  std::array<Case, 7> cases{{
      // Clean by default: only what the caller gives.
      {{.program = "/usr/bin/env", .env = {{"A", "1"}, {"B", "x y"}}}, "A=1\nB=x y\n"},
      {{.program = "/bin/sh",
        .args = {"-c", "echo \"$KEL_PROC_TEST_DAEMON_VAR/$A\""},
        .env = {{"A", "mine"}},
        .inherit_env = true},
       "daemon/mine\n"},
      {{.program = "/bin/sh", .args = {"-c", "echo $A"}, .env = {{"A", "1"}, {"A", "2"}}}, "2\n"},
      {{.program = "pwd", .cwd = "/tmp"}, "/tmp\n"},
      // The child's own PATH decides the lookup when it has one.
      {{.program = "sh", .args = {"-c", "echo found"}, .env = {{"PATH", "/nonexistent:/bin"}}}, "found\n"},
      {{.program = "sh", .env = {{"PATH", "/nonexistent"}}}, std::nullopt},
      {{.program = "kel-proc-no-such-program"}, std::nullopt},
  }};
  for (auto& [cmd, want] : cases) {
    auto got = run_coro([&]() -> awaitable<Result<Output>> { co_return co_await run(cmd); });
    if (!want) {
      ASSERT_FALSE(got.has_value()) << cmd.program;
      // A program that cannot be found is an error of the run itself, not an exit code such as a
      // shell's 127.
      EXPECT_EQ(got.error().text(), "No such file or directory");
      EXPECT_EQ(got.error().kind(), AppError::Kind::CommandExecutionFailed);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << cmd.program << ": " << got.error().message();
    EXPECT_EQ(got->out, *want) << cmd.program;
  }

  // None of these can be passed on faithfully: a name with '=' or an empty name makes no valid
  // entry, a NUL would cut the argument short, and the folder does not exist. Each must fail
  // rather than run something different.
  for (Command bad : {Command{.program = "/usr/bin/env", .env = {{"A=B", "1"}}},
                      Command{.program = "/usr/bin/env", .env = {{"", "1"}}},
                      Command{.program = "/bin/echo", .args = {std::string("a\0b", 3)}},
                      Command{.program = "pwd", .cwd = "/no/such/dir"}}) {
    auto got = run_coro([&]() -> awaitable<Result<Output>> { co_return co_await run(bad); });
    EXPECT_FALSE(got.has_value()) << bad.program;
  }
}

TEST(ChildTimeout, KillsTheGroupAndReaps) {
  struct Case {
    std::string script;
    bool use_collect;
    bool escapes;  // the descendant leaves the group, so the kill misses it
  };
  // The shell prints its background job's pid and then waits, so it is still running at the
  // time-out. setsid keeps that pid because a background job of a script is no group leader, so it
  // need not fork. The first two cases differ only in whether collect or wait_for enforces the
  // limit.
  for (const auto& [script, use_collect, escapes] :
       std::array<Case, 3>{{{"sleep 100 & echo $!; wait", true, false},
                            {"sleep 100 & echo $!; wait", false, false},
                            // It still holds stdout open: the time-out must end the reads anyway.
                            {"setsid sleep 100 & echo $!; wait", true, true}}}) {
    // Kept outside the coroutine because the Child is gone by the time the checks run.
    pid_t child_pid = -1;
    pid_t descendant = -1;
    auto status = run_coro([&]() -> awaitable<Result<ExitStatus>> {
      CO_TRY_ASSIGN(child, spawn(co_await boost::asio::this_coro::executor, sh(script)));
      child_pid = child.pid();
      // The descendant's pid comes first, in one short write, so the time-out starts after it exists.
      char buf[32];
      auto n = co_await child.stdout_pipe()->async_read_some(boost::asio::buffer(buf), boost::asio::use_awaitable);
      // stoi stops at the newline after the number.
      descendant = std::stoi(std::string(buf, n));
      if (!use_collect) co_return co_await child.wait_for(300ms);
      CO_TRY_ASSIGN(out, co_await child.collect({.timeout = 300ms}));
      co_return out.status;
    });
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_TRUE(status->timed_out) << script;
    EXPECT_EQ(status->signal, SIGKILL) << script;
    // A killed but unreaped child would still exist as a zombie, so this checks the wait as well
    // as the kill.
    EXPECT_FALSE(process_exists(child_pid)) << "the child is reaped: " << script;
    // The escaped process is the test's own to end; otherwise it would sleep on for the rest of
    // its 100 seconds.
    if (escapes) {
      ::kill(descendant, SIGKILL);
      continue;
    }
    // The group's kill is delivered at once, but a process takes a moment to finish dying.
    for (int i = 0; i < 2000 && process_alive(descendant); ++i) std::this_thread::sleep_for(5ms);
    // The loop above gives it up to 2000 times 5 ms, ten seconds, and leaves early once it is
    // dead.
    EXPECT_FALSE(process_alive(descendant)) << "the group is killed: " << script;
  }

  // A child that ends in time is not marked.
  auto quick = run_ok(sh("echo hi"), {.timeout = 60s});
  EXPECT_FALSE(quick.status.timed_out);
  EXPECT_EQ(quick.out, "hi\n");
}

TEST(ChildLifetime, DestructionKillsAndReapsAndTryWaitReports) {
  boost::asio::io_context io;
  pid_t pid;
  {
    auto child = spawn(io.get_executor(), {.program = "sleep", .args = {"100"}});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    auto early = child->try_wait();
    ASSERT_TRUE(early.has_value());
    // Two layers: the call itself succeeded, and the empty optional inside means that there is no
    // status yet.
    EXPECT_FALSE(early->has_value()) << "still running";
  }
  // The io_context has never run, so the destructor did the kill and the reaping itself before it
  // returned.
  EXPECT_FALSE(process_exists(pid));
  EXPECT_TRUE(no_children_left());

  // Move assignment ends the child it replaces.
  auto a = spawn(io.get_executor(), {.program = "sleep", .args = {"100"}});
  auto b = spawn(io.get_executor(), {.program = "sh", .args = {"-c", "exit 4"}});
  ASSERT_TRUE(a && b);
  // Read before the assignment, after which a refers to the other child.
  pid_t replaced = a->pid();
  *a = std::move(*b);
  EXPECT_FALSE(process_exists(replaced));

  // try_wait sees the end of a child that ended by itself, and keeps the answer.
  std::optional<ExitStatus> ended;
  // Polls without running the loop, so try_wait has to ask the system directly.
  while (!ended) {
    auto r = a->try_wait();
    ASSERT_TRUE(r.has_value());
    ended = *r;
    if (!ended) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ended->code, 4);
  EXPECT_FALSE(process_exists(a->pid()));
  // The process is already reaped and the system reports a status only once, so the second answer
  // must come from the Child.
  EXPECT_EQ(a->try_wait()->value().code, 4);
}

// A sandbox keeps its start command's child (no pipes) past the request, and the loop, that
// started it.
TEST(ChildLifetime, OutlivesTheLoopThatStartedIt) {
  // The io_context and strand are destroyed when this lambda returns, while the child lives on in
  // the result. Null output streams leave it without pipes bound to that loop.
  auto started_on_a_gone_loop = [] {
    boost::asio::io_context io;
    auto strand = boost::asio::make_strand(io);
    return spawn(strand, {.program = "sleep", .args = {"100"}, .out = Stdio::Null, .err = Stdio::Null});
  };
  // Ended from another loop, on a thread of its own.
  auto ended = started_on_a_gone_loop();
  ASSERT_TRUE(ended.has_value());
  const pid_t pid = ended->pid();
  // The time-out has to run on the loop of this coroutine, because the one the child was started
  // on no longer exists.
  auto status = run_coro([&]() -> awaitable<Result<ExitStatus>> { co_return co_await ended->wait_for(50ms); }, 2);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->timed_out);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(process_exists(pid));

  // Dropped with no loop left at all: still killed and reaped.
  auto made = started_on_a_gone_loop();
  ASSERT_TRUE(made.has_value());
  // The optional lets the test end the child at a chosen point while the moved-from object is
  // still in scope.
  std::optional<Child> dropped(std::move(*made));
  const pid_t dropped_pid = dropped->pid();
  dropped.reset();
  EXPECT_FALSE(process_exists(dropped_pid));
  EXPECT_TRUE(no_children_left());
}

TEST(ChildConcurrency, ManyChildrenOnSeveralThreads) {
  constexpr int kChildren = 64;
  boost::asio::io_context io;
  std::atomic<int> good{0};
  // $0 is the child's own number. Child 10 writes "10" to stderr and exits with 10 % 7 = 3, so a
  // status or output delivered to the wrong coroutine shows up.
  const std::string script = "head -c 200000 /dev/zero; echo \"$0\" >&2; exit $(($0 % 7))";
  for (int i = 0; i < kChildren; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> awaitable<void> {
          Command cmd = sh(script, {std::to_string(i)});
          auto out = co_await run(std::move(cmd));
          // Counts a child only when its output size, stderr text and exit code all fit. The
          // counter is atomic because four threads may raise it at once.
          if (out && out->out.size() == 200000 && out->err == std::to_string(i) + "\n" && out->status.code == i % 7) ++good;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  // The coroutines are queued before the threads start, so run() has work from the beginning and
  // returns when the last one is done.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kChildren);
  EXPECT_TRUE(no_children_left());
}

TEST(ChildStreams, CopyStdoutIntoAWriter) {
  auto got = run_coro([]() -> awaitable<Result<std::pair<std::size_t, ExitStatus>>> {
    CO_TRY_ASSIGN(child, spawn(co_await boost::asio::this_coro::executor, sh("head -c 3145728 /dev/urandom")));
    StringWriter sink;
    // Copying comes before waiting: 3 MiB is more than a pipe holds by default, so the child could
    // not exit while nobody reads.
    auto ec = co_await child.copy_stdout_to(sink);
    EXPECT_FALSE(ec) << ec.message();
    CO_TRY_ASSIGN(status, co_await child.wait());
    co_return std::pair{sink.text.size(), status};
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, 3145728u);
  EXPECT_EQ(got->second.code, 0);
}

TEST(ChildDetached, OwnSessionAndReapedInTheBackground) {
  boost::asio::io_context io;
  auto pid = spawn_detached(io.get_executor(), {.program = "sleep", .args = {"100"}});
  ASSERT_TRUE(pid.has_value());
  std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
  // The name in this file stands in parentheses and may itself contain spaces or ')'. Parsing
  // therefore starts after the last ')' and skips the space behind it.
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the name: state, ppid, pgrp, session.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string state;
  pid_t ppid, pgrp, session;
  rest >> state >> ppid >> pgrp >> session;
  // Both equal to its own pid means that it leads its own group and session, so a signal sent to
  // the group of this process does not reach it.
  EXPECT_EQ(pgrp, *pid);
  EXPECT_EQ(session, *pid);

  ::kill(*pid, SIGKILL);
  boost::asio::steady_timer poll(io);
  // Runs until the background reaper has finished: then the io_context has no work left.
  io.run();
  // Checks for existence, not just for life: a zombie would still be found, so the background wait
  // must have collected it.
  EXPECT_FALSE(process_exists(*pid));
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  struct Case {
    std::string_view in, want;
  };
  // A cut-off sequence becomes one replacement character as a whole, so E2 82 gives one. ED A0 80
  // would encode a surrogate; A0 may not follow ED, so each of its three bytes is replaced
  // separately. The literal after \xFF is split because the escape would otherwise take in the b
  // as another hex digit.
  for (auto [in, want] : std::array<Case, 6>{{{"plain", "plain"},
                                              {"caf\xC3\xA9", "caf\xC3\xA9"},
                                              {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
                                              {"\xE2\x82", "\xEF\xBF\xBD"},
                                              {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                                              {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"}}}) {
    EXPECT_EQ(utils::utf8_lossy(in), want) << in;
  }
}

}  // namespace
}  // namespace kel_ctrl::proc
