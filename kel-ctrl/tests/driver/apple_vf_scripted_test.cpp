// The container handles against scripted tools on the search path, for what podman never says:
// XPC and bootstrap texts, hangs, "not found" wordings, "already running", a failing save.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "driver/apple_vf.hpp"
#include "driver/docker.hpp"
#include "logging.hpp"
#include "proc/run_coro.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::driver {
namespace {

namespace fs = std::filesystem;

// Runs the container and Docker handles against shell scripts that stand in for the command-line
// tools. A test writes its scripts with tool() into `bin`, the first PATH entry, drives a handle's
// coroutine with run_coro, then checks the result, the logs and the recorded calls. Each script
// appends its command line to `calls` before its body runs, and count() reads that file back.
// Scripts must be written before the call that needs them. A later tool() of the same name
// replaces the script, while `calls` keeps growing until a test removes it.
class ScriptedTools : public ::testing::Test {
 protected:
  // Declared first because `bin` and `calls` are initialised from it, and destroyed last, after
  // the two environment overrides.
  test::TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::path calls = dir.path() / "calls";
  std::optional<test::ScopedEnv> path;
  std::optional<test::ScopedEnv> tmp;

  void SetUp() override {
    // Only the scripted tools and what their scripts use: no real `docker` or `container`.
    fs::create_directories(bin);
    fs::create_directories(dir.path() / "util");
    // PATH holds nothing but `bin` and this folder, so an outside program that a script needs must
    // be linked here. `echo`, `[` and `exit` are built into sh and need no link.
    for (const char* u : {"touch", "sleep"}) fs::create_symlink(fs::path("/usr/bin") / u, dir.path() / "util" / u);
    path.emplace("PATH", bin.string() + ":" + (dir.path() / "util").string());
    tmp.emplace("TMPDIR", dir.path().string());
  }
  // A tool that appends its arguments to `calls`, then runs `body` (sh).
  void tool(const std::string& name, const std::string& body) {
    const auto p = bin / name;
    // The log line comes before the body, so a call that hangs or fails is still counted. The
    // temporary stream closes at the end of this statement; a script still open for writing could
    // not be executed.
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << calls.string() << "'\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // A missing file gives an empty list, so removing `calls` resets every count to zero.
  std::vector<std::string> call_lines() const {
    std::ifstream in(calls);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Matches the start of the logged line: "container run" counts each run whatever arguments
  // follow.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : call_lines()) n += l.starts_with(prefix);
    return n;
  }
  // Limits short enough for the hanging and retrying tests, yet long enough for a script to start
  // and answer.
  static AppleVfTimings quick() {
    return AppleVfTimings{.service_check_timeout = std::chrono::milliseconds(300),
                          .list_timeout = std::chrono::milliseconds(300),
                          .stop_timeout = std::chrono::milliseconds(300),
                          .xpc_retry_step = std::chrono::milliseconds(10),
                          .transient_retry_wait = std::chrono::milliseconds(20)};
  }
  AppleVfHandle handle() {
    return AppleVfHandle(AppleVfHandle::Fields{.container_name = "sb-1", .image = "img"}, quick());
  }
  // A `container` tool whose run answers with `run_body`; everything else succeeds.
  void container_with_run(const std::string& run_body) {
    // The listing prints a heading and no rows, so no container exists yet. A `run_body` that does
    // not exit itself falls through to the final `exit 0`.
    tool("container", "case \"$1\" in run) " + run_body + " ;; list) echo 'ID IMAGE OS ARCH STATE ADDR' ;; esac; exit 0");
  }
};

// The XPC text has its own loop of three attempts, with waits of 10 ms and 20 ms between them.
// When that is used up, the same text counts as a transient timeout and earns one last run: 3 + 1
// = 4 calls.
TEST_F(ScriptedTools, XpcTimeoutsRetryThreeTimesThenOnceMore) {
  container_with_run("echo 'XPC timeout during createEndpoint' >&2; exit 1");
  logging::LogCapture logs;
  auto h = handle();
  auto r = test::run_coro([&] { return h.run_container(); });
  ASSERT_FALSE(r);
  // The tool's stderr is carried unchanged, including its final newline.
  EXPECT_EQ(r.error().message(), "Failed to create sandbox: container run failed for sb-1 after retry: XPC timeout "
                                 "during createEndpoint\n");
  EXPECT_EQ(count("container run"), 4u);
  const auto text = logs.text();
  const auto first = text.find("(attempt 1/3). Retrying in 10ms");
  const auto second = text.find("(attempt 2/3). Retrying in 20ms");
  const auto third = text.find("Apple VF container run failed for sb-1 (attempt 3/3)");
  const auto transient = text.find("transient runtime timeout for sb-1; retrying container run once");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_LT(third, transient);
  EXPECT_FALSE(h.fields().running);
}

TEST_F(ScriptedTools, BootstrapFailureRetriesOnceOtherErrorsNever) {
  // Each run is a new process, so a file has to remember that the first one happened: run 1
  // creates it and fails, run 2 finds it and succeeds.
  const auto marker = (dir.path() / "ran-once").string();
  container_with_run("if [ -e '" + marker + "' ]; then exit 0; fi; touch '" + marker +
                     "'; echo 'failed to bootstrap container' >&2; exit 1");
  logging::LogCapture logs;
  auto h = handle();
  auto r = test::run_coro([&] { return h.run_container(); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(count("container run"), 2u);
  EXPECT_TRUE(logs.contains("Apple VF (container): container sb-1 started after retry"));
  EXPECT_TRUE(h.fields().running);

  // Clears the two runs counted above, so the next count covers the second handle alone.
  fs::remove(calls);
  container_with_run("echo 'image is broken' >&2; exit 1");
  auto other = handle();
  auto failed = test::run_coro([&] { return other.run_container(); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to create sandbox: container run failed for sb-1: image is broken\n");
  EXPECT_EQ(count("container run"), 1u);
}

TEST_F(ScriptedTools, HungListingIsServiceDownAndLeavesNoChild) {
  const auto pidfile = (dir.path() / "pid").string();
  // `$$` is the shell's process id, and `exec` lets sleep take over that same process. The file
  // therefore names the very process that hangs; without `exec`, sleep would be a child with
  // another id.
  tool("container", "case \"$1\" in list) echo $$ > '" + pidfile + "'; exec sleep 30 ;; esac; exit 0");
  auto h = handle();
  auto r = test::run_coro([&] { return h.ensure_container_service_running(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::ContainerServiceNotRunning);
  EXPECT_EQ(r.error().message(), "Container service is not running. Start it with: container system start");
  std::ifstream in(pidfile);
  // Stays 0 if the script never wrote its id, which the check below catches before the id is
  // looked up.
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(test::process_exists(pid));

  // The listing helper reports the same hang as a timeout; it is the service check that turns it
  // into "service is not running".
  auto listed = test::run_coro([&] { return apple_vf::list_container_ids_inner(true, quick().list_timeout); });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "Internal error: container list timed out (CLI or daemon may be unresponsive)");
}

// `start` always exits 1 here, so its stderr text alone decides. "not found" and "does not exist",
// in any letter case, lead to one `container run`; "No Such Container" is not among those texts
// and makes start() fail.
TEST_F(ScriptedTools, StartAfterAFailedListingFallsBackOnNotFoundTexts) {
  struct Case {
    std::string start_stderr;
    bool runs;
  };
  const Case cases[] = {
      {"Error: container sb-1 not found", true},
      {"the container Does Not Exist", true},
      {"No Such Container", false},
  };
  for (const auto& c : cases) {
    fs::remove(calls);
    // `list --all` exits 3 while a plain `list` succeeds, so the service still looks up although
    // existing containers cannot be listed.
    tool("container", "case \"$1\" in list) [ \"$2\" = --all ] && exit 3; exit 0 ;; start) echo '" + c.start_stderr +
                          "' >&2; exit 1 ;; esac; exit 0");
    auto h = handle();
    auto r = test::run_coro([&] { return h.start(); });
    EXPECT_EQ(r.has_value(), c.runs) << c.start_stderr;
    EXPECT_EQ(count("container run"), c.runs ? 1u : 0u) << c.start_stderr;
  }
}

TEST_F(ScriptedTools, ServiceAndToolChecks) {
  // An XPC failure text from the listing means the service is down, so start_existing_container()
  // gives up before it calls `container start`.
  tool("container", "case \"$1\" in list) echo 'XPC connection to the apiserver service failed' >&2; exit 1 ;; esac");
  auto h = handle();
  auto down = test::run_coro([&] { return h.start_existing_container(); });
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), AppError::Kind::ContainerServiceNotRunning);
  EXPECT_EQ(count("container start"), 0u);

  // With the script gone, no `container` is left on PATH, and the same call must report a missing
  // tool instead of a stopped service.
  fs::remove(bin / "container");
  auto missing = test::run_coro([&] { return h.start_existing_container(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::ContainerNotInstalled);
  EXPECT_EQ(missing.error().message(),
            "Container CLI is not installed. Install from https://github.com/apple/container and ensure it is on PATH.");

  // Stop: not running runs nothing; a non-zero stop still counts as stopped.
  tool("container", "case \"$1\" in stop) echo gone >&2; exit 1 ;; esac; exit 0");
  auto idle = handle();
  ASSERT_TRUE(test::run_coro([&] { return idle.stop(); }));
  EXPECT_EQ(count("container stop"), 0u);
  // Sets `running` directly, so stop() has work to do without a start first.
  AppleVfHandle live(AppleVfHandle::Fields{.container_name = "sb-1", .image = "img", .running = true}, quick());
  ASSERT_TRUE(test::run_coro([&] { return live.stop(); }));
  EXPECT_FALSE(live.fields().running);
  EXPECT_EQ(count("container stop sb-1"), 1u);
}

TEST_F(ScriptedTools, DockerFallbackLeavesNoArchive) {
  const auto seen = (dir.path() / "archive-path").string();
  // The archive `docker save` wrote, as `container image load` sees it.
  tool("docker", "case \"$1\" in --version) echo 'Docker 1' ;; image) exit 0 ;; save) echo data > \"$4\" ;; esac; exit 0");
  // Covers a load that works and one that fails; the archive must be gone after both.
  for (const int load_status : {0, 1}) {
    // The failing inspect makes the image absent from the container store. The load script records
    // the archive path for the checks below and exits 9 on an empty file, so the 0 case passes
    // only if `docker save` output really arrived.
    tool("container", "case \"$1 $2\" in 'image inspect') exit 1 ;; 'image load') echo \"$4\" > '" + seen +
                          "'; [ -s \"$4\" ] || exit 9; exit " + std::to_string(load_status) + " ;; esac; exit 0");
    logging::LogCapture logs;
    auto h = handle();
    auto r = test::run_coro([&] { return h.pull_image(); });
    EXPECT_EQ(r.has_value(), load_status == 0);
    EXPECT_TRUE(logs.contains("Apple VF: image img exists in local Docker store, loading directly"));
    std::ifstream in(seen);
    std::string archive;
    std::getline(in, archive);
    EXPECT_EQ(fs::path(archive).filename(), apple_vf::fallback_archive_name("img"));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(fs::path(archive).parent_path())) << "the private folder goes with it";
    EXPECT_EQ(count("docker pull"), 0u) << "present in Docker: not pulled";
  }
  // Docker missing and the registry pull failing.
  fs::remove(bin / "docker");
  // Every `container image` command fails now, the registry pull included, and there is no Docker
  // left to fall back on.
  tool("container", "case \"$1\" in image) exit 1 ;; esac; exit 0");
  auto h = handle();
  auto r = test::run_coro([&] { return h.pull_image(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to create sandbox: container image pull failed for img and Docker is not "
                                 "available for fallback. Install Docker or fix the registry connection.");
}

TEST_F(ScriptedTools, DockerStartOfARunningContainerAndAFailedListing) {
  struct Case {
    // An empty `want_error` means that start() must succeed.
    std::string ps, start_stderr, want_error;
  };
  const Case cases[] = {
      {"echo 'abc sb-1'", "Error: container sb-1 is Already Running", ""},
      {"echo 'abc sb-1'", "  permission denied  ", "Failed to create sandbox: docker start failed for sb-1: permission denied"},
      // The listing fails: `docker run` meets the existing name.
      {"echo 'cannot connect' >&2; exit 1", "", "Failed to create sandbox: docker run failed for sb-1: name in use"},
  };
  for (const auto& c : cases) {
    // `docker start` exits 1 in every case, so the first one succeeds purely because its text says
    // "already running", in any letter case. The padded texts of the other two show that stderr is
    // trimmed before it enters the message.
    tool("docker", "case \"$1\" in ps) " + c.ps + " ;; start) echo '" + c.start_stderr +
                       "' >&2; exit 1 ;; run) echo ' name in use ' >&2; exit 125 ;; esac; exit 0");
    DockerHandle h("sb-1", "img", {}, std::string("true"), false, models::SandboxType::Shell);
    auto r = test::run_coro([&] { return h.start(); });
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      // The handle must also count itself as running, although its own start command failed.
      EXPECT_TRUE(test::run_coro([&] { return h.get_metrics(); }).running);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace kel_ctrl::driver
