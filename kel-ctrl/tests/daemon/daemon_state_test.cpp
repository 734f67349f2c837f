/*
 * Exercises how the daemon's id is loaded from or created in daemon.json, each case in a folder of
 * its own. A missing file leads to a new id being written, an override is written and returned,
 * and an existing file is parsed and left alone. Results are compared with the bytes on disk,
 * since later starts depend on them. Failures are told apart by the start of their message, which
 * names the step: resolving the home, creating the folder, reading or parsing.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon_fixtures.hpp"
#include "daemon/state.hpp"
#include "logging.hpp"
#include "utils/text.hpp"

namespace {

using daemon_test::slurp;
using daemon_test::spit;
using daemon_test::TempDir;
using kel_ctrl::utils::fixed_data_dir;

TEST(DaemonState, FirstStartProvisionsThenKeeps) {
  TempDir tmp;
  // Neither level exists yet, so the call has to create the whole path.
  auto dir = tmp.path() / "nested" / "data";
  kel_ctrl::logging::LogCapture logs;
  auto first = tovvmd::load_or_init_state(fixed_data_dir(dir), std::nullopt);
  ASSERT_TRUE(first) << first.error().joined();
  // Three characters of "td-" and sixteen more.
  EXPECT_EQ(first->size(), 19u);
  EXPECT_TRUE(first->starts_with("td-"));
  // The folder is closed to group and others.
  EXPECT_EQ(daemon_test::mode_of(dir), 0700u);
  const auto written = slurp(dir / "daemon.json");
  EXPECT_EQ(written, "{\n  \"backend_id\": \"" + *first + "\"\n}");
  EXPECT_EQ(logs.count(spdlog::level::info, "tovvmd: provisioned new daemon id"), 1u);

  auto second = tovvmd::load_or_init_state(fixed_data_dir(dir), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(slurp(dir / "daemon.json"), written);
  // The capture covers both calls, so a count still at 1 shows that the second one loaded the id
  // and did not provision again.
  EXPECT_EQ(logs.count(spdlog::level::info, "provisioned"), 1u);
}

TEST(DaemonState, OverrideIsSavedAndKept) {
  TempDir tmp;
  // An empty override is still an override, unlike nullopt: it replaces the first id and is read
  // back as an empty string, not taken for a missing one.
  for (std::string id : {"a/b \"q\"", ""}) {
    auto r = tovvmd::load_or_init_state(fixed_data_dir(tmp.path()), id);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, id);
    // Without an override, this call can get the id only from the file written just before.
    EXPECT_EQ(*tovvmd::load_or_init_state(fixed_data_dir(tmp.path()), std::nullopt), id);
  }
  EXPECT_EQ(slurp(tmp.path() / "daemon.json"), "{\n  \"backend_id\": \"\"\n}");
  EXPECT_EQ(tovvmd::render_state({"a\"b"}), "{\n  \"backend_id\": \"a\\\"b\"\n}");
}

TEST(DaemonState, StoredForms) {
  struct Case {
    std::string text;
    std::optional<std::string> id;  // nullopt: a parse failure
  };
  // Unknown keys and surrounding whitespace are accepted, as is an array holding just the id. A
  // repeated key, a number, a second array element or text after the value is refused.
  for (const auto& c : std::vector<Case>{
           {R"({"backend_id":"x","other":1})", "x"},
           {R"(["x"])", "x"},
           {" {\"backend_id\": \"x\"}\n\n", "x"},
           {"{}", std::nullopt},
           {"", std::nullopt},
           {R"({"backend_id":5})", std::nullopt},
           {R"({"backend_id":"x","backend_id":"y"})", std::nullopt},
           {R"(["x","y"])", std::nullopt},
           {R"({"backend_id":"x"} z)", std::nullopt},
       }) {
    TempDir tmp;
    spit(tmp.path() / "daemon.json", c.text);
    auto r = tovvmd::load_or_init_state(fixed_data_dir(tmp.path()), std::nullopt);
    if (c.id) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().joined();
      EXPECT_EQ(*r, *c.id);
    } else {
      // An empty or damaged file is an error and not a first start; otherwise the daemon would
      // silently take on a new id.
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().message().starts_with("parse \"")) << r.error().joined();
    }
    EXPECT_EQ(slurp(tmp.path() / "daemon.json"), c.text);  // never rewritten
  }
}

TEST(DaemonState, Failures) {
  TempDir tmp;
  // A directory under the file's name makes the read fail even for root, which permission bits
  // would not.
  std::filesystem::create_directory(tmp.path() / "daemon.json");
  auto unreadable = tovvmd::load_or_init_state(fixed_data_dir(tmp.path()), std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read " + kel_ctrl::utils::quote_path((tmp.path() / "daemon.json").string()));

  auto no_home = tovvmd::load_or_init_state(
      [] { return kel_ctrl::Result<std::filesystem::path>(std::unexpected(
               kel_ctrl::AppError::internal_error("Could not determine home directory"))); },
      std::nullopt);
  ASSERT_FALSE(no_home);
  // The context comes first and the cause after a colon, so the reason for the failed lookup is
  // not lost.
  EXPECT_EQ(no_home.error().joined(), "can't resolve ~/.tovu: Internal error: Could not determine home directory");

  // A regular file stands where a parent folder is needed, so creating "sub" under it must fail
  // before daemon.json is touched.
  spit(tmp.path() / "file", "x");
  auto not_dir = tovvmd::load_or_init_state(fixed_data_dir(tmp.path() / "file" / "sub"), std::nullopt);
  ASSERT_FALSE(not_dir);
  EXPECT_TRUE(not_dir.error().message().starts_with("create \"")) << not_dir.error().joined();
}

}  // namespace
