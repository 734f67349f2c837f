/*
 * Checks when an executable passes the entitlement check, by controlling which codesign is found
 * on PATH. One test takes a private copy of a program through unsigned, signed, signed without
 * entitlements and altered, using the repository's own tool. Another puts small scripts with fixed
 * output in its place, and the last leaves no codesign to be found. PATH and CODESIGN_STORE belong
 * to the whole process, so the fixture sets them up before each test and undoes them afterwards.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon_fixtures.hpp"
#include "daemon/preflight.hpp"

namespace {

using daemon_test::TempDir;

// PATH and the signature store of one test, restored afterwards.
class Preflight : public testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("CODESIGN_STORE", (tmp_.path() / "store.json").c_str(), 1);
    exe_ = tmp_.path() / "tovvmd";
    // A copy, because the tests sign this file and overwrite it.
    std::filesystem::copy_file("/bin/true", exe_);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("CODESIGN_STORE");
  }
  // Prefixes the saved PATH and not the current one, so repeated calls replace the previous folder
  // instead of piling up.
  void use_path(const std::string& dir) { setenv("PATH", (dir + ":" + saved_path_).c_str(), 1); }
  // The tool is called by its full path, whatever PATH holds. `args` goes through the shell
  // unquoted, so paths in it must not contain spaces. The result is the raw status of std::system,
  // where 0 means success.
  int codesign(const std::string& args) {
    return std::system((daemon_test::tool("codesign") + " " + args + " 2>/dev/null").c_str());
  }

  TempDir tmp_;
  std::filesystem::path exe_;
  std::string saved_path_;
};

TEST_F(Preflight, SignaturesRecordedByTheStandIn) {
  use_path(std::string(TOVVM_SOURCE_DIR) + "/tools/bin");
  const auto entitlements = std::string(TOVVM_SOURCE_DIR) + "/kel-ctrl/entitlements.xml";

  auto unsigned_exe = tovvmd::check_entitlements(exe_);
  ASSERT_FALSE(unsigned_exe);
  // The joined text equals the message alone, so a missing entitlement carries no further cause.
  EXPECT_EQ(unsigned_exe.error().joined(), tovvmd::missing_entitlement_message(exe_));
  EXPECT_NE(unsigned_exe.error().message().find(
                "\n\nRe-sign with:\n  codesign --sign - --entitlements <tovu-repo>/kel-ctrl/entitlements.xml --force " +
                exe_.string() + "\n\nOr re-run the installer (signs tovvm AND tovvmd):\n  ("),
            std::string::npos);

  // The instruction in the message works.
  ASSERT_EQ(codesign("--sign - --entitlements " + entitlements + " --force " + exe_.string()), 0);
  EXPECT_TRUE(tovvmd::check_entitlements(exe_));

  // --force replaces the earlier signature. Being signed is not enough: the entitlement itself has
  // to be there.
  ASSERT_EQ(codesign("--sign - --force " + exe_.string()), 0);  // ad hoc, no entitlements
  EXPECT_FALSE(tovvmd::check_entitlements(exe_));

  // Signed properly again first, so that the failure after the overwrite can come only from the
  // changed content.
  ASSERT_EQ(codesign("--sign - --entitlements " + entitlements + " --force " + exe_.string()), 0);
  daemon_test::spit(exe_, "rebuilt");  // a changed binary loses its signature
  EXPECT_FALSE(tovvmd::check_entitlements(exe_));
}

// Only the key's text in either stream counts: not the exit status, not the value.
TEST_F(Preflight, OutputOfCodesign) {
  struct Case {
    std::string script;
    bool passes;
  };
  // An exit status of 3 and a <false/> value still pass, and bytes that are not valid UTF-8 around
  // the key do not hide it. In the last case neither stream holds the whole key:
  // "com.apple.security." and "virtualization" match only once joined.
  for (const auto& c : std::vector<Case>{
           {"echo '<key>com.apple.security.virtualization</key>' >&2", true},
           {"echo 'com.apple.security.virtualization'; exit 3", true},
           {"echo '<key>com.apple.security.virtualization</key><false/>'", true},
           {"printf '\\377com.apple.security.virtualization\\376'", true},
           {"echo 'com.apple.security.network.server'", false},
           {"printf 'com.apple.security.'; printf 'virtualization' >&2", true},  // streams joined as is
       }) {
    TempDir bin;
    daemon_test::spit(bin.path() / "codesign", "#!/bin/sh\n" + c.script + "\n");
    // Gives the script its execute bit, without which it could not be run as codesign.
    std::filesystem::permissions(bin.path() / "codesign", std::filesystem::perms::owner_all);
    use_path(bin.path().string());
    EXPECT_EQ(tovvmd::check_entitlements(exe_).has_value(), c.passes) << c.script;
  }
}

TEST_F(Preflight, CodesignMissing) {
  // Replaces PATH outright, where `use_path` would leave a codesign installed on the system within
  // reach.
  setenv("PATH", (tmp_.path() / "empty").c_str(), 1);
  auto r = tovvmd::check_entitlements(exe_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "running `codesign` to inspect entitlements (is Xcode CLT installed?)");
  // Two links: the message above and the underlying reason why the program could not be run.
  EXPECT_EQ(r.error().chain().size(), 2u);
}

}  // namespace
