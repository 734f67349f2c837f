// The tovvmd program itself: exit statuses, the preflight refusal and a start-up failure
// (a whole start-up and shutdown against the cloud stand-in: tovvmd_program_peer_test).
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "daemon/preflight.hpp"
#include "proc/child.hpp"
#include "proc/run_coro.hpp"

namespace {

using daemon_test::TempDir;

// `argv` must not be empty, as its first element is the program. The child inherits the
// environment, which is how the variables set by the fixture reach it.
kel_ctrl::Result<kel_ctrl::proc::Output> run_and_capture(std::vector<std::string> argv) {
  kel_ctrl::proc::Command cmd{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}, .inherit_env = true};
  return kel_ctrl::test::run_coro([&] { return kel_ctrl::proc::run(cmd); });
}

// Runs the built executable with a signature store and a data directory of each test's own, so a
// signature recorded by one test is not seen by the next. The variables are process-wide, hence
// the clean-up after every test.
class DaemonMain : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before the setenv below, which may invalidate the pointer that getenv
    // returned.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (kel_ctrl::test::tools_path() + ":" + saved_path_).c_str(), 1);
    setenv("CODESIGN_STORE", (tmp_.path() / "store.json").c_str(), 1);
    // Only named here, not created, so a test can tell from its existence whether the daemon got
    // as far as using it.
    setenv("KEL_DATA_DIR", (tmp_.path() / "data").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("CODESIGN_STORE");
    unsetenv("KEL_DATA_DIR");
  }
  kel_ctrl::proc::Output run(std::vector<std::string> args) {
    args.insert(args.begin(), exe_);
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. A failed launch
    // gives a default Output.
    auto r = run_and_capture(args);
    EXPECT_TRUE(r);
    return r ? *r : kel_ctrl::proc::Output{};
  }
  // -1 stands for "no exit code" and equals none of the statuses expected below.
  static int status(const kel_ctrl::proc::Output& o) { return o.status.code_or(-1); }

  TempDir tmp_;
  std::string exe_ = std::string(TOVVM_BINARY_DIR) + "/kel-ctrl/tovvmd";
  std::string saved_path_;
};

TEST_F(DaemonMain, CommandLineEndsBeforeThePreflight) {
  // Overrides the PATH from SetUp. If the preflight ran first, the check could not find codesign
  // and these statuses would differ.
  setenv("PATH", "/nonexistent", 1);  // no codesign at all
  auto help = run({"--help"});
  EXPECT_EQ(status(help), 0);
  EXPECT_NE(help.out.find("--network-interval-secs"), std::string::npos);
  // One above the largest port, 65535. A usage error exits with 2, while the refusal and the
  // start-up failure below exit with 1.
  auto bad_port = run({"--api-port", "65536"});
  EXPECT_EQ(status(bad_port), 2);
  EXPECT_NE(bad_port.err.find("--api-port"), std::string::npos);
}

// The order matters: the store starts empty, so the first run is refused, and the signing in the
// middle changes the result for the last run.
TEST_F(DaemonMain, UnsignedThenSigned) {
  auto refused = run({});
  EXPECT_EQ(status(refused), 1);
  EXPECT_NE(refused.out.find("error"), std::string::npos);
  EXPECT_NE(refused.out.find("tovvmd is missing the `com.apple.security.virtualization` entitlement."),
            std::string::npos);
  EXPECT_NE(refused.out.find(tovvmd::missing_entitlement_message(exe_)), std::string::npos);
  // The refusal goes to standard output and leaves standard error empty; the start-up failure
  // further down is printed on standard error.
  EXPECT_EQ(refused.err, "");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "data"));  // nothing else ran

  // Inherits CODESIGN_STORE, so the signature lands in the store that the next run consults.
  auto signing = run_and_capture({"codesign", "--sign", "-", "--entitlements",
                                          std::string(TOVVM_SOURCE_DIR) + "/kel-ctrl/entitlements.xml", "--force",
                                          exe_});
  ASSERT_TRUE(signing);
  ASSERT_TRUE(signing->status.success()) << signing->err;

  // Signed, but no credentials: start-up fails after writing the state file.
  auto no_login = run({"--cloud-url", "http://127.0.0.1:1", "--auth-url", "http://127.0.0.1:1"});
  EXPECT_EQ(status(no_login), 1);
  // Compared whole: the outer context comes first, then the cause, indented under its own heading.
  EXPECT_EQ(no_login.err,
            "Error: resolving user JWT — run `tovvm login` first\n\nCaused by:\n"
            "    no cached user token at ~/.tovu/token.json and no API key in ~/.tovu/.env — run `tovvm login` first\n");
  EXPECT_NE(no_login.out.find("tovvmd: provisioned new daemon id"), std::string::npos);
  EXPECT_NE(no_login.out.find("tovvmd: starting backend_id=td-"), std::string::npos);
  // The id is kept although the start failed, so a later start can reuse it.
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "data" / "daemon.json"));
}

}  // namespace
