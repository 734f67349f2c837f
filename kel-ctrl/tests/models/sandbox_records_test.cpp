// The in-memory and stored sandbox records, and the sandbox.yaml text they are kept in.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "codec/writer.hpp"
#include "models/sandbox.hpp"
#include "persistence/persistence_manager.hpp"
#include "support/pyyaml.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::models {
namespace {

using namespace std::chrono_literals;
using driver::BackendType;

// Monotonic and wall time are separate readings: expiry is counted from this one, while the stored
// creation date comes from the wall clock below.
const MonoTime kMono = MonoTime(1000s);
// The extra 750 ms make the cut to whole seconds visible: created_at comes back from the YAML text
// as exactly 1700000000.
const WallTime kWall = WallTime(1'700'000'000s) + 750ms;

// A record with one read-only mount and few optional parts. The ttl and start command are
// parameters because zero and an absent command are cases of their own.
SandboxMeta new_meta(std::uint64_t ttl = 3600, std::optional<std::string> start = "npm start") {
  return SandboxMeta::create("sb-1", "My box", "my-box", SandboxType::Node, "node:20", {{"/h", "/w", true}}, ttl,
                             std::move(start), BackendType::Docker, "/work", std::nullopt, Clocks{kMono, kWall});
}

// Everything set, so no key is left out.
SandboxMeta full_meta() {
  // Starts from new_meta, so the mount, the ttl of 3600 and the start command carry over. Some
  // values are picked for their edges: 4294967296 bytes is one more than a u32 can hold, a port
  // spec with 0 as its first number is written as "443" alone, and the texts yes and 8080 need
  // quotes to stay texts. The last three fields have no key in the stored form.
  auto m = new_meta();
  m.resolved_image = "docker.io/library/node:20";
  m.open_ports = {80, 443};
  m.port_specs = {{8080, 80}, {0, 443}};
  m.disk_size_gb = 20;
  m.working_directory = "/app";
  m.cpus = 2;
  m.memory = 4294967296;
  m.cpu_quota = CpuQuota{25000, 100000};
  m.env_vars = {{"MODE", "yes"}, {"PORT", "8080"}};
  m.setup_hooks = {"npm ci", "echo ok"};
  m.has_checkpoint = true;
  m.network_policy = driver::NetworkPolicy::Shared;
  m.project_snapshot = "snap-1";
  m.remotely_accessible = true;
  m.show_display = true;
  m.macos_guest_user = "admin";
  m.size_class = SizeClass::Small;
  m.account_id = "acct";
  m.user_id = "user";
  return m;
}

// A failed write is reported here and then yields an empty text, so the caller's own comparison
// fails as well instead of touching a value that is not there.
std::string yaml_of(const PersistedSandbox& p) {
  auto text = persistence::sandbox_yaml_text(p);
  EXPECT_TRUE(text) << text.error();
  return text.value_or("");
}

TEST(SandboxMeta, CreateStartsEmptyAndStoresWholeSeconds) {
  // A ttl of 0 stands for no expiry. The field itself stays 0 and is stored as 0; the replacement
  // span kNoExpiryTtl shows up just in expires_at.
  auto m = new_meta(0, std::nullopt);
  EXPECT_EQ(m.created_instant, kMono);
  EXPECT_EQ(m.expires_at, kMono + kNoExpiryTtl);
  EXPECT_EQ(m.ttl.count(), 0u);
  EXPECT_TRUE(m.open_ports.empty() && m.port_specs.empty() && m.setup_hooks.empty() && m.env_vars.empty());
  EXPECT_FALSE(m.resolved_image || m.disk_size_gb || m.cpus || m.memory || m.cpu_quota || m.size_class ||
               m.account_id || m.user_id || m.project_snapshot || m.macos_guest_user || m.start_command);
  EXPECT_FALSE(m.has_checkpoint || m.remotely_accessible || m.show_display);
  EXPECT_EQ(m.network_policy, driver::NetworkPolicy::Isolated);

  auto p = m.to_persisted(std::nullopt, std::nullopt);
  EXPECT_EQ(p.ttl_seconds, 0u);
  // The trip through the YAML text is what brings created_at down to whole seconds, so the 750 ms
  // of kWall must be gone after it.
  auto back = codec::read_yaml<PersistedSandbox>(yaml_of(p));
  ASSERT_TRUE(back) << back.error().detail();
  EXPECT_EQ(back->created_at, WallTime(1'700'000'000s));
  EXPECT_EQ(to_unix_seconds(back->created_at), 1'700'000'000u);
  // The result is unsigned, so a time before the epoch becomes 0; a plain conversion of -5 would
  // wrap to a huge number.
  EXPECT_EQ(to_unix_seconds(WallTime(-5s)), 0u);
}

TEST(SandboxMeta, ExpiryRule) {
  struct Case {
    std::uint64_t ttl;
    MonoTime want;
  };
  // Large ttls saturate instead of wrapping. The largest u64 turned into a signed count would be
  // -1 and put the expiry in the past, and 2^40 seconds on top of kMono is already expected to
  // give MonoTime::max().
  const Case cases[] = {
      {0, kMono + kNoExpiryTtl},
      {1, kMono + 1s},
      {3600, kMono + 3600s},
      {std::numeric_limits<std::uint64_t>::max(), MonoTime::max()},
      {std::uint64_t{1} << 40, MonoTime::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_expires_at(kMono, Ttl(c.ttl)), c.want) << c.ttl;
  // Creation has to follow the same rule as the free function: 1000 s plus 3600 s gives an expiry
  // at 4600 s.
  EXPECT_EQ(new_meta(3600).expires_at, kMono + 3600s);
}

TEST(SandboxMeta, ToMetaRestartsClocksAndDropsStoredOnlyFields) {
  // The link and the micro id are handed in as arguments because the in-memory record does not
  // supply them. The guest address is not an argument, so it is set by hand afterwards.
  auto p = full_meta().to_persisted(LinkConfig{"a.txt", "/w", 80}, "m-1");
  p.guest_ip = "10.0.0.2";
  // One stored record is turned into memory form at two different moments. A monotonic reading is
  // not stored, so the time passed in becomes the new start and the full ttl runs again: 1005 s +
  // 3600 s = 4605 s for the first.
  auto first = p.to_meta(kMono + 5s);
  auto second = p.to_meta(kMono + 9s);
  EXPECT_EQ(first.created_instant, kMono + 5s);
  EXPECT_EQ(first.expires_at, kMono + 5s + 3600s);
  EXPECT_EQ(second.created_instant, kMono + 9s);
  // The wall-clock creation time comes from the record, so unlike the monotonic one it does not
  // move with the moment of loading.
  EXPECT_EQ(first.created_at, second.created_at);
  // full_meta set these three, but the stored form does not carry them, so they are empty after a
  // load and have to be supplied again by whoever needs them.
  EXPECT_FALSE(first.size_class || first.account_id || first.user_id);

  // Back to the stored form: the link comes only from the caller, the guest address never.
  auto again = first.to_persisted(std::nullopt, std::nullopt);
  EXPECT_FALSE(again.link_config || again.micro_id || again.guest_ip);
  // With the three caller-supplied fields put back, the records must be equal as a whole. A stored
  // field that to_meta or to_persisted forgot to copy would show up here.
  again.link_config = p.link_config;
  again.micro_id = p.micro_id;
  again.guest_ip = p.guest_ip;
  EXPECT_EQ(again, p);
}

TEST(PortSpecs, WrittenAndParsed) {
  // A first number of 0 means that none was given, so it is left out of the text. A second number
  // of 0 is written as it is, although the parser refuses it.
  EXPECT_EQ(port_spec_text({8080, 80}), "8080:80");
  EXPECT_EQ(port_spec_text({0, 80}), "80");
  EXPECT_EQ(port_spec_text({8080, 0}), "8080:0");

  struct Case {
    std::string_view text;
    std::optional<PortMapping> want;
  };
  // The second number, or the lone one, decides: it must be 1 to 65535 or the text is refused. A
  // bad first number is merely dropped to 0, so "70000:80" and "-1:86" still give a mapping.
  // Leading zeros and a plus sign are accepted; spaces, a second colon and a bare sign are not.
  const Case cases[] = {
      {"8080:80", PortMapping{8080, 80}}, {"80", PortMapping{0, 80}},     {":82", PortMapping{0, 82}},
      {"-1:86", PortMapping{0, 86}},      {"+90:+91", PortMapping{90, 91}}, {"70000:80", PortMapping{0, 80}},
      {"83:", std::nullopt},              {"85:0", std::nullopt},         {"abc", std::nullopt},
      {"1:2:3", std::nullopt},            {"0", std::nullopt},            {" 80", std::nullopt},
      {"80 ", std::nullopt},              {"+", std::nullopt},            {"65536", std::nullopt},
      {"0080", PortMapping{0, 80}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port_spec(c.text), c.want) << c.text;

  auto m = new_meta();
  // The middle spec is written as "8080:0", which parse_port_spec refuses. Loading skips such an
  // entry without an error, so three specs are stored and two come back.
  m.port_specs = {{8080, 80}, {8080, 0}, {0, 81}};
  auto p = m.to_persisted(std::nullopt, std::nullopt);
  EXPECT_EQ(p.port_specs, (std::vector<std::string>{"8080:80", "8080:0", "81"}));
  EXPECT_EQ(p.to_meta().port_specs, (std::vector<PortMapping>{{8080, 80}, {0, 81}}));
}

TEST(SandboxYaml, KeysInOrderWithNullsAndLeftOutKeys) {
  struct Case {
    std::string name;
    PersistedSandbox record;
    std::string want;
  };
  // The first case fixes which unset fields still get a key: link_config, micro_id, disk_size_gb
  // and macos_guest_user are written as null, and open_ports, env_vars and setup_hooks as empty
  // collections. Others, such as resolved_image, port_specs, cpus and guest_ip, lose their key.
  // Texts are compared whole, so moving a key fails the test too.
  const Case cases[] = {
      {"new sandbox", new_meta().to_persisted(std::nullopt, std::nullopt),
       "id: sb-1\nname: My box\nslug: my-box\nsandbox_type: node\nimage: node:20\nmounts:\n"
       "- host_path: /h\n  sandbox_path: /w\n  read_only: true\nttl_seconds: 3600\ncreated_at: 1700000000\n"
       "link_config: null\nmicro_id: null\nstart_command: npm start\nbackend_type: docker\nshell_workdir: /work\n"
       "open_ports: []\ndisk_size_gb: null\nenv_vars: {}\nsetup_hooks: []\nhas_checkpoint: false\n"
       "network_policy: isolated\nremotely_accessible: false\nshow_display: false\nmacos_guest_user: null\n"},
      {"everything set", [] {
         // The record is built in a lambda called on the spot because guest_ip can be set only
         // after to_persisted. The link has no mount path, which shows that an absent part inside
         // a link is still written as null.
         auto p = full_meta().to_persisted(LinkConfig{"a.txt", std::nullopt, 80}, "m-1");
         p.guest_ip = "10.0.0.2";
         return p;
       }(),
       "id: sb-1\nname: My box\nslug: my-box\nsandbox_type: node\nimage: node:20\n"
       "resolved_image: docker.io/library/node:20\nmounts:\n"
       "- host_path: /h\n  sandbox_path: /w\n  read_only: true\nttl_seconds: 3600\ncreated_at: 1700000000\n"
       "link_config:\n  file_path: a.txt\n  mount_path: null\n  port: 80\nmicro_id: m-1\n"
       "start_command: npm start\nbackend_type: docker\nshell_workdir: /work\nopen_ports:\n- 80\n- 443\n"
       "port_specs:\n- \"8080:80\"\n- \"443\"\ndisk_size_gb: 20\nworking_directory: /app\ncpus: 2\n"
       "memory: 4294967296\ncpu_quota:\n- 25000\n- 100000\nenv_vars:\n  MODE: \"yes\"\n  PORT: \"8080\"\n"
       "setup_hooks:\n- npm ci\n- echo ok\nhas_checkpoint: true\nguest_ip: \"10.0.0.2\"\n"
       "network_policy: shared\nproject_snapshot: snap-1\nremotely_accessible: true\nshow_display: true\n"
       "macos_guest_user: admin\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml_of(c.record), c.want) << c.name;
    // The reader gets the expected text, not the writer's output, so a mistake made alike in both
    // directions cannot cancel itself out.
    auto back = codec::read_yaml<PersistedSandbox>(c.want);
    ASSERT_TRUE(back) << c.name << ": " << back.error().detail();
    auto expected = c.record;
    // The text holds whole seconds, so the creation time is set to the same value before the
    // records are compared.
    expected.created_at = WallTime(1'700'000'000s);
    EXPECT_EQ(*back, expected) << c.name;
  }
}

// The required keys, with `extra` lines after them; `drop` leaves keys out.
std::string fixture(std::string_view extra, std::vector<std::string_view> drop = {}) {
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"id", "sb-9"}, {"name", "n"}, {"slug", "s"}, {"sandbox_type", "shell"}, {"image", "alpine"},
      {"mounts", "[]"}, {"ttl_seconds", "60"}, {"created_at", "1700000000"}};
  std::string out;
  for (auto [k, v] : keys)
    if (std::find(drop.begin(), drop.end(), k) == drop.end()) out += fmt::format("{}: {}\n", k, v);
  // The extra text is appended as it stands, so its lines must bring their own line breaks and
  // start at the left margin.
  return out + std::string(extra);
}

TEST(SandboxYaml, ReaderDefaultsAndNullRules) {
  struct Case {
    std::string name;
    std::string yaml;
    std::function<void(const PersistedSandbox&)> check;
  };
  const Case cases[] = {
      {"missing keys take defaults", fixture(""),
       [](const PersistedSandbox& p) {
         // A record without a back end is read as AppleVf. Leaving the key out for a Docker
         // sandbox would therefore change its back end on the next load.
         EXPECT_EQ(p.backend_type, BackendType::AppleVf);
         EXPECT_EQ(p.network_policy, driver::NetworkPolicy::Isolated);
         EXPECT_FALSE(p.has_checkpoint || p.remotely_accessible || p.show_display);
         EXPECT_TRUE(p.open_ports.empty() && p.port_specs.empty() && p.setup_hooks.empty() && p.env_vars.empty());
         EXPECT_FALSE(p.link_config || p.micro_id || p.start_command || p.cpu_quota || p.guest_ip);
       }},
      {"written-out nulls and empty values are absent",
       fixture("start_command: ~\nmicro_id: null\nshell_workdir: Null\nguest_ip: NULL\nmacos_guest_user:\n"
               "link_config:\ndisk_size_gb: ~\ncpu_quota: null\n"),
       [](const PersistedSandbox& p) {
         // Five forms count as absent for an optional field: ~, null, Null, NULL and nothing at
         // all after the colon.
         EXPECT_FALSE(p.start_command || p.micro_id || p.shell_workdir || p.guest_ip || p.macos_guest_user ||
                      p.link_config || p.disk_size_gb || p.cpu_quota);
       }},
      {"quoted null words are texts", fixture("start_command: \"null\"\nmicro_id: '~'\nimage_extra: 1\n"),
       [](const PersistedSandbox& p) {
         // Quotes, single or double, make the null words ordinary texts. The image_extra key in
         // the same input is unknown and is passed over.
         EXPECT_EQ(p.start_command, "null");
         EXPECT_EQ(p.micro_id, "~");
       }},
      {"empty list and map values are empty",
       fixture("open_ports:\nport_specs:\nenv_vars:\nsetup_hooks:\n", {"mounts"}) + "mounts:\n",
       [](const PersistedSandbox& p) { EXPECT_TRUE(p.open_ports.empty() && p.mounts.empty() && p.env_vars.empty()); }},
      {"camelCase mount keys", fixture("", {"mounts"}) + "mounts:\n- hostPath: /a\n  sandboxPath: /b\n",
       [](const PersistedSandbox& p) {
         // Both spellings of the mount keys are read, but writing gives the snake_case one. The
         // missing read_only becomes false and is then written out, so a load followed by a save
         // normalises the file.
         ASSERT_EQ(p.mounts.size(), 1u);
         EXPECT_EQ(p.mounts[0], (MountConfig{"/a", "/b", false}));
         EXPECT_NE(yaml_of(p).find("- host_path: /a\n  sandbox_path: /b\n  read_only: false\n"), std::string::npos);
       }},
      {"empty link mapping", fixture("link_config: {}\n"),
       [](const PersistedSandbox& p) {
         // An empty mapping is a link that exists with three empty parts, unlike a link_config
         // with no value, which is no link. Writing keeps the difference by giving three nulls.
         EXPECT_EQ(p.link_config, LinkConfig{});
         EXPECT_NE(yaml_of(p).find("link_config:\n  file_path: null\n  mount_path: null\n  port: null\n"),
                   std::string::npos);
       }},
      {"unknown keys of any shape are skipped, then lost on write",
       fixture("future:\n  nested:\n    deep: [1, {x: 2}]\nlater: [a, b]\n"),
       [](const PersistedSandbox& p) { EXPECT_EQ(yaml_of(p).find("future"), std::string::npos); }},
      {"back-end aliases", fixture("backend_type: apple_vf\n"),
       [](const PersistedSandbox& p) { EXPECT_EQ(p.backend_type, BackendType::AppleVf); }},
  };
  for (const auto& c : cases) {
    // The checks inside the lambdas do not print the case name themselves, so the trace adds it to
    // their failures.
    SCOPED_TRACE(c.name);
    auto r = codec::read_yaml<PersistedSandbox>(c.yaml);
    ASSERT_TRUE(r) << r.error().detail();
    c.check(*r);
  }
}

TEST(SandboxYaml, ReaderRefusals) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // An outright null on a list, a map or a boolean is refused, while an empty value after the key
  // of a list or map reads as empty. With several keys missing, the first in the record's order is
  // named: name, not created_at. Positions count from 1 and point at the start of the value, so
  // the null after "open_ports: " is at column 13. The numbers 4294967296 and 65536 are one above
  // the u32 and u16 ranges.
  const Case cases[] = {
      {"", "missing field `id` at line 1 column 1"},
      {fixture("", {"name", "created_at"}), "missing field `name` at line 1 column 1"},
      {fixture("ttl_seconds: 61\n"), "duplicate field `ttl_seconds` at line 9 column 1"},
      {"null\n", "invalid type: null, expected struct PersistedSandbox at line 1 column 1"},
      {"- a\n", "invalid type: sequence, expected struct PersistedSandbox at line 1 column 1"},
      {fixture("open_ports: null\n"), "open_ports: invalid type: null, expected a sequence at line 9 column 13"},
      {fixture("env_vars: ~\n"), "env_vars: invalid type: null, expected a map at line 9 column 11"},
      {fixture("cpu_quota: [1]\n"), "cpu_quota: invalid length 1, expected a tuple of size 2 at line 9 column 12"},
      {fixture("cpu_quota: [1, 2, 3]\n"),
       "cpu_quota: invalid length 3, expected a tuple of size 2 at line 9 column 12"},
      {fixture("cpus: 4294967296\n"), "cpus: invalid value: integer `4294967296`, expected u32 at line 9 column 7"},
      {fixture("link_config: 5\n"),
       "link_config: invalid type: integer `5`, expected struct LinkConfig at line 9 column 14"},
      {fixture("link_config: {port: 1, port: 2}\n"), "link_config: duplicate field `port` at line 9 column 24"},
      {fixture("", {"mounts"}) + "mounts:\n- sandboxPath: /b\n",
       "mounts[0]: missing field `host_path` at line 9 column 3"},
      {fixture("has_checkpoint: ~\n"),
       "has_checkpoint: invalid type: null, expected a boolean at line 9 column 17"},
      {fixture("network_policy: Shared\n"),
       "network_policy: unknown variant `Shared`, expected one of `isolated`, `shared` at line 9 column 17"},
      {fixture("open_ports: [80, 65536]\n"),
       "open_ports[1]: invalid value: integer `65536`, expected u16 at line 9 column 18"},
      {fixture("", {"created_at"}) + "created_at: 99999999999999999\n",
       "created_at: invalid value: integer `99999999999999999`, expected seconds since the Unix epoch that the "
       "clock can hold at line 8 column 13"},
  };
  for (const auto& c : cases) {
    auto r = codec::read_yaml<PersistedSandbox>(c.yaml);
    // The error may be looked at only after a refusal, so a case that loads by mistake stops the
    // test here.
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().detail(), c.want) << c.yaml;
  }
}

TEST(SandboxYaml, IndependentReaderSeesTheSameValues) {
  // Written without quotes, many of these would come back as something other than a text: yes and
  // off as booleans, ~ as null, 2001-12-14 as a date, 1:20 as the base-60 number 80. The rest try
  // indicator characters, outer spaces, line breaks, control characters and non-ASCII letters.
  const std::vector<std::string> awkward = {
      "123",    "8080:80", "yes",     "No",     "off",   "~",       "null",   "",         " lead",  "trail ",
      "a: b",   "a:b",     "#x",      "a #b",   "- x",   "multi\nline",      "tab\there", "quote\"q", "back\\slash",
      "ünï ✓",  "\u0085",  "\u2028",  "\x7f",   "\x01",  "2001-12-14",       "1e3",    ".inf",     "0x1F",  "1_000",
      "@at",    "`tick`",  "[x]",     "{y}",    "*ref",  "&anchor", "!tag",   "%dir",     "? q",    "<<",
      "1:20",   "-1",      "+1",      ".5",     "True",  "y",       "'sq'",   "a,b",      "=",      "/abs/path",
  };
  test::TempDir dir;
  auto meta = full_meta();
  // Each text is used once as a map value and once as the start of a map key, since keys need
  // quoting as well. The empty text gives the key "_key".
  for (std::size_t i = 0; i < awkward.size(); ++i) {
    meta.env_vars["K" + std::to_string(i)] = awkward[i];
    meta.env_vars[awkward[i] + "_key"] = "v";
  }
  // The same texts serve as list items, and the lines below put a few into single fields, a mount
  // and the link, so quoting is tried in each kind of place.
  meta.setup_hooks = awkward;
  meta.name = "yes";
  meta.image = "2001-12-14";
  meta.mounts.push_back({"1:20", "~", false});
  const PersistedSandbox records[] = {
      new_meta().to_persisted(std::nullopt, std::nullopt),
      meta.to_persisted(LinkConfig{std::nullopt, "null", 0}, "123"),
  };
  for (const auto& record : records) {
    auto text = yaml_of(record);
    auto file = dir.path() / "sandbox.yaml";
    // The stream is a temporary that is closed at the end of the statement, so the text is on disk
    // before the other reader opens it. The second record overwrites the first.
    std::ofstream(file, std::ios::binary) << text;
    auto loaded = test::pyyaml_as_json(file);
    ASSERT_TRUE(loaded) << text;
    // PyYAML's view must match the JSON form of the record that was written. A value whose quotes
    // were left out would arrive with another type and differ.
    EXPECT_EQ(nlohmann::ordered_json::parse(*loaded), codec::to_json(record)) << text;
    auto ours = codec::read_yaml<PersistedSandbox>(text);
    ASSERT_TRUE(ours) << ours.error().detail();
    // The JSON forms are compared instead of the records because created_at is in whole seconds
    // there, while kWall has a fraction.
    EXPECT_EQ(codec::to_json(*ours), codec::to_json(record));
  }
}

}  // namespace
}  // namespace kel_ctrl::models
