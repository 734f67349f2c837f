/*
 * Runs write_askpass_script against real files and runs the script it produces, then checks the
 * guest login password setting. The Askpass fixture points TMPDIR at a temporary directory, so the
 * helper folder is expected under it and a test can prepare that folder before the call. The first
 * test covers a clean start, the other two a helper path or folder that already exists in some
 * awkward form. Modes, links and output are checked from outside, through lstat and a real shell.
 */
#include "utils/askpass.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

using kel_ctrl::test::ScopedEnv;
using kel_ctrl::test::TempDir;
namespace fs = std::filesystem;
namespace utils = kel_ctrl::utils;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a link would show its own mode and not its target's. The mask also keeps the
// setuid, setgid and sticky bits, so a stray one makes a comparison with 0700 fail.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The child started by popen inherits the password through the environment, so pw has to stay in
// scope across the call. popen passes the path to a shell as a command line, so it must not
// contain spaces or shell metacharacters.
std::string run_with_password(const fs::path& script, const std::string& password) {
  ScopedEnv pw(std::string(utils::kAskpassPasswordEnv).c_str(), password);
  FILE* out = ::popen(script.c_str(), "r");
  if (!out) return "(popen failed)";
  std::string text;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  ::pclose(out);
  return text;
}

class Askpass : public ::testing::Test {
 protected:
  // tmpdir and folder are initialised from tmp, so tmp must stay the first member.
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  fs::path folder = tmp.path() / fmt::format("tovu-askpass-{}", ::geteuid());
};

}  // namespace

TEST_F(Askpass, PrivateHelperPrintsThePasswordItWasGivenInItsEnvironment) {
  const mode_t old_umask = ::umask(0);  // a permissive umask must not widen either mode
  auto path = utils::write_askpass_script();
  ::umask(old_umask);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, folder / ".tovu_askpass");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(*path), 0700u);
  EXPECT_EQ(slurp(*path), "#!/bin/sh\nprintf '%s\\n' \"$TOVU_ASKPASS_PASSWORD\"\n");
  // The second password holds a backslash followed by n, -n, $x and both kinds of quote; echo or
  // an unquoted expansion could alter it. Only the final newline may be added.
  for (const std::string pw : {"Qz8w", "a\\nb -n $x 'q\""}) EXPECT_EQ(run_with_password(*path, pw), pw + "\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1) << "no temporary left";
}

TEST_F(Askpass, ReplacesAnExistingHelperOrLinkWithoutFollowingIt) {
  const fs::path victim = tmp.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_directory(folder);
  // Sets exactly 0700 whatever the umask, so the link inside is the only unusual thing the call
  // meets.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  // The link sits at the helper's final path: opening that path for writing would follow it and
  // overwrite "keep".
  fs::create_symlink(victim, folder / ".tovu_askpass");
  auto path = utils::write_askpass_script();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_FALSE(fs::is_symlink(*path));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(run_with_password(*path, "pw"), "pw\n");
}

TEST_F(Askpass, RefusesAFolderThatIsNotPrivateToThisUser) {
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // The link's target is itself private to this user, so in setup 1 only the link can be the
  // reason to refuse.
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  const std::function<void()> setups[] = {
      [&] { fs::create_directory(folder), fs::permissions(folder, fs::perms::all, fs::perm_options::replace); },
      [&] { fs::create_directory_symlink(elsewhere, folder); },
      [&] {
        fs::create_directory(folder), fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        if (::geteuid() == 0) {
          ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
      },
  };
  for (std::size_t i = 0; i < std::size(setups); ++i) {
    if (i == 2 && ::geteuid() != 0) continue;  // only root can hand a folder to another user
    setups[i]();
    EXPECT_FALSE(utils::write_askpass_script()) << "setup " << i;
    EXPECT_FALSE(fs::exists(elsewhere / ".tovu_askpass"));
    // Removes a link itself, not its target, and frees the name for the next setup.
    fs::remove_all(folder);
  }
}

TEST(GuestLoginPassword, SettingWithDefault) {
  {
    ScopedEnv unset("TOVU_GUEST_PASSWORD", std::nullopt);
    EXPECT_EQ(utils::guest_login_password(), "Qz8w");
  }
  ScopedEnv set("TOVU_GUEST_PASSWORD", "s3cret");
  EXPECT_EQ(utils::guest_login_password(), "s3cret");
}
