// The hosted databases' file store: meta.json's exact form, ids, listing, paths, and the small
// rules of the service (snapshot keys, the snapshot interval).
#include <sys/stat.h>

#include <array>
#include <fstream>

#include <gtest/gtest.h>

#include "sqlite/sqlite_manager.hpp"
#include "sqlite/sqlite_persistence.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

UtcTime at(int64_t secs, int64_t nanos = 0) { return UtcTime(seconds(secs) + nanoseconds(nanos)); }

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SqliteTime, FractionDigitsAndOffsets) {
  struct Case {
    UtcTime t;
    std::string_view text;
  };
  const int64_t base = 1741064767;  // 2025-03-04T05:06:07Z
  // The fraction is written in groups of three digits, as few as hold the value exactly: none for
  // whole seconds, 120'000'000 ns as .120, 120'500'000 ns as .120500, 1 ns as .000000001. Reading
  // each text back shows that nothing is lost either way.
  for (auto [t, text] : std::array<Case, 5>{{{at(base), "2025-03-04T05:06:07Z"},
                                             {at(base, 120'000'000), "2025-03-04T05:06:07.120Z"},
                                             {at(base, 120'500'000), "2025-03-04T05:06:07.120500Z"},
                                             {at(base, 1), "2025-03-04T05:06:07.000000001Z"},
                                             {at(0), "1970-01-01T00:00:00Z"}}}) {
    EXPECT_EQ(format_utc(t), text);
    EXPECT_EQ(parse_rfc3339(text), t) << text;
  }
  // The offset is taken off to reach UTC, 07:06:07 less two hours being 05:06:07, and a one-digit
  // fraction is accepted: .5 is 500'000'000 ns.
  EXPECT_EQ(parse_rfc3339("2025-03-04T07:06:07.5+02:00"), at(base, 500'000'000));
  for (auto bad : {"2025-03-04", "2025-03-04T05:06:07", "2025-13-04T05:06:07Z", "2025-03-04T05:06:07Zx", "x"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(SqliteMeta, ExactFormAndReading) {
  SqliteMetadata m;
  m.id = "db1";
  m.name = "x";
  m.created_at = at(1741064767, 120'000'000);
  m.updated_at = m.created_at;
  // Unset fields are written as null instead of being left out, the keys keep this order, and no
  // newline follows the last brace. The engine was not set above, so "sqlite" is its default.
  const std::string want =
      "{\n  \"id\": \"db1\",\n  \"name\": \"x\",\n  \"account_id\": null,\n  \"region\": null,\n"
      "  \"size_class\": null,\n  \"snapshot_s3_key\": null,\n  \"wal_s3_prefix\": null,\n"
      "  \"created_at\": \"2025-03-04T05:06:07.120Z\",\n  \"updated_at\": \"2025-03-04T05:06:07.120Z\",\n"
      "  \"engine\": \"sqlite\"\n}";
  EXPECT_EQ(to_meta_json(m), want);
  EXPECT_EQ(to_info_json(m),
            R"({"id":"db1","name":"x","account_id":null,"region":null,"size_class":null,"snapshot_s3_key":null,)"
            R"("wal_s3_prefix":null,"created_at":"2025-03-04T05:06:07.120Z","updated_at":"2025-03-04T05:06:07.120Z",)"
            R"("engine":"sqlite"})");
  auto back = parse_meta_json(want);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  // No engine reads as sqlite; an unknown key is ignored; a missing timestamp is named.
  auto no_engine = parse_meta_json(
      R"({"id":"a","name":"n","created_at":"2025-03-04T05:06:07Z","updated_at":"2025-03-04T05:06:07Z","extra":1})");
  ASSERT_TRUE(no_engine) << no_engine.error();
  EXPECT_EQ(no_engine->engine, "sqlite");
  auto no_created = parse_meta_json(R"({"id":"a","name":"n","updated_at":"2025-03-04T05:06:07Z"})");
  ASSERT_FALSE(no_created);
  EXPECT_NE(no_created.error().find("missing field `created_at`"), std::string::npos) << no_created.error();
  EXPECT_FALSE(parse_meta_json(R"({"id":"a","id":"b","name":"n"})"));
}

TEST(SqliteIds, LengthFirstThenPattern) {
  struct Case {
    std::string id;
    const char* error;  // nullptr: accepted
  };
  const char* kLength = "sqlite database id must be 1..=128 chars";
  const char* kPattern = "sqlite database id must match [A-Za-z0-9_-]";
  // Length is counted in bytes and checked before the pattern. 127 letters plus a two-byte
  // character make 129 bytes, so the length error wins although there are only 128 characters; 200
  // dots break both rules and also report the length.
  const std::vector<Case> cases = {
      {std::string(128, 'a'), nullptr}, {"A-z_09", nullptr},        {std::string(129, 'a'), kLength},
      {"", kLength},                    {std::string(200, '.'), kLength}, {"a.b", kPattern},
      {"a/b", kPattern},                {"..", kPattern},           {"\xc3\xa9", kPattern},
      {"a b", kPattern},                {std::string(127, 'a') + "\xc3\xa9", kLength},
  };
  for (const auto& c : cases) {
    auto r = validate_id(c.id);
    if (!c.error) {
      EXPECT_TRUE(r) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidRequest);
      EXPECT_EQ(r.error().text(), c.error) << c.id;
    }
  }
}

TEST(SqliteStore, RecordsListingAndRemoval) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "data" / "sqlite";
  {
    // No root: nothing listed.
    auto store = SqlitePersistenceManager::at(tmp.path() / "elsewhere");
    ASSERT_TRUE(store);
    // The root is deleted after at() so that list_ids meets a folder that is gone; it must answer
    // with an empty list, not an error.
    fs::remove_all(tmp.path() / "elsewhere");
    EXPECT_EQ(store->list_ids().value(), std::vector<std::string>{});
  }
  auto store = SqlitePersistenceManager::at(root);
  ASSERT_TRUE(store);
  struct stat st{};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  SqliteMetadata m;
  m.name = "n";
  m.created_at = m.updated_at = at(1741064767);
  // Saved as a1 then B1 but expected back as B1, a1: the listing is in byte order, where capitals
  // come before small letters.
  for (auto id : {"a1", "B1"}) {
    m.id = id;
    ASSERT_TRUE(store->save_metadata(m));
  }
  ASSERT_EQ(::stat((root / "a1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test::read_text(root / "a1" / "meta.json").back(), '}');
  // Three things the listing must pass over: a folder without meta.json, a plain file, and a
  // folder whose name is not valid UTF-8 even though it holds a meta.json.
  fs::create_directories(root / "nometa");
  write(root / "plain", "x");
  write(root / "bad\xff" / "meta.json", "{}");
  EXPECT_EQ(store->list_ids().value(), (std::vector<std::string>{"B1", "a1"}));

  auto missing = store->load_metadata("nometa");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::SandboxNotFound);
  EXPECT_EQ(missing.error().text(), "sqlite db: nometa");

  // JSON cut off midway gives a different error kind from a missing record, so damaged metadata is
  // not taken for an absent database.
  write(root / "torn" / "meta.json", "{\"id\":");
  auto torn = store->load_metadata("torn");
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().kind(), AppError::Kind::PersistenceError);
  EXPECT_TRUE(torn.error().text().starts_with("Failed to deserialize sqlite metadata from ")) << torn.error().text();

  // Removing an id that has no folder succeeds, so a removal can be repeated.
  EXPECT_TRUE(store->remove("never-made"));
  EXPECT_TRUE(store->remove("a1"));
  EXPECT_FALSE(fs::exists(root / "a1"));

  // The engine name is matched by exact case: "DuckDB" is not "duckdb" and gets the same sqlite3
  // file name as db_path gives.
  EXPECT_EQ(store->db_path_for_engine("x", "duckdb"), root / "x" / "db.duckdb");
  EXPECT_EQ(store->db_path_for_engine("x", "DuckDB"), root / "x" / "db.sqlite3");
  EXPECT_EQ(store->db_path("x"), root / "x" / "db.sqlite3");
}

TEST(SqliteService, SnapshotKeysAndInterval) {
  // A missing account becomes _unknown, while an empty one is kept as it is and leaves two slashes
  // in a row.
  EXPECT_EQ(sqlite_snapshot_key_for(std::nullopt, "db1"), "sqlite/_unknown/db1/snapshot.sqlite3.gz");
  EXPECT_EQ(duckdb_snapshot_key_for(std::string("acme"), "db1"), "duckdb/acme/db1/snapshot.duckdb.gz");
  EXPECT_EQ(sqlite_snapshot_key_for(std::string(""), "db1"), "sqlite//db1/snapshot.sqlite3.gz");

  struct Case {
    std::optional<std::string> text;
    long secs;
  };
  // Unset, zero, negative or unreadable text gives 3600 seconds, and a space on either side makes
  // it unreadable. A leading plus and leading zeros are fine. 18446744073709551615, the largest
  // unsigned 64-bit value, is capped at 3153600000, but 99999999999999999999 no longer fits 64
  // bits and falls back to 3600.
  for (const auto& [text, secs] : std::vector<Case>{{std::nullopt, 3600},
                                                    {"0", 3600},
                                                    {"-5", 3600},
                                                    {"abc", 3600},
                                                    {"", 3600},
                                                    {" 60", 3600},
                                                    {"60 ", 3600},
                                                    {"+", 3600},
                                                    {"99999999999999999999", 3600},
                                                    {"+60", 60},
                                                    {"007", 7},
                                                    {"18446744073709551615", 3153600000},
                                                    {"1099511627776", 3153600000}}) {
    EXPECT_EQ(snapshot_interval_from(text).count(), secs) << text.value_or("<unset>");
  }
  // The largest interval still lies ahead of the clock for a few passes: it means never.
  const auto now = std::chrono::steady_clock::now();
  // One such interval is about 3.15e18 ns and two are about 6.31e18, which still fit a signed
  // 64-bit nanosecond clock, whose limit is near 9.22e18. A much larger cap could overflow when
  // added to now and put the next pass in the past.
  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(
      snapshot_interval_from(std::string("18446744073709551615")));
  EXPECT_GT(now + 2 * longest, now + longest);
  EXPECT_GT(now + longest, now);
}

}  // namespace
}  // namespace kel_ctrl::sqlite
