// The API views: keys, order, omissions, and reading a SandboxInfo back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "codec/writer.hpp"
#include "models/views.hpp"

namespace kel_ctrl::models {
namespace {

using namespace std::chrono_literals;

// The creation instant of the records below; each uptime is the distance from it to the `now` that
// the test passes in.
const MonoTime kStart = MonoTime(500s);

// Has no start command, mounts, shell directory or snapshot, so whatever else appears in a view
// was put there by the test itself.
SandboxMeta bare_meta(std::uint64_t ttl = 3600) {
  return SandboxMeta::create("sb-1", "box", "box", SandboxType::Python, "python:3", {}, ttl, std::nullopt,
                             driver::BackendType::Docker, std::nullopt, std::nullopt,
                             Clocks{kStart, WallTime(1'700'000'000s)});
}

// An ordered_json walks its keys in the order they were inserted, so comparing this list checks
// the order of the output and not just which keys are there.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(SandboxInfoView, MinimalRecordGivesOnlyTheAlwaysKeys) {
  // Uptime is `now` minus the creation instant, split into whole seconds and the rest: 1500 ms
  // becomes 1 second and 500000000 nanoseconds. The ttl of 0 is still written, as 0.
  auto view = SandboxInfo::from_meta(bare_meta(0), SandboxStatus::Stopped, std::nullopt, std::nullopt,
                                     kStart + 1500ms);
  // Two kinds of absence show here: missing usage readings are written as null, while an unset
  // start command or an empty mount list has no key.
  EXPECT_EQ(codec::to_json_text(view),
            R"({"id":"sb-1","name":"box","sandbox_type":"python","status":"stopped","image":"python:3",)"
            R"("uptime":{"secs":1,"nanos":500000000},"cpu_usage":null,"memory_usage":null,"backend_type":"docker",)"
            R"("ttl_seconds":0,"remotely_accessible":false})");
  // A value tree lists the same keys alphabetically.
  EXPECT_EQ(codec::dump_compact(codec::to_sorted_json(view)),
            R"({"backend_type":"docker","cpu_usage":null,"id":"sb-1","image":"python:3","memory_usage":null,)"
            R"("name":"box","remotely_accessible":false,"sandbox_type":"python","status":"stopped",)"
            R"("ttl_seconds":0,"uptime":{"nanos":500000000,"secs":1}})");
  // A record made after `now` has no negative uptime.
  EXPECT_EQ(SandboxInfo::from_meta(bare_meta(), SandboxStatus::Running, {}, {}, kStart - 5s).uptime, Duration{});
}

TEST(SandboxInfoView, OptionalPartsAppearOnlyWhenSet) {
  auto meta = bare_meta();
  meta.start_command = "python app.py";
  meta.working_directory = "/app";
  meta.env_vars = {{"A", "1"}};
  meta.setup_hooks = {"pip install x"};
  meta.has_checkpoint = true;
  meta.mounts = {{"/h", "/w", false}};
  meta.remotely_accessible = true;
  // `now` equals the creation instant, so the uptime is zero, yet its key is still expected in the
  // list below.
  auto view = SandboxInfo::from_meta(meta, SandboxStatus::Running, 12.5, 2048, kStart);
  auto j = codec::to_json(view);
  // The optional keys sit between the fixed ones, not at the end: ttl_seconds comes after
  // has_checkpoint, and mounts comes before remotely_accessible.
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"id", "name", "sandbox_type", "status", "image", "uptime",
                                                  "cpu_usage", "memory_usage", "backend_type", "start_command",
                                                  "working_directory", "env_vars", "setup_hooks", "has_checkpoint",
                                                  "ttl_seconds", "mounts", "remotely_accessible"}));
  EXPECT_EQ(j["cpu_usage"], 12.5);
  EXPECT_EQ(j["memory_usage"], 2048);
  EXPECT_EQ(j["has_checkpoint"], true);
  EXPECT_EQ(j["mounts"].dump(), R"([{"host_path":"/h","sandbox_path":"/w","read_only":false}])");

  // Empty collections and a false checkpoint flag leave their keys out; never `false` or `{}`.
  meta.env_vars.clear();
  meta.setup_hooks.clear();
  meta.mounts.clear();
  meta.has_checkpoint = false;
  auto text = codec::to_json_text(SandboxInfo::from_meta(meta, SandboxStatus::Running, std::nullopt, 1, kStart));
  // The search includes the quotes around each name, so a value or a longer key that merely
  // contains the word does not count. The last two keys are absent because from_meta leaves those
  // fields unset.
  for (std::string_view key : {"env_vars", "setup_hooks", "mounts", "has_checkpoint", "urls", "region"})
    EXPECT_EQ(text.find(fmt::format("\"{}\"", key)), std::string::npos) << key;

  // JSON has no way to write NaN or infinity, so such a reading comes out as null, just like a
  // reading that was not taken.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto v = SandboxInfo::from_meta(meta, SandboxStatus::Running, bad, std::nullopt, kStart);
    EXPECT_EQ(codec::to_json(v)["cpu_usage"], nullptr);
  }
}

TEST(SandboxInfoView, ReadsBackWhatIsWritten) {
  auto meta = bare_meta();
  meta.env_vars = {{"A", "1"}};
  meta.mounts = {{"/h", "/w", true}};
  // 3.25 has an exact binary form, and 90250 ms gives 90 seconds and 250000000 nanoseconds, so the
  // whole view can be compared for equality after the trip.
  auto view = SandboxInfo::from_meta(meta, SandboxStatus::Paused, 3.25, 7, kStart + 90250ms);
  // from_meta takes no urls, region or guest address, so they are filled in afterwards. The port
  // of -1 shows that the field is signed and must not be narrowed to u16.
  view.urls = std::vector<BoundUrl>{{"sub", "sub.example", "https://sub.example", -1, true}};
  view.region = "eu";
  view.guest_ip = "10.0.0.2";
  auto text = codec::to_json_text(view);
  EXPECT_NE(text.find(R"("port":-1)"), std::string::npos);
  auto back = codec::read_json<SandboxInfo>(text);
  ASSERT_TRUE(back) << back.error().detail();
  EXPECT_EQ(*back, view);
}

TEST(SandboxInfoView, ReaderRules) {
  // Exactly 70 characters long. Together with the opening brace that puts the closing brace at
  // column 72, so changing this text moves the expected columns below.
  const std::string head = R"("id":"x","name":"n","sandbox_type":"js","status":"running","image":"i")";
  struct Case {
    std::string json;
    std::string want;  // "<ok>" or the refusal
  };
  // An uptime may be a pair or an object with secs and nanos, and a whole number is accepted for
  // cpu_usage. Null means absent for region, but it is refused for remotely_accessible, which may
  // be left out and still may not be null. Status words must be lower case. Unknown keys are
  // skipped, repeated known ones are not.
  const Case cases[] = {
      {"{" + head + R"(,"uptime":[1,2]})", "<ok>"},
      {"{" + head + R"(,"uptime":{"secs":1,"nanos":2},"region":null,"other":{"a":[1]},"cpu_usage":3})", "<ok>"},
      {"{" + head + "}", "missing field `uptime` at line 1 column 72"},
      {R"({"sandbox_type":"shell","status":"running","image":"i","uptime":[0,0]})",
       "missing field `id` at line 1 column 70"},
      {R"({"id":"x","name":"n","sandbox_type":"shell","status":"Running","image":"i","uptime":[1,2]})",
       "status: unknown variant `Running`, expected one of `running`, `ready`, `stopped`, `paused`, `unknown` at "
       "line 1 column 62"},
      {"{" + head + R"(,"uptime":[1,2],"id":"y"})", "duplicate field `id` at line 1 column 91"},
      {"{" + head + R"(,"uptime":[1]})", "uptime: invalid length 1, expected struct Duration with 2 elements at line 1 column 84"},
      {"{" + head + R"(,"uptime":null})", "uptime: invalid type: null, expected struct Duration at line 1 column 85"},
      {"{" + head + R"(,"uptime":[1,2],"remotely_accessible":null})",
       "remotely_accessible: invalid type: null, expected a boolean at line 1 column 113"},
      {"{" + head + R"(,"uptime":[1,2],"urls":[{"subdomain":"a","hostname":"h","url":"u","port":1}]})",
       "urls[0]: missing field `is_public` at line 1 column 146"},
  };
  for (const auto& c : cases) {
    auto r = codec::read_json<SandboxInfo>(c.json);
    // Success and refusal are folded into one string so that a single table can hold both; "<ok>"
    // cannot be mistaken for a refusal text.
    EXPECT_EQ(r ? std::string("<ok>") : r.error().detail(), c.want) << c.json;
  }
  auto read = codec::read_json<SandboxInfo>("{" + head + R"(,"uptime":[1,2]})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->remotely_accessible);
  // The short form js is read as Node; a missing remotely_accessible was read as false just above.
  EXPECT_EQ(read->sandbox_type, SandboxType::Node);
}

TEST(SandboxStatusForms, WrittenReadAndDebug) {
  // The three arrays are matched by index, so a new status has to go into the same place in each
  // of them, and the loop bound of 5 has to grow with them.
  const SandboxStatus all[] = {SandboxStatus::Running, SandboxStatus::Ready, SandboxStatus::Stopped,
                               SandboxStatus::Paused, SandboxStatus::Unknown};
  const std::string_view written[] = {"running", "ready", "stopped", "paused", "unknown"};
  const std::string_view debug[] = {"Running", "Ready", "Stopped", "Paused", "Unknown"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(codec::to_json_text(all[i]), fmt::format("\"{}\"", written[i]));
    // The debug form is capitalised and is not valid input: the reader test above refuses
    // "Running" as a status.
    EXPECT_EQ(debug_name(all[i]), debug[i]);
    EXPECT_EQ(codec::read_json<SandboxStatus>(fmt::format("\"{}\"", written[i])), all[i]);
  }
}

TEST(ResponseViews, KeysAndOmissions) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The 900 ms check that timestamps are cut and not rounded; rounding would give 1700000001.
  const WallTime t = WallTime(1'700'000'000s) + 900ms;
  // An empty proxy list is written as [], but a log entry without a level has no level key. A file
  // time before the epoch is written as 0, not as a negative number.
  const Case cases[] = {
      {codec::to_json_text(ListProxiesResponse{{{"sub", "sub.host", "sb-1", 8080, false}}}),
       R"({"proxies":[{"subdomain":"sub","hostname":"sub.host","sandbox_id":"sb-1","port":8080,"is_public":false}]})"},
      {codec::to_json_text(ListProxiesResponse{}), R"({"proxies":[]})"},
      {codec::to_json_text(LinkInfo{"m1", "https://l/m1", "sb-1", "box"}),
       R"({"micro_id":"m1","url":"https://l/m1","sandbox_id":"sb-1","slug":"box"})"},
      {codec::to_json_text(LogEntry{t, LogSource::Stderr, std::nullopt, "boom"}),
       R"({"timestamp":1700000000,"source":"stderr","message":"boom"})"},
      {codec::to_json_text(LogsResponse{{LogEntry{t, LogSource::Stdout, LogLevel::Warning, "w"}}, 10, 5, 2}),
       R"({"logs":[{"timestamp":1700000000,"source":"stdout","level":"warning","message":"w"}],"total":10,"limit":5,"offset":2})"},
      {codec::to_json_text(FileInfo{"dir", 4096, t, true}),
       R"({"path":"dir","size":4096,"modified":1700000000,"is_directory":true})"},
      {codec::to_json_text(FileInfo{"old", 1, WallTime(-10s), false}),
       R"({"path":"old","size":1,"modified":0,"is_directory":false})"},
      {codec::to_json_text(BackupSandboxResponse{"backups/sb-1.tar.gz", 123}),
       R"({"s3_key":"backups/sb-1.tar.gz","size_bytes":123})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kel_ctrl::models
