/*
 * Runs real commands through the sandbox-exec back end and checks what confines them and what they
 * leave behind. A fixture sets up a temporary tree with a data directory, a home and two mount
 * folders, points the environment at it, and owns the sandbox handles the tests make. Some tests
 * compare the generated profile text, others watch what a command can read, write or see in its
 * environment. The process tests look through /proc, so they need Linux, to show that a sandbox's
 * processes last as long as they should and end with it.
 */
#include "driver/sandbox_exec.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging.hpp"
#include "proc/run_coro.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::driver {
namespace {

namespace fs = std::filesystem;
using models::ExecuteCommandResponse;
using models::MountConfig;
using models::SandboxType;
using test::ScopedEnv;
using test::TempDir;

// A file that cannot be opened gives an empty text and no error. The polling loops and the /proc
// scan count on that, since a file may not exist yet and a process may end between listing and
// reading.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, closed at the end of its statement, so the text is on file when the
// caller goes on to read or execute it.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The stand-in sandbox-exec first on PATH, a fake data directory and home, and two mount
// folders: `rw` writable and `ro` read-only.
class SandboxExecTest : public ::testing::Test {
 protected:
  // The variables' values are built from root_, which works because root_ is declared ahead of
  // them and so already exists.
  SandboxExecTest()
      : path_("PATH", fmt::format("{}:{}", test::tools_path(), std::getenv("PATH"))),
        data_dir_("KEL_DATA_DIR", (root_.path() / "data").string()),
        home_("HOME", (root_.path() / "home").string()) {
    fs::create_directories(rw());
    fs::create_directories(ro());
    write_text(ro() / "seed.txt", "seed");
    write_text(data() / "token.json", R"({"access_token":"planted-token"})");
  }
  ~SandboxExecTest() override {
    // Handles hold children bound to io_; they go first.
    handles_.clear();
  }

  fs::path data() const { return root_.path() / "data"; }
  // Placed inside the data directory on purpose: the profile hides that directory as a whole and
  // must still open this one folder in it.
  fs::path rw() const { return data() / "sandboxes" / "sb-1" / "work"; }
  fs::path ro() const { return root_.path() / "ro"; }
  std::vector<MountConfig> mounts() const {
    return {{.host_path = rw().string(), .sandbox_path = "/workspace", .read_only = false},
            {.host_path = ro().string(), .sandbox_path = "/seed", .read_only = true}};
  }

  // Creates a sandbox and keeps its handle in handles_. The reference stays valid as more are
  // made, because the vector stores pointers, and it ends when the entry is popped or cleared.
  // Each sandbox has the same id, "sb-1", even when several live at once.
  SandboxExecHandle& make(SandboxType type, std::vector<MountConfig> mounts = {},
                          std::optional<std::string> start_command = std::nullopt) {
    CreateParams p{.id = "sb-1", .sandbox_type = type, .image = "ignored", .start_command = std::move(start_command),
                   .mounts = std::move(mounts)};
    auto h = wait(backend_.create_sandbox_with_net(p));
    EXPECT_TRUE(h) << h.error().message();
    handles_.push_back(std::move(*h));
    return *handle_as<SandboxExecHandle>(*handles_.back());
  }

  template <class T>
  T wait(boost::asio::awaitable<T> op) {
    return test::run_awaitable(io_, std::move(op));
  }

  // A command that ends with a non-zero status is still an answer; the expectation here fails only
  // when the command could not be run at all.
  ExecuteCommandResponse exec(SandboxExecHandle& h, std::string cmd) {
    auto r = wait(h.execute(std::move(cmd)));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ExecuteCommandResponse{};
  }

  // Members are destroyed in reverse, so the environment is put back before the tree is removed.
  // The back end comes after the variables and is therefore built with them in place.
  TempDir root_;
  ScopedEnv path_, data_dir_, home_;
  boost::asio::io_context io_;
  SandboxExecBackend backend_;
  std::vector<std::unique_ptr<VmHandle>> handles_;
};

TEST_F(SandboxExecTest, ProfileHidesTheDataDirsAndAllowsWritesOnlyToWritableMountsAndOwnFolders) {
  auto& h = make(SandboxType::Shell);
  // The expected denials for the data directory and for .tovu under the home, with links resolved.
  // weakly_canonical is used because it also accepts a path that does not exist.
  auto hidden = [&] {
    return fmt::format("(deny file-read* (subpath \"{}\"))\n(deny file-read* (subpath \"{}\"))\n",
                       fs::weakly_canonical(data()).string(),
                       fs::weakly_canonical(root_.path() / "home" / ".tovu").string());
  };
  // The sandbox's home and temporary folder each get a read rule and a write rule; {0} puts the
  // same path into both.
  auto own = [&] {
    std::string t;
    for (const auto& d : {h.home_dir(), h.tmp_dir()})
      t += fmt::format("(allow file-read* (regex #\"^{0}\"))\n(allow file-write* (regex #\"^{0}\"))\n", d.string());
    return t;
  };
  const std::string fixed = "(version 1)\n(deny default)\n(allow file-read*)\n(allow process*)\n(allow network*)\n";
  // The order of the rules is part of the check. Denials come before the allowances, since a later
  // rule has to reopen a mount that lies inside the hidden data directory.
  EXPECT_EQ(*h.generate_sandbox_profile(), fixed + hidden() + own());

  // A mount added after create is in the profile the next command runs under.
  for (const auto& m : mounts()) h.add_mount(m);
  // Holds characters special to a regular expression, plus a quote and a backslash. Each must be
  // escaped, a.b to a\.b and "e to \"e, or the rule would match other paths or end early. As a
  // read-only mount it gets no write rule.
  h.add_mount({.host_path = "/srv/a.b(c)|[d]+\"e\\", .sandbox_path = "/x", .read_only = true});
  // The command itself does nothing; running it makes the handle write the profile that is read
  // back below.
  exec(h, "true");
  std::string want = fixed + hidden() +
                     fmt::format("(allow file-read* (regex #\"^{0}\"))\n(allow file-write* (regex #\"^{0}\"))\n"
                                 "(allow file-read* (regex #\"^{1}\"))\n",
                                 rw().string(), ro().string()) +
                     "(allow file-read* (regex #\"^/srv/a\\.b\\(c\\)\\|\\[d\\]\\+\\\"e\\\\\"))\n" + own();
  EXPECT_EQ(read_text(h.temp_dir() / "sandbox.sb"), want);
  // The folder is open to its owner alone, with no bit set for group or others.
  EXPECT_EQ(fs::status(h.temp_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A line feed in a path would start a rule of its own: the command does not run.
  h.add_mount({.host_path = "/srv/x\n(allow file-write* (regex #\"^/\"))", .sandbox_path = "/y"});
  auto refused = wait(h.execute("true"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::CommandExecutionFailed);
  // The message shows the line feed as a backslash and an n, so the error text stays on one line.
  // The kind is the one for failed commands, although the command was never started.
  EXPECT_TRUE(refused.error().text().starts_with("Failed to write sandbox profile: path \"/srv/x\\n(allow"))
      << refused.error().text();
}

TEST_F(SandboxExecTest, InterpretersAnswerTheirStreamsAndExitCodes) {
  struct Case { SandboxType type; const char* command; const char* out; const char* err; const char* output; int code; };
  // The combined output puts a line feed between the two streams when both hold text: "out\n" and
  // "err\n" give "out\n\nerr\n", and "py\n" and "e" give "py\n\ne". With one stream empty, the
  // other stands alone. Octal 377 is a byte that is not valid UTF-8 and comes back as the
  // replacement character EF BF BD.
  const Case cases[] = {
      {SandboxType::Shell, "echo out; echo err >&2; exit 3", "out\n", "err\n", "out\n\nerr\n", 3},
      {SandboxType::Shell, "echo only-err >&2", "", "only-err\n", "only-err\n", 0},
      {SandboxType::Shell, "printf '\\377ok'", "\xEF\xBF\xBDok", "", "\xEF\xBF\xBDok", 0},
      {SandboxType::Python, "import sys; print('py'); sys.stderr.write('e'); sys.exit(4)", "py\n", "e", "py\n\ne", 4},
      {SandboxType::Node, "console.log('js'); process.exit(5)", "js\n", "", "js\n", 5},
  };
  for (const auto& c : cases) {
    auto& h = make(c.type, mounts());
    auto r = exec(h, c.command);
    EXPECT_EQ(r, (ExecuteCommandResponse{.output = c.output, .stdout = c.out, .stderr = c.err, .exit_code = c.code}))
        << c.command << "\n" << r.stderr;
  }
}

TEST_F(SandboxExecTest, WritesReachOnlyWritableMountsAndTheSandboxsOwnFolders) {
  auto& h = make(SandboxType::Shell, mounts());
  const fs::path outside = root_.path() / "outside";
  struct Case { std::string target; bool writable; };
  // The variables are left for the shell inside the sandbox to expand, so they name its own
  // folders and not the test's. The profile file is among the targets that must be refused.
  const Case cases[] = {
      {(rw() / "f").string(), true},
      {"\"$HOME/f\"", true},
      {"\"$TMPDIR/f\"", true},
      {(ro() / "f").string(), false},
      {outside.string(), false},
      {(h.temp_dir() / "sandbox.sb").string(), false},
  };
  for (const auto& c : cases) {
    auto r = exec(h, fmt::format("echo written > {}", c.target));
    // The shell fails when it cannot open the target of the redirection, so the exit code tells
    // whether the write was allowed.
    EXPECT_EQ(r.exit_code == 0, c.writable) << c.target << ": " << r.stderr;
  }
  EXPECT_EQ(read_text(rw() / "f"), "written\n");
  EXPECT_EQ(read_text(h.home_dir() / "f"), "written\n");
  // Looks at the files too: a refused write must not even leave an empty file behind.
  EXPECT_FALSE(fs::exists(ro() / "f"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(exec(h, fmt::format("cat {}/seed.txt", ro().string())).stdout, "seed");
}

TEST_F(SandboxExecTest, SecretsAndTheDataDirStayOutOfReach) {
  // Set in the test's own process, from which a child would normally inherit it.
  ScopedEnv secret("JWT_SECRET", "fake-jwt-secret");
  auto& h = make(SandboxType::Shell, mounts());
  write_text(rw() / "mine.txt", "mine");
  auto env = exec(h, "env");
  EXPECT_EQ(env.stdout.find("JWT_SECRET"), std::string::npos) << env.stdout;
  EXPECT_EQ(env.stdout.find("fake-jwt-secret"), std::string::npos);
  EXPECT_EQ(env.stdout.find("KEL_DATA_DIR"), std::string::npos);
  // The closing line feed makes sure that the value ends there and is not just the start of a
  // longer path.
  EXPECT_NE(env.stdout.find("HOME=" + h.home_dir().string() + "\n"), std::string::npos) << env.stdout;
  EXPECT_NE(env.stdout.find("TMPDIR=" + h.tmp_dir().string() + "\n"), std::string::npos);

  auto token = exec(h, fmt::format("cat {}", (data() / "token.json").string()));
  EXPECT_NE(token.exit_code, 0);
  // The exit code alone would not do, since a command can print the content and still fail.
  EXPECT_EQ(token.stdout.find("planted-token"), std::string::npos);
  // The sandbox's own mount inside the data dir stays reachable.
  EXPECT_EQ(exec(h, fmt::format("cat {}", (rw() / "mine.txt").string())).stdout, "mine");

  // Reached through a symbolic link, the data dir is still hidden.
  fs::create_symlink(data(), root_.path() / "link");
  ScopedEnv linked("KEL_DATA_DIR", (root_.path() / "link").string());
  // The profile names directories with their links resolved, so a path that goes through the link
  // meets the same denial as the direct one.
  auto through_link = exec(h, fmt::format("cat {}/token.json", (root_.path() / "link").string()));
  EXPECT_EQ(through_link.stdout.find("planted-token"), std::string::npos);
}

TEST_F(SandboxExecTest, EnvironmentReachesEveryInterpreterAndBadNamesAreRefused) {
  struct Case { SandboxType type; const char* command; };
  const Case cases[] = {
      {SandboxType::Shell, "echo \"$GREETING\""},
      {SandboxType::Python, "import os; print(os.environ['GREETING'])"},
      {SandboxType::Node, "console.log(process.env.GREETING)"},
  };
  for (const auto& c : cases) {
    auto& h = make(c.type);
    // The value holds a quote and a blank, so it arrives whole only if no shell on the way splits
    // or reinterprets it.
    auto r = wait(h.execute_with_env(c.command, {{"GREETING", "it's here"}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout, "it's here\n") << c.command << ": " << r->stderr;
    // The semicolon would end the assignment in a shell. The name is refused as an invalid
    // request, for each of the three interpreters.
    auto bad = wait(h.execute_with_env(c.command, {{"A;B", "x"}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), AppError::Kind::InvalidRequest);
  }
}

TEST_F(SandboxExecTest, ProgramFailuresAndSignals) {
  TempDir bin;
  auto& h = make(SandboxType::Shell);
  {
    // PATH is now one empty directory, so sandbox-exec cannot be found. The sandbox was made
    // before, while it still could be, and the inner scope brings the old PATH back.
    ScopedEnv path("PATH", bin.path().string());
    auto missing = wait(h.execute("true"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Failed to execute command: Failed to execute sandboxed command: No such file or directory");
  }
  // A sandbox-exec that is killed by a signal answers exit code 1.
  write_text(bin.path() / "sandbox-exec", "#!/bin/sh\necho partial\nkill -9 $$\n");
  fs::permissions(bin.path() / "sandbox-exec", fs::perms::owner_all);
  ScopedEnv path("PATH", fmt::format("{}:{}", bin.path().string(), std::getenv("PATH")));
  auto killed = exec(h, "true");
  EXPECT_EQ(killed.exit_code, 1);
  // What was written before the kill is still delivered.
  EXPECT_EQ(killed.stdout, "partial\n");
}

// Pids of live processes whose command line (arguments joined by blanks) holds `marker`,
// or is exactly `marker` when `exact`.
std::vector<int> processes_with(std::string_view marker, bool exact = false) {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  // If /proc cannot be opened the loop ends at once and the list is empty.
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    // A name that does not start with a number, such as "self", gives 0 and is skipped.
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmdline = read_text(fs::path("/proc") / e->d_name / "cmdline");
    // The kernel ends each argument with a NUL. Dropping the last one and turning the others into
    // blanks makes "sleep" and "5" read as "sleep 5", which an exact match needs.
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    bool match = exact ? cmdline == marker : cmdline.find(marker) != std::string::npos;
    if (match && test::process_alive(pid)) pids.push_back(pid);
  }
  if (dir) ::closedir(dir);
  return pids;
}

// Waits (bounded, for a failing test only) until a process runs exactly `cmdline`.
bool await_process(const std::string& cmdline) {
  // 2000 rounds of 10 ms allow about 20 seconds before giving up.
  for (int i = 0; i < 2000; ++i) {
    if (!processes_with(cmdline, true).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits (bounded, for a failing test only) until `pid` is no longer running.
bool await_end(int pid) {
  for (int i = 0; i < 2000 && test::process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Asks once more after the loop, so running out of rounds is told apart from the process having
  // ended.
  return !test::process_alive(pid);
}

TEST_F(SandboxExecTest, StartCommandRunsDetachedAndEveryEndingKillsItsProcesses) {
  enum class End { Stop, Destroy, Drop };
  // Counts the rounds, so that each has a marker of its own and a leftover of one round is not
  // taken for a process of the next.
  int n = 0;
  for (End end : {End::Stop, End::Destroy, End::Drop}) {
    // A server in the foreground and a helper it left in the background.
    // Matched against every command line on the machine: this program's pid keeps another
    // program's numbers from passing for this sandbox's processes.
    std::string marker = fmt::format("8639{}{}", ::getpid(), n++);
    // With process id 1234 and round 0 the marker is 863912340, the helper is "sleep 8639123401"
    // and the server "sleep 8639123402". exec replaces the shell, so the server's command line is
    // exactly that. The command is shell text although the sandbox is a Python one.
    auto& h = make(SandboxType::Python, mounts(), fmt::format("sleep {0}1 & exec sleep {0}2", marker));
    ASSERT_TRUE(wait(h.start()));
    EXPECT_TRUE(wait(h.get_metrics()).running);
    const std::string helper = fmt::format("sleep {}1", marker), server = fmt::format("sleep {}2", marker);
    ASSERT_TRUE(await_process(helper) && await_process(server)) << "start command never ran";
    EXPECT_TRUE(wait(h.start())) << "a second start does nothing";
    // Still a single server, so the second start has not run the command again.
    EXPECT_EQ(processes_with(server, true).size(), 1u);
    // Collected while they run, because after the ending they can be looked up only by number. The
    // loose match also takes in any wrapper whose arguments hold the start command.
    auto pids = processes_with(marker);
    switch (end) {
      case End::Stop: {
        ASSERT_TRUE(wait(h.stop()));
        auto m = wait(h.get_metrics());
        EXPECT_FALSE(m.running);
        EXPECT_FALSE(m.cpu_usage || m.memory_usage);
        break;
      }
      case End::Destroy: ASSERT_TRUE(wait(h.destroy())); break;
      case End::Drop: {
        // Copied first: pop_back destroys the sandbox that h refers to, and h must not be used
        // after it.
        fs::path temp = h.temp_dir();
        handles_.pop_back();
        EXPECT_FALSE(fs::exists(temp));
        break;
      }
    }
    // The background helper is gone too: after stop or destroy nothing of the sandbox remains in
    // /proc. A dropped handle kills without waiting: what it started ends, and init reaps it.
    for (int pid : pids) {
      if (end == End::Drop) {
        EXPECT_TRUE(await_end(pid)) << pid;
      } else {
        EXPECT_FALSE(test::process_exists(pid)) << pid;
      }
    }
    // A search by marker as well, which would catch a process started after the list of pids was
    // taken.
    EXPECT_TRUE(processes_with(marker).empty());
    if (end == End::Stop) {
      ASSERT_TRUE(wait(h.start()));
      EXPECT_TRUE(await_process(server)) << "a start after stop runs the command again";
      ASSERT_TRUE(wait(h.destroy()));
    }
  }
}

TEST_F(SandboxExecTest, WhatACommandLeavesRunningLastsUntilTheSandboxStops) {
  auto& h = make(SandboxType::Shell, mounts());
  ASSERT_TRUE(wait(h.start()));
  const std::string bg = "sleep 864011";
  // The background process gives up the command's output streams; if it kept them open, the reader
  // might wait for it instead of ending with the command.
  EXPECT_EQ(exec(h, fmt::format("({} >/dev/null 2>&1 &); echo started", bg)).stdout, "started\n");
  ASSERT_TRUE(await_process(bg)) << "the background process ended with its command";
  // Later commands share the sandbox's processes.
  EXPECT_EQ(exec(h, fmt::format("pgrep -fx '{}' >/dev/null && echo seen", bg)).stdout, "seen\n");
  auto pids = processes_with(bg, true);
  // Exact matching leaves out the shells whose command line merely contains the text.
  ASSERT_EQ(pids.size(), 1u);

  // A mount added after start confines the next command on its own, and that command's
  // writes reach the mount at once.
  const fs::path later = root_.path() / "later";
  fs::create_directories(later);
  h.add_mount({.host_path = later.string(), .sandbox_path = "/later", .read_only = false});
  EXPECT_EQ(exec(h, fmt::format("echo x > {}/f && echo wrote", later.string())).stdout, "wrote\n");

  ASSERT_TRUE(wait(h.stop()));
  // Checked by number and, below, by command line, so neither a renamed process nor a second copy
  // would slip through.
  EXPECT_FALSE(test::process_exists(pids[0]));
  EXPECT_TRUE(processes_with(bg).empty());
  // After a restart the sandbox keeps a confinement again.
  ASSERT_TRUE(wait(h.start()));
  exec(h, fmt::format("({} >/dev/null 2>&1 &)", bg));
  EXPECT_TRUE(await_process(bg));
  // Destroy comes without a stop before it and must clear the background process by itself.
  ASSERT_TRUE(wait(h.destroy()));
  EXPECT_TRUE(processes_with(bg).empty());
}

// The kept confinement killed from outside (its keeper, or the init holding its namespaces):
// the very next command still runs, and so do later ones.
TEST_F(SandboxExecTest, AConfinementKilledFromOutsideLeavesCommandsRunning) {
  // The keeper is `sandbox-exec -f PROFILE -k`; the init is `sandbox-exec --held PROFILE`.
  for (auto [arg, at] : {std::pair{"-k", 3}, std::pair{"--held", 1}}) {
    SCOPED_TRACE(arg);
    auto& h = make(SandboxType::Shell, mounts());
    ASSERT_TRUE(wait(h.start()));
    std::vector<int> pids;
    // The profile lies in the sandbox's temporary folder, so this path appears in the arguments of
    // the processes that hold the confinement.
    for (int pid : processes_with(h.temp_dir().string())) {
      std::vector<std::string> argv;
      std::stringstream cmdline(read_text(fs::path("/proc") / std::to_string(pid) / "cmdline"));
      // Splits at the NUL bytes to get the real arguments, which a blank within one would
      // otherwise confuse.
      for (std::string a; std::getline(cmdline, a, '\0');) argv.push_back(a);
      // The place matters as well as the word: in "sandbox-exec -f PROFILE -k" the -k is argument
      // 3, counting the program as 0, and --held is argument 1.
      if (static_cast<int>(argv.size()) > at && argv[at] == arg) pids.push_back(pid);
    }
    // Must be exactly one, because the next line kills it.
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    auto first = exec(h, "echo after");
    EXPECT_EQ(first.stdout, "after\n") << first.stderr;
    EXPECT_EQ(exec(h, "echo again").stdout, "again\n");
    ASSERT_TRUE(wait(h.destroy()));
    handles_.clear();
  }
}

TEST_F(SandboxExecTest, StartCommandsThatAreEmptyFailOrEndStillStart) {
  logging::LogCapture logs;
  struct Case { std::optional<std::string> command; };
  // The sandbox has to start and report itself running in all four cases: no command, an empty
  // one, one that fails and one that succeeds.
  for (const auto& c : {Case{std::nullopt}, Case{""}, Case{"exit 7"}, Case{fmt::format("echo ran > {}/ran", rw().string())}}) {
    auto& h = make(SandboxType::Node, mounts(), c.command);
    ASSERT_TRUE(wait(h.start()));
    EXPECT_TRUE(wait(h.get_metrics()).running);
  }
  // Two lines for four sandboxes: an absent or empty command is not run, so it is not logged.
  EXPECT_EQ(logs.count(spdlog::level::info, "SandboxExec: executing start_command: "), 2u);
  // A start command that ended by itself leaves the sandbox running.
  // The shell creates the file before it writes the line: wait for the line, not the file.
  for (int i = 0; i < 2000 && read_text(rw() / "ran") != "ran\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(rw() / "ran"), "ran\n");
  // The last handle is the one whose command wrote the file and has ended by now.
  EXPECT_TRUE(wait(handle_as<SandboxExecHandle>(*handles_.back())->get_metrics()).running);

  // An environment prefix's values never reach the log.
  auto& h = make(SandboxType::Shell, {}, "env TOKEN='s3'\\''cr et' B=x sh -c 'true'");
  ASSERT_TRUE(wait(h.start()));
  EXPECT_TRUE(logs.contains("SandboxExec: executing start_command: env TOKEN=<redacted> B=<redacted> sh -c 'true'"));
  // Searches the captured log as a whole, so the value must not turn up in some other line either.
  EXPECT_FALSE(logs.contains("s3"));
}

TEST(SandboxExecLog, EnvPrefixValuesAreRedacted) {
  struct Case { std::string_view in, want; };
  // Only a leading env is treated, and its assignments end at the first word that is not one.
  // 'x'\''y z' counts as a single value, because the blank is within quotes. A quote that never
  // closes takes the rest of the text with it, so nothing of the value is shown.
  const Case cases[] = {
      {"python3 app.py", "python3 app.py"},
      {"cd /w && make", "cd /w && make"},
      {"env A='1' sh -c 'run'", "env A=<redacted> sh -c 'run'"},
      {"env A='x'\\''y z' B='' sh -c 'cd /w && go'", "env A=<redacted> B=<redacted> sh -c 'cd /w && go'"},
      {"env A='unterminated", "env A=<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_start_command(c.in), c.want) << c.in;
}

TEST_F(SandboxExecTest, InteractiveShellStartsInTheMatchingMountsHostPath) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case { std::optional<std::string> working_dir; std::string want; };
  // A directory equal to a mount's sandbox path is translated to that mount's host path. An
  // unknown directory, or none, leaves the shell in the current directory of the test process.
  const Case cases[] = {{"/workspace", rw().string()}, {"/nowhere", cwd}, {std::nullopt, cwd}};
  auto& h = make(SandboxType::Shell, mounts());
  for (const auto& c : cases) {
    // The shell reads its commands from our stdin, which a pipe stands in for.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string script = fmt::format("pwd > {}/pwd\nexit\n", rw().string());
    // The script is short enough for the pipe's buffer, so the write completes before there is a
    // reader. Closing the write end then lets the shell see the end of its input.
    ASSERT_EQ(::write(fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ::close(fds[1]);
    // Keeps the real stdin, which is put back before the assertion below; a failure there would
    // otherwise leave later tests reading from the pipe.
    int saved = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    auto r = wait(h.run_interactive_shell(c.working_dir));
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_TRUE(r) << r.error().message();
    // The same file is written anew by each round's shell, so it holds the directory of the case
    // at hand.
    EXPECT_EQ(read_text(rw() / "pwd"), c.want + "\n") << c.working_dir.value_or("(none)");
  }
}

}  // namespace
}  // namespace kel_ctrl::driver
