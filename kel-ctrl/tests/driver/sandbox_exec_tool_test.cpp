// The sandbox-exec stand-in itself, run as the back end runs it: its refusals and their exit
// codes, the terminal it leaves out of reach, and a kept confinement that commands join.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using kel_ctrl::test::TempDir;

const std::string kTool = TOVVM_BINARY_DIR "/tools/bin/sandbox-exec";

struct Ran {
  int code;
  std::string output;  // stdout and stderr
};

Ran sh(const std::string& line) {
  FILE* p = ::popen((line + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

class SandboxExecTool : public ::testing::Test {
 protected:
  fs::path write_profile(const std::string& body, const char* name = "p.sb") {
    std::ofstream(dir_.path() / name) << body;
    return dir_.path() / name;
  }
  std::string base() const {
    return fmt::format("(version 1)\n(deny default)\n(allow file-read*)\n(allow process*)\n"
                       "(allow file-read* (regex #\"^{0}\"))\n(allow file-write* (regex #\"^{0}\"))\n",
                       (dir_.path() / "w").string());
  }
  TempDir dir_;
};

TEST_F(SandboxExecTool, RefusesWhatItDoesNotUnderstandWithItsCodes) {
  using namespace std::string_literals;
  struct Case { std::string profile; std::string message; };
  const Case cases[] = {
      {"(version 1)\n(allow process*)\n(allow file-write*)\n", "line 3: unsupported rule '(allow file-write*)'"},
      {"(allow process*)\n(allow mach-lookup)\n", "line 2: unsupported rule '(allow mach-lookup)'"},
      {"(allow process*)\n(deny file-write* (subpath \"/x\"))\n", "line 2: unsupported rule '(deny file-write* (subpath \"/x\"))'"},
      {"(allow process*)\n(allow file-read* (regex #\"^tmp/x\"))\n", "line 2: path must be absolute: 'tmp/x'"},
      {"(allow process*)\n(allow file-write* (regex #\"^/tmp/.*\"))\n", "regex is not a literal path: '/tmp/.*'"},
      {"(version 1)\n(deny default)\n(allow file-read*)\n", "profile does not allow process execution"},
      // A NUL would cut the path short for bwrap: the folder above would be what is bound.
      {"(allow process*)\n(allow file-write* (regex #\"^/tmp\0/w\"))\n"s,
       "line 2: path contains a NUL byte: '/tmp\\x00/w'"},
      {"(allow process*)\n(deny file-read* (subpath \"/x \\\"\0\0P\"))\n"s,
       "line 2: path contains a NUL byte: '/x \"\\x00\\x00P'"},
  };
  for (const auto& c : cases) {
    auto profile = write_profile(c.profile);
    auto r = sh(fmt::format("{} -f {} sh -c 'echo ran'", kTool, quote(profile.string())));
    EXPECT_EQ(r.code, 78) << c.profile;
    EXPECT_EQ(r.output, fmt::format("sandbox-exec: cannot use profile {}: {}\n", profile.string(), c.message));
  }
  auto missing = sh(fmt::format("{} -f /nonexistent/p.sb true", kTool));
  EXPECT_EQ(missing.code, 78);
  EXPECT_EQ(missing.output,
            "sandbox-exec: cannot use profile /nonexistent/p.sb: [Errno 2] No such file or directory: '/nonexistent/p.sb'\n");
  for (const char* args : {"", "-f", "-f p.sb", "-x p.sb true", "-f p.sb -k extra", "-f p.sb -j 1"}) {
    auto usage = sh(fmt::format("{} {}", kTool, args));
    EXPECT_EQ(usage.code, 64) << args;
    EXPECT_EQ(usage.output, "sandbox-exec: usage: sandbox-exec -f PROFILE PROGRAM [ARGS...]\n");
  }
  auto no_bwrap = sh(fmt::format("PATH=/nonexistent {} -f {} true", kTool, quote(write_profile(base()).string())));
  EXPECT_EQ(no_bwrap.code, 78);
  EXPECT_EQ(no_bwrap.output, "sandbox-exec: bubblewrap (bwrap) is not installed\n");
}

TEST_F(SandboxExecTool, ConfinedCodeCannotOpenTheTerminalItWasStartedFrom) {
  fs::create_directories(dir_.path() / "w");
  auto profile = write_profile(base());
  const std::string probe = "if true 3</dev/tty 2>/dev/null; then echo opened; else echo refused; fi";
  // `script` runs the line with a terminal of its own as the controlling terminal.
  auto terminal = [&](const std::string& line) { return sh(fmt::format("script -qec {} /dev/null", quote(line))); };
  EXPECT_NE(terminal("sh -c \"" + probe + "\"").output.find("opened"), std::string::npos) << "no terminal to test with";
  auto confined = terminal(fmt::format("{} -f {} sh -c \"{}\"", kTool, profile.string(), probe));
  EXPECT_NE(confined.output.find("refused"), std::string::npos) << confined.output;
  EXPECT_EQ(confined.output.find("opened"), std::string::npos);
}

// A host mount that goes away while bwrap copies the mount tree (a container stopping) fails
// its set-up; that is tried again, while the program's own failure never runs it twice.
TEST_F(SandboxExecTool, ASetUpSpoiledByAVanishingHostMountIsTriedAgain) {
  fs::create_directories(dir_.path() / "w");
  fs::create_directories(dir_.path() / "bin");
  auto profile = write_profile(base());
  auto real = sh("command -v bwrap").output;
  ASSERT_FALSE(real.empty());
  real.pop_back();
  const fs::path count = dir_.path() / "count";
  const std::string spoiled =
      "bwrap: Can't bind mount /oldroot/ on /newroot/: Unable to apply mount flags: remount \"/newroot/m\": Invalid argument";
  std::ofstream(dir_.path() / "spoiled") << spoiled << "\n";
  // A bwrap whose first FAILS set-ups meet a vanished mount, counting its runs.
  std::ofstream(dir_.path() / "bin" / "bwrap") << fmt::format(
      "#!/bin/sh\nn=$(($(cat {0} 2>/dev/null || echo 0) + 1)); echo $n > {0}\n"
      "if [ $n -le $FAILS ]; then cat {1} >&2; exit 1; fi\nexec {2} \"$@\"\n",
      quote(count.string()), quote((dir_.path() / "spoiled").string()), quote(real));
  fs::permissions(dir_.path() / "bin" / "bwrap", fs::perms::owner_all);
  struct Case {
    int fails;
    std::string program;
    int code;
    std::string output;
    int runs;
  };
  const Case cases[] = {
      {2, "echo ran; echo err >&2", 0, "ran\nerr\n", 3},
      {99, "echo ran", 1, spoiled + "\n", 5},
      {0, "echo \"bwrap: cannot mount\" >&2; exit 1", 1, "bwrap: cannot mount\n", 1},
  };
  for (const auto& c : cases) {
    fs::remove(count);
    auto r = sh(fmt::format("FAILS={} PATH={}:$PATH {} -f {} sh -c {}", c.fails, quote((dir_.path() / "bin").string()), kTool,
                            quote(profile.string()), quote(c.program)));
    EXPECT_EQ(r.code, c.code) << c.program;
    EXPECT_EQ(r.output, c.output) << c.program;
    EXPECT_EQ(std::stoi(sh("cat " + quote(count.string())).output), c.runs) << c.program;
  }
}

TEST_F(SandboxExecTool, CommandsThatJoinAKeptConfinementShareItAndWhatTheyLeaveLastsUntilItEnds) {
  fs::create_directories(dir_.path() / "w");
  auto profile = write_profile(base());
  auto other = write_profile(base(), "other.sb");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t keeper = ::fork();
  if (keeper == 0) {
    ::dup2(out[1], 1);
    ::execl(kTool.c_str(), kTool.c_str(), "-f", profile.c_str(), "-k", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  char ready[6] = {};
  ASSERT_EQ(::read(out[0], ready, sizeof ready), 6);
  EXPECT_EQ(std::string(ready, 6), "ready\n");

  auto join = [&](const fs::path& p, const std::string& command) {
    return sh(fmt::format("{} -f {} -j {} sh -c {}", kTool, quote(p.string()), keeper, quote(command)));
  };
  const std::string w = (dir_.path() / "w").string();
  auto first = join(profile, fmt::format("(sleep 86401 >/dev/null 2>&1 & echo $! > {}/bg); echo $$; exit 7", w));
  EXPECT_EQ(first.code, 7) << first.output;
  // Joined commands see one PID namespace, where the first one's background process still runs.
  auto second = join(profile, fmt::format("kill -0 $(cat {}/bg) && echo alive; touch /outside", w));
  EXPECT_NE(second.output.find("alive"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("Read-only file system"), std::string::npos) << second.output;
  auto caps = join(profile, "grep -E \"^(CapEff|CapBnd|NoNewPrivs)\" /proc/self/status");
  EXPECT_NE(caps.output.find("CapEff:\t0000000000000000"), std::string::npos) << caps.output;
  EXPECT_NE(caps.output.find("CapBnd:\t0000000000000000"), std::string::npos);
  EXPECT_NE(caps.output.find("NoNewPrivs:\t1"), std::string::npos);

  // Only the confinement kept for this very profile can be joined.
  auto refused = join(other, "echo ran");
  EXPECT_EQ(refused.code, 78);
  EXPECT_EQ(refused.output, fmt::format("sandbox-exec: process {} keeps no confinement for {}\n", keeper, other.string()));
  EXPECT_EQ(join(profile, "true").code, 0);
  auto not_kept = sh(fmt::format("{} -f {} -j 1 true", kTool, quote(profile.string())));
  EXPECT_EQ(not_kept.code, 78);

  // Killing the confinement's init (the keeper's child) ends everything in it, the background
  // process too, and the keeper reaps it and exits.
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", keeper));
  pid_t init = 0;
  ASSERT_TRUE(children >> init);
  ASSERT_EQ(::kill(init, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(keeper, &status, 0), keeper);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(sh("ps -eo args | grep -cx 'sleep 86401'").output, "0\n");
  ::close(out[0]);
}

}  // namespace
