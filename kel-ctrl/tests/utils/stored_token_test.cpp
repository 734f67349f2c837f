/*
 * Checks that load_stored_access_token yields a token only when token.json in the data directory
 * is an object with a string access_token. Anything else, from bad JSON to no file, gives nullopt
 * and no error.
 */
#include "utils/stored_token.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

using kel_ctrl::test::ScopedEnv;
using kel_ctrl::test::TempDir;

TEST(StoredAccessToken, OnlyAStringAccessTokenCounts) {
  struct Case { std::optional<std::string> file; std::optional<std::string> want; };
  const Case cases[] = {
      {R"({"access_token":"eyJ.a.b","refresh_token":null,"expires_at":1,"auth_server_url":"u"})", "eyJ.a.b"},
      {R"({"access_token":"t","expires_at":0})", "t"},  // expiry is not this reader's concern
      {R"({"access_token":5})", std::nullopt},
      {R"({"access_token":null})", std::nullopt},
      {R"({"refresh_token":"r"})", std::nullopt},
      {R"(["access_token","t"])", std::nullopt},
      {R"({"access_token":"t")", std::nullopt},        // truncated
      {"", std::nullopt},
      {std::nullopt, std::nullopt},                     // no file
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv kel("KEL_DATA_DIR", dir.path().string());
    // Tests for presence, not content: the "" case writes an empty file, while nullopt writes
    // none.
    if (c.file) std::ofstream(dir.path() / "token.json") << *c.file;
    EXPECT_EQ(kel_ctrl::utils::load_stored_access_token(), c.want) << c.file.value_or("(no file)");
  }
}

TEST(StoredAccessToken, UnreadableTokenFileGivesNone) {
  TempDir dir;
  ScopedEnv kel("KEL_DATA_DIR", dir.path().string());
  // A directory in the file's place makes reading fail for root as well, whom permission bits
  // would not stop.
  std::filesystem::create_directory(dir.path() / "token.json");
  EXPECT_EQ(kel_ctrl::utils::load_stored_access_token(), std::nullopt);
}
