/*
 * Checks how the data directory is chosen from KEL_DATA_DIR or HOME, and that the images directory
 * is built below it. The failure case needs a user with neither HOME nor an account entry, so it
 * runs in a forked child that reports through its exit status.
 */
#include "utils/data_dir.hpp"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"

using kel_ctrl::test::ScopedEnv;
namespace utils = kel_ctrl::utils;

TEST(DataDir, FromKelDataDirElseHome) {
  struct Case { std::optional<std::string> kel; std::string want; };
  const Case cases[] = {
      {"rel/data", "rel/data"},            // used unchanged, not made absolute
      {"~/x", "~/x"},                      // no tilde expansion
      {"", ""},                            // set but empty: the empty path
      {std::nullopt, "/home/u/.tovu"},
      {"bad\xff", "/home/u/.tovu"},        // not valid UTF-8: as if unset
  };
  ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    ScopedEnv kel("KEL_DATA_DIR", c.kel);
    auto dir = utils::get_tovu_data_dir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(dir->string(), c.want) << c.kel.value_or("(unset)");
  }
  ScopedEnv kel("KEL_DATA_DIR", "/d");
  EXPECT_EQ(utils::get_firecracker_images_dir().value(), "/d/images/firecracker");
}

TEST(DataDir, NoHomeDirectoryIsAnInternalError) {
  if (::geteuid() != 0) SKIP_MISSING() << "needs root to become a user without an account entry";
  constexpr uid_t kNoSuchUser = 3999999;
  if (::getpwuid(kNoSuchUser) != nullptr) GTEST_SKIP() << "uid has an account entry here";
  // Dropping root cannot be undone, so it happens in a child, and the parent keeps its user and
  // environment. The child leaves through _exit, which skips the exit handlers and stream buffers
  // it shares with the parent's test run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("HOME");
    ::unsetenv("KEL_DATA_DIR");
    // Status 3 means the user could not be changed; 1 means a wrong result.
    if (::setuid(kNoSuchUser) != 0) ::_exit(3);
    auto dir = utils::get_tovu_data_dir();
    auto images = utils::get_firecracker_images_dir();
    const std::string want = "Internal error: Could not determine home directory";
    ::_exit(!dir && dir.error().message() == want && !images && images.error().message() == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
