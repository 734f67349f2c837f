// The strict reader: syntax refusals, typed refusals with path and position, repeated keys,
// the positional form, and the three sources (JSON text, parsed JSON value, YAML).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "codec/record.hpp"
#include "driver/backend_type.hpp"
#include "models/records.hpp"

namespace probe {
// A body shaped like the larger request records: nested lists, records, enums, memory.
struct Body {
  // The one field with neither a default nor an optional type, so an object without it is refused
  // with "missing field `name`".
  std::string name;
  // Elements must fit 16 bits. The key may be absent, but a JSON null is not taken for an empty
  // list.
  std::vector<std::uint16_t> open_ports;
  std::vector<kel_ctrl::models::MountConfig> mounts;
  // Read through deserialize_memory instead of the plain integer reader, so it takes a byte count
  // or text such as "4g".
  std::optional<std::uint64_t> memory;
  // Written either as a variant name or as a map with that name as its single key and a null
  // value.
  std::optional<kel_ctrl::driver::BackendType> backend_type;
  std::optional<std::string> start_command;
  // Read from an array of exactly two numbers; one or three are refused by length.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> cpu_quota;
  // A bad value is reported under its map key, as in env_vars.A.
  std::map<std::string, std::string> env_vars;
};
}  // namespace probe

KEL_CODEC_DECLARE_RECORD(probe::Body, "Body")

namespace {
const auto& body_spec() {
  using namespace kel_ctrl::codec;
  // The order of these field() calls is the order of the array form, so moving one changes what
  // each position means and breaks the positional tests. The spec is built on the first call, and
  // as a static it stays valid behind the returned reference.
  static const auto spec = positional_record<probe::Body>(
      "Body", field("name", &probe::Body::name), field("open_ports", &probe::Body::open_ports).or_default(),
      field("mounts", &probe::Body::mounts).or_default(),
      field("memory", &probe::Body::memory).read_with(kel_ctrl::models::deserialize_memory),
      field("backend_type", &probe::Body::backend_type), field("start_command", &probe::Body::start_command),
      field("cpu_quota", &probe::Body::cpu_quota), field("env_vars", &probe::Body::env_vars).or_default());
  return spec;
}
}  // namespace

KEL_CODEC_DEFINE_RECORD(probe::Body, body_spec())

namespace kel_ctrl::codec {
namespace {

using probe::Body;

// Success becomes the text "<ok>", so one table can hold accepted and refused inputs, and an
// unexpected success shows up as a plain text mismatch.
std::string detail_of(const Decoded<Body>& r) { return r ? std::string("<ok>") : r.error().detail(); }

TEST(CodecJsonSyntax, RefusalsCarryParserWordingAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view detail;
  };
  // The column counts the bytes read so far on the line, including the one that caused the
  // refusal. In {"name": "a",} the comma is byte 13 and the brace 14, so the trailing comma is
  // reported at column 14. Empty input gives column 0, and a raw newline inside a string still
  // counts on the line it ends.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{\"name\": \"a\",}", "trailing comma at line 1 column 14"},
      {"{\"name\" \"a\"}", "expected `:` at line 1 column 9"},
      {"{\"name\": \"a\" \"b\"}", "expected `,` or `}` at line 1 column 14"},
      {"{name: 1}", "key must be a string at line 1 column 2"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{\"name\": tru}", "expected ident at line 1 column 13"},
      {"{\"name\": \"\\x\"}", "invalid escape at line 1 column 12"},
      {"{\"name\": \"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"name\": 01}", "invalid number at line 1 column 11"},
      {"{\"name\": 1e999}", "number out of range at line 1 column 14"},
      {"{\"name\": \"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"name\": \"\\ud800\"}", "unexpected end of hex escape at line 1 column 17"},
      {"{\"name\": \"a\"", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = read_json<Body>(c.text);
    ASSERT_FALSE(r) << c.text;
    // The kind separates text that is not JSON from well-formed JSON that does not fit the record,
    // which the next tests expect as Data.
    EXPECT_EQ(r.error().kind, DecodeError::Kind::Syntax) << c.text;
    EXPECT_EQ(r.error().detail(), c.detail) << c.text;
  }
}

TEST(CodecJsonSyntax, DeepNestingIsRefusedAndTrailingTextIgnored) {
  // No bracket is closed, so the depth limit has to stop the read before the end of input is
  // noticed.
  auto deep = read_json<Body>(std::string(100000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");

  // Reading ends with the first complete value, so what follows the closing brace is not even
  // checked for syntax.
  auto trailing = read_json<Body>(R"({"name": "a"} and then some)");
  ASSERT_TRUE(trailing) << trailing.error().detail();
  EXPECT_EQ(trailing->name, "a");
}

TEST(CodecJsonData, RefusalsNameThePathTheValueAndThePosition) {
  struct Case {
    std::string_view text;
    std::string_view detail;
  };
  // The position is the last byte of the token that decided the refusal: 70000 fills columns 34 to
  // 38 and is reported at 38, a repeated key at its closing quote, and a missing field or wrong
  // length at the closing bracket. The path names where the fault lies, down to list index and
  // nested field, and a field given by its alias is reported under its main name, hostPath as
  // host_path.
  const Case cases[] = {
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name": 5})", "name: invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": null})", "name: invalid type: null, expected a string at line 1 column 13"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {R"({"name": "a", "open_ports": [80, 70000]})",
       "open_ports[1]: invalid value: integer `70000`, expected u16 at line 1 column 38"},
      {R"({"name": "a", "open_ports": [-1]})",
       "open_ports[0]: invalid value: integer `-1`, expected u16 at line 1 column 31"},
      {R"({"name": "a", "open_ports": [1.5]})",
       "open_ports[0]: invalid type: floating point `1.5`, expected u16 at line 1 column 32"},
      {R"({"name": "a", "open_ports": null})",
       "open_ports: invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"name": "a", "mounts": [{"sandbox_path": "/w"}]})",
       "mounts[0]: missing field `host_path` at line 1 column 47"},
      {R"({"name": "a", "mounts": [{"host_path": 1, "sandbox_path": "/w"}]})",
       "mounts[0].host_path: invalid type: integer `1`, expected a string at line 1 column 40"},
      {R"({"name": "a", "mounts": [{"host_path": "/h", "hostPath": "/h", "sandbox_path": "/w"}]})",
       "mounts[0]: duplicate field `host_path` at line 1 column 55"},
      {R"({"name": "a", "mounts": [{"host_path": "/h", "sandbox_path": "/w", "read_only": null}]})",
       "mounts[0].read_only: invalid type: null, expected a boolean at line 1 column 84"},
      {R"({"name": "a", "mounts": ["x"]})",
       "mounts[0]: invalid type: string \"x\", expected struct MountConfig at line 1 column 28"},
      {R"({"name": "a", "backend_type": "sandbox_exec"})",
       "backend_type: unknown variant `sandbox_exec`, expected one of `msb`, `wasix`, `wasip2`, `docker`, "
       "`apple-container`, `apple-vf`, `apple_container`, `apple_vf`, `applevf`, `apple_virt`, `sandboxexec`, "
       "`libvirt`, `firecracker`, `firecracker-containerd`, `firecracker_containerd`, `kvm` at line 1 column 44"},
      {R"({"name": "a", "backend_type": 3})",
       "backend_type: invalid type: integer `3`, expected enum BackendType at line 1 column 31"},
      {R"({"name": "a", "backend_type": {"docker": null, "kvm": null}})",
       "backend_type: invalid value: map, expected map with a single key at line 1 column 59"},
      {R"({"name": "a", "backend_type": {"docker": 1}})",
       "backend_type: invalid type: integer `1`, expected unit at line 1 column 42"},
      {R"({"name": "a", "memory": -1})",
       "memory: data did not match any variant of untagged enum MemoryInput at line 1 column 26"},
      {R"({"name": "a", "memory": 4e9})",
       "memory: data did not match any variant of untagged enum MemoryInput at line 1 column 27"},
      {R"({"name": "a", "memory": "lots"})",
       "memory: invalid memory format (use e.g. 4g, 512m, or bytes) at line 1 column 30"},
      {R"({"name": "a", "cpu_quota": [1]})", "cpu_quota: invalid length 1, expected a tuple of size 2 at line 1 column 30"},
      {R"({"name": "a", "env_vars": {"A": 1}})", "env_vars.A: invalid type: integer `1`, expected a string at line 1 column 33"},
      {"{\n  \"name\": \"a\",\n  \"start_command\": true\n}",
       "start_command: invalid type: boolean `true`, expected a string at line 3 column 23"},
  };
  for (const auto& c : cases) {
    auto r = read_json<Body>(c.text);
    EXPECT_EQ(detail_of(r), c.detail) << c.text;
    // An accepted input has already failed the comparison above, and it has no error to look at.
    if (!r) {
      EXPECT_EQ(r.error().kind, DecodeError::Kind::Data) << c.text;
    }
  }
}

TEST(CodecJsonData, FirstErrorInDocumentOrderWins) {
  // The repeated key comes before the bad value, so it is what is reported.
  auto r = read_json<Body>(R"({"name": "a", "name": 5, "open_ports": [70000]})");
  ASSERT_FALSE(r);
  // The second name also has the wrong type, yet the repetition is reported: the check happens at
  // the key, before its value is read.
  EXPECT_EQ(r.error().message, "duplicate field `name`");
  // A missing key is reported only after the whole object read well.
  auto m = read_json<Body>(R"({"open_ports": [70000]})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().path, "open_ports[0]");
}

TEST(CodecJsonData, AcceptedFormsAndDefaults) {
  // Unknown keys are skipped whatever they contain, and even a repeated unknown key is no error,
  // unlike a repeated field.
  auto r = read_json<Body>(R"({"name": "a", "unknown": {"deep": [1, {"x": null}]}, "unknown": 2,
      "memory": "4g", "backend_type": {"docker": null}, "start_command": null, "cpu_quota": [25000, 100000],
      "mounts": [{"hostPath": "/h", "sandboxPath": "/w"}]})");
  ASSERT_TRUE(r) << r.error().detail();
  // The suffix g means 2^30, so "4g" is 4294967296 bytes. The shift needs the 64-bit literal,
  // because the result does not fit 32 bits.
  EXPECT_EQ(r->memory, 4ull << 30);
  EXPECT_EQ(r->backend_type, driver::BackendType::Docker);
  EXPECT_FALSE(r->start_command);
  EXPECT_EQ(r->cpu_quota, (std::pair<std::uint64_t, std::uint64_t>(25000, 100000)));
  ASSERT_EQ(r->mounts.size(), 1u);
  // Both paths were given by their camel-case aliases, and the absent read_only falls back to
  // false.
  EXPECT_EQ(r->mounts[0], (models::MountConfig{"/h", "/w", false}));
  EXPECT_TRUE(r->open_ports.empty());
}

TEST(CodecPositional, ArrayFormReadsInDeclarationOrder) {
  // Trailing elements may be left out as long as the fields they stand for can be absent; here
  // only the name is given.
  auto one = read_json<Body>(R"(["a"])");
  ASSERT_TRUE(one) << one.error().detail();
  EXPECT_EQ(one->name, "a");
  EXPECT_FALSE(one->memory);

  // Positions follow body_spec(): name, open_ports, mounts, memory, backend_type. The empty list
  // holds the place of mounts so that 1024 lands on memory.
  auto some = read_json<Body>(R"(["a", [80], [], 1024, "kvm"])");
  ASSERT_TRUE(some) << some.error().detail();
  EXPECT_EQ(some->open_ports, std::vector<std::uint16_t>{80});
  EXPECT_EQ(some->memory, 1024u);
  EXPECT_EQ(some->backend_type, driver::BackendType::Kvm);

  struct Case {
    std::string_view text;
    std::string_view detail;
  };
  // Zero elements fail because name is required, and nine fail because the record has eight
  // fields. Inside the array form the path shows the index, [1], and not the field name
  // open_ports.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Body with 8 elements at line 1 column 2"},
      {R"(["a",[],[],null,null,null,null,{},9])", "invalid length 9, expected struct Body with 8 elements at line 1 column 36"},
      {R"(["a", null])", "[1]: invalid type: null, expected a sequence at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_of(read_json<Body>(c.text)), c.detail) << c.text;
  // Records that do not ask for it refuse the array form.
  auto mount = read_json<models::MountConfig>(R"(["/h", "/w"])");
  ASSERT_FALSE(mount);
  EXPECT_EQ(mount.error().message, "invalid type: sequence, expected struct MountConfig");
}

TEST(CodecJsonValue, SameRulesWithoutPositionsAndLastKeyKept) {
  // A parsed value already kept the last of repeated keys.
  auto parsed = nlohmann::json::parse(R"({"name": "first", "name": "second"})");
  auto r = read_json_value<Body>(parsed);
  ASSERT_TRUE(r);
  // Text with the same repeated key is refused by read_json, but the parsed value holds a single
  // name by the time this reader sees it.
  EXPECT_EQ(r->name, "second");

  auto bad = read_json_value<Body>(nlohmann::json::parse(R"({"name": "a", "open_ports": [1, 70000]})"));
  ASSERT_FALSE(bad);
  // The wording equals that of the text reader without the "at line" part, since a parsed value no
  // longer knows where it stood.
  EXPECT_EQ(bad.error().detail(), "open_ports[1]: invalid value: integer `70000`, expected u16");
  EXPECT_FALSE(bad.error().position);

  // An alias beside its key is still one field given twice.
  auto dup = read_json_value<models::MountConfig>(
      nlohmann::json{{"host_path", "/a"}, {"hostPath", "/b"}, {"sandbox_path", "/w"}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `host_path`");

  // A brace list of pairs that each start with a string becomes a JSON object, not an array of
  // arrays.
  auto mem = read_json_value<Body>(nlohmann::json{{"name", "a"}, {"memory", "512m"}});
  ASSERT_TRUE(mem);
  // The suffix m means 2^20, so "512m" is 536870912 bytes.
  EXPECT_EQ(mem->memory, 512ull << 20);
}

TEST(CodecYaml, NullEmptyAndQuotedAreTold) {
  // Quoting keeps "null" a string. The keys with nothing after them give an empty list and an
  // empty map, although neither field is optional.
  auto r = read_yaml<Body>("name: a\nstart_command: \"null\"\nopen_ports:\nenv_vars:\nmemory: ~\n");
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(r->start_command, "null");
  EXPECT_TRUE(r->open_ports.empty());
  EXPECT_FALSE(r->memory);

  // The last entry leaves nothing after the colon; for an optional field that means the same as a
  // written null.
  for (std::string_view plain_null : {"~", "null", "Null", "NULL", ""}) {
    auto n = read_yaml<Body>("name: a\nstart_command: " + std::string(plain_null) + "\n");
    ASSERT_TRUE(n) << plain_null;
    EXPECT_FALSE(n->start_command) << plain_null;
  }

  // A written-out null is told from an empty value by its text, wherever it stands.
  struct NullList {
    std::string_view text;
    std::string_view detail;
  };
  // A list field takes an empty value as an empty list but refuses a written null. The accented
  // text and the byte order mark put more bytes than characters before the value, so a lookup that
  // mixed up the two would misjudge it. In the last row the value is empty and null is merely the
  // next key, which is unknown and skipped.
  const NullList null_lists[] = {
      {"name: a\nopen_ports: null\n", "open_ports: invalid type: null, expected a sequence at line 2 column 13"},
      {"name: é日本\nopen_ports: ~ # none\n", "open_ports: invalid type: null, expected a sequence at line 2 column 13"},
      {"\xEF\xBB\xBFname: a\nopen_ports:\n  NULL\n", "open_ports: invalid type: null, expected a sequence at line 3 column 3"},
      {"{name: a, open_ports: Null}", "open_ports: invalid type: null, expected a sequence at line 1 column 23"},
      {"name: a\nopen_ports:\nnull: 1\n", "<ok>"},  // the next key is named null
  };
  for (const auto& c : null_lists) EXPECT_EQ(detail_of(read_yaml<Body>(c.text)), c.detail) << c.text;

  // The scalar's text and style stay available to readers that need them.
  auto node = parse_yaml_text("a:\nb: ~\nc: 'null'\nd: 5\n");
  ASSERT_TRUE(node);
  ASSERT_EQ(node->members.size(), 4u);
  // Style separates an empty value from a written ~, a difference the null lists above depend on.
  EXPECT_EQ(node->members[0].value.style, ScalarStyle::Empty);
  EXPECT_EQ(node->members[1].value.style, ScalarStyle::Plain);
  EXPECT_TRUE(node->members[1].value.is_null());
  EXPECT_EQ(node->members[2].value.style, ScalarStyle::Quoted);
  EXPECT_EQ(node->members[2].value.kind, Node::Kind::String);
  EXPECT_EQ(node->members[3].value.kind, Node::Kind::Integer);
  // The source text is kept beside the integer kind, so a reader that wants a string can still
  // have the digits as written.
  EXPECT_EQ(node->members[3].value.text, "5");
}

TEST(CodecYaml, RefusalsMatchTheJsonReader) {
  struct Case {
    std::string_view text;
    std::string_view detail;
  };
  // Unlike the JSON reader, positions here point at the start of a token: 70000 is reported at
  // column 18, where its first digit stands. Empty text reads as a record with no keys, so it
  // fails on the missing name and not on syntax. Quotes make '80' a string, which is no port, and
  // variant names are case-sensitive, so Docker is unknown.
  const Case cases[] = {
      {"", "missing field `name` at line 1 column 1"},
      {"name: a\nname: b\n", "duplicate field `name` at line 2 column 1"},
      {"name: a\nopen_ports: [80, 70000]\n", "open_ports[1]: invalid value: integer `70000`, expected u16 at line 2 column 18"},
      {"name: a\nopen_ports: ['80']\n", "open_ports[0]: invalid type: string \"80\", expected u16 at line 2 column 14"},
      {"name: a\nbackend_type: Docker\n", "backend_type: unknown variant `Docker`, expected one of `msb`, `wasix`, "
       "`wasip2`, `docker`, `apple-container`, `apple-vf`, `apple_container`, `apple_vf`, `applevf`, `apple_virt`, "
       "`sandboxexec`, `libvirt`, `firecracker`, `firecracker-containerd`, `firecracker_containerd`, `kvm` at line 2 column 15"},
      {"name: a\nmounts:\n  - hostPath: /h\n", "mounts[0]: missing field `sandbox_path` at line 3 column 5"},
      {"name: a\ncpu_quota: [1, 2, 3]\n", "cpu_quota: invalid length 3, expected a tuple of size 2 at line 2 column 12"},
      {"name: [a\n", "end of sequence flow not found at line 2 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_of(read_yaml<Body>(c.text)), c.detail) << c.text;
  // MountConfig has no array form, so a YAML sequence is refused here just as the JSON array is.
  auto seq = read_yaml<models::MountConfig>("- 1\n- 2\n");
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().detail(), "invalid type: sequence, expected struct MountConfig at line 1 column 1");

  auto ok = read_yaml<Body>("name: 123\nbackend_type: sandboxexec\nmounts:\n- {hostPath: /h, sandbox_path: /w}\n");
  ASSERT_TRUE(ok) << ok.error().detail();
  // An unquoted number is accepted for a string field in YAML, whereas the JSON reader refuses
  // {"name": 5}.
  EXPECT_EQ(ok->name, "123");
  EXPECT_EQ(ok->backend_type, driver::BackendType::SandboxExec);
  EXPECT_EQ(ok->mounts.at(0).host_path, "/h");
}

TEST(CodecYaml, LoadedNodesAndAliases) {
  // The node was loaded before the codec saw it, and its quoted null must still come through as a
  // string.
  auto loaded = read_yaml_node<Body>(YAML::Load("name: a\nstart_command: 'null'\nopen_ports: [1, 2]\n"));
  ASSERT_TRUE(loaded) << loaded.error().detail();
  EXPECT_EQ(loaded->start_command, "null");
  EXPECT_EQ(loaded->open_ports, (std::vector<std::uint16_t>{1, 2}));

  // An alias stands for the anchored value and is read by the rules of the field it appears in,
  // here an optional string.
  auto aliased = read_yaml<Body>("name: &n a\nstart_command: *n\n");
  ASSERT_TRUE(aliased);
  EXPECT_EQ(aliased->start_command, "a");

  // Aliases of aliases must not multiply memory without bound.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Line a holds ten scalars and each later line names the one before it ten times, so b stands
  // for 100 and k, the eleventh, for 10^11, all from a few hundred bytes of text.
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c, c,
                        fmt::arg("p", static_cast<char>(c - 1)));
  }
  auto refused = read_yaml<Body>(bomb);
  ASSERT_FALSE(refused);
  // Body has no fields a to k, so the limit applies even to content that would only be skipped.
  EXPECT_EQ(refused.error().message, "repetition limit exceeded");
}

}  // namespace
}  // namespace kel_ctrl::codec
