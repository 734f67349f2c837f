// Shared enums, small records and helpers: the forms they are read and written in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/writer.hpp"
#include "models/enums.hpp"
#include "models/helpers.hpp"
#include "models/records.hpp"

namespace kel_ctrl::models {
namespace {

template <class T>
std::string refusal(std::string_view json) {
  auto r = codec::read_json<T>(json);
  return r ? std::string("<ok>") : r.error().detail();
}

TEST(SandboxTypeForms, AliasesCaseAndTaggedForm) {
  struct Case {
    std::string_view json;
    std::optional<SandboxType> want;
  };
  const Case cases[] = {
      {R"("shell")", SandboxType::Shell},     {R"("python")", SandboxType::Python},
      {R"("node")", SandboxType::Node},       {R"("js")", SandboxType::Node},
      {R"("javascript")", SandboxType::Node}, {R"("nodejs")", SandboxType::Node},
      {R"({"node": null})", SandboxType::Node},
      {R"("Node")", std::nullopt},            {R"("NODE")", std::nullopt},
      {R"({"node": 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = codec::read_json<SandboxType>(c.json);
    EXPECT_EQ(r.has_value(), c.want.has_value()) << c.json;
    if (r && c.want) {
      EXPECT_EQ(*r, *c.want) << c.json;
    }
  }
  EXPECT_EQ(refusal<SandboxType>(R"("Node")"),
            "unknown variant `Node`, expected one of `shell`, `python`, `javascript`, `js`, `node`, `nodejs` at line 1 "
            "column 6");
  EXPECT_EQ(codec::to_json_text(*codec::read_json<SandboxType>(R"("js")")), R"("node")");
  EXPECT_EQ(debug_name(SandboxType::Python), "Python");
  EXPECT_EQ(fmt::format("{}", SizeClass::Medium), "medium");
  EXPECT_EQ(refusal<SizeClass>(R"("huge")"),
            "unknown variant `huge`, expected one of `micro`, `mini`, `small`, `medium`, `large` at line 1 column 6");
  EXPECT_EQ(codec::to_json_text(std::vector{LogLevel::Warning, LogLevel::Debug}), R"(["warning","debug"])");
  EXPECT_EQ(codec::to_json_text(LogSource::Stderr), R"("stderr")");
}

TEST(MountConfigForms, AliasesDefaultsAndRefusals) {
  auto camel = codec::read_json<MountConfig>(R"({"hostPath": "/h", "sandboxPath": "/w"})");
  ASSERT_TRUE(camel);
  EXPECT_FALSE(camel->read_only);
  EXPECT_EQ(codec::to_json_text(*camel), R"({"host_path":"/h","sandbox_path":"/w","read_only":false})");
  auto ro = codec::read_json<MountConfig>(R"({"host_path": "/h", "sandbox_path": "/w", "readOnly": true})");
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->read_only);

  EXPECT_EQ(refusal<MountConfig>(R"({"host_path": "/a", "hostPath": "/b", "sandbox_path": "/w"})"),
            "duplicate field `host_path` at line 1 column 30");
  EXPECT_EQ(refusal<MountConfig>(R"({"read_only": true})"), "missing field `host_path` at line 1 column 19");
  EXPECT_EQ(refusal<MountConfig>(R"({"host_path": "/a", "sandbox_path": "/w", "read_only": null})"),
            "read_only: invalid type: null, expected a boolean at line 1 column 59");
  // Keys match exactly.
  EXPECT_EQ(refusal<MountConfig>(R"({"HostPath": "/a", "sandbox_path": "/w"})"),
            "missing field `host_path` at line 1 column 40");
}

TEST(PortMappingForms, RangeAndOrder) {
  auto zero = codec::read_json<PortMapping>(R"({"host": 0, "container": 80})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, (PortMapping{0, 80}));
  EXPECT_EQ(codec::to_json_text(PortMapping{8080, 80}), R"({"host":8080,"container":80})");
  EXPECT_EQ(refusal<PortMapping>(R"({"host": 70000, "container": 80})"),
            "host: invalid value: integer `70000`, expected u16 at line 1 column 14");
  EXPECT_EQ(refusal<PortMapping>(R"({"host": -1, "container": 80})"),
            "host: invalid value: integer `-1`, expected u16 at line 1 column 11");
  EXPECT_EQ(refusal<PortMapping>(R"({})"), "missing field `host` at line 1 column 2");
}

TEST(ExecuteCommandRequestForms, DefaultsNullsAndEnvironmentNames) {
  auto bare = codec::read_json<ExecuteCommandRequest>(R"({"command": "ls"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->args.empty());
  EXPECT_FALSE(bare->env);
  auto null_env = codec::read_json<ExecuteCommandRequest>(R"({"command": "ls", "env": null, "args": ["-l"]})");
  ASSERT_TRUE(null_env);
  EXPECT_FALSE(null_env->env);
  EXPECT_EQ(null_env->args, std::vector<std::string>{"-l"});
  auto env = codec::read_json_value<ExecuteCommandRequest>(
      nlohmann::json{{"command", "ls"}, {"env", {{"_A1", "x"}, {"b", ""}}}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->env, (EnvMap{{"_A1", "x"}, {"b", ""}}));

  EXPECT_EQ(refusal<ExecuteCommandRequest>(R"({"command": "ls", "args": null})"),
            "args: invalid type: null, expected a sequence at line 1 column 30");
  EXPECT_EQ(refusal<ExecuteCommandRequest>(R"({"command": "ls", "env": {"A": 1}})"),
            "env.A: invalid type: integer `1`, expected a string at line 1 column 32");

  // A name that is not a shell identifier could change what the guest command line does.
  for (std::string_view bad : {"A B", "1A", "A;rm -rf /", "", "A=B", "Ä"}) {
    auto r = codec::read_json_value<ExecuteCommandRequest>(nlohmann::json{{"command", "ls"}, {"env", {{bad, "x"}}}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, codec::DecodeError::Kind::Invalid) << bad;
    EXPECT_EQ(r.error().detail(), fmt::format("env: invalid environment variable name `{}`", bad));
    EXPECT_FALSE(validate_env_names(EnvMap{{std::string(bad), "x"}}));
  }
  auto text = codec::read_json<ExecuteCommandRequest>(R"({"command": "ls", "env": {"OK": "1", "NO PE": "2"}})");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().detail(), "env: invalid environment variable name `NO PE` at line 1 column 44");
}

TEST(ExecuteCommandResponseForms, KeyOrderAndNegativeExitCode) {
  ExecuteCommandResponse r{"out", "o", "e", -1};
  EXPECT_EQ(codec::to_json_text(r), R"({"output":"out","stdout":"o","stderr":"e","exit_code":-1})");
  EXPECT_EQ(codec::dump_compact(codec::to_sorted_json(r)),
            R"({"exit_code":-1,"output":"out","stderr":"e","stdout":"o"})");
  // Output that is not UTF-8 is written, not thrown.
  r.stdout = "\xff\xfe";
  EXPECT_EQ(codec::to_json_text(r), "{\"output\":\"out\",\"stdout\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"stderr\":\"e\",\"exit_code\":-1}");
}

struct MemoryBody {
  std::optional<std::uint64_t> memory;
};

TEST(DeserializeMemory, BytesTextsAndRefusals) {
  struct Case {
    std::string_view value;  // JSON text of the value; empty: key absent
    std::optional<std::uint64_t> want;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"1048576", 1048576, ""},
      {"null", std::nullopt, ""},
      {"", std::nullopt, ""},
      {R"("4g")", 4ull << 30, ""},
      {R"("1048576")", 1048576, ""},  // a string of digits goes through the text reader
      {R"("")", std::nullopt, kInvalidMemoryFormat},
      {R"("4 gigs")", std::nullopt, kInvalidMemoryFormat},
      {"-1", std::nullopt, "data did not match any variant of untagged enum MemoryInput"},
      {"1.5", std::nullopt, "data did not match any variant of untagged enum MemoryInput"},
      {"4e9", std::nullopt, "data did not match any variant of untagged enum MemoryInput"},
      {"18446744073709551616", std::nullopt, "data did not match any variant of untagged enum MemoryInput"},
      {"true", std::nullopt, "data did not match any variant of untagged enum MemoryInput"},
      {"[1]", std::nullopt, "data did not match any variant of untagged enum MemoryInput"},
  };
  for (const auto& c : cases) {
    // The same value as JSON text and as an already parsed value reads alike.
    std::optional<codec::Node> text_node, value_node;
    if (!c.value.empty()) {
      text_node = *codec::parse_json_text(c.value);
      value_node = *codec::from_json_value(nlohmann::json::parse(c.value));
    }
    for (const auto* node : {text_node ? &*text_node : nullptr, value_node ? &*value_node : nullptr}) {
      codec::Context ctx;
      auto r = deserialize_memory(node, ctx);
      if (c.refusal.empty()) {
        ASSERT_TRUE(r) << c.value << ": " << r.error().detail();
        EXPECT_EQ(*r, c.want) << c.value;
      } else {
        ASSERT_FALSE(r) << c.value;
        EXPECT_EQ(r.error().message, c.refusal) << c.value;
      }
    }
  }
}

TEST(Slugify, NamesToSlugs) {
  struct Case {
    std::string_view name, slug;
  };
  const Case cases[] = {
      {"My App_v2!", "my-app_v2"},
      {"--Hello--World--", "hello-world"},
      {"a - b", "a-b"},
      {"", "sandbox"},
      {"!!!", "sandbox"},
      {"Café Ünïcode", "café-ünïcode"},
      {"STRASSE Straße", "strasse-straße"},
      {"日本語 アプリ", "日本語-アプリ"},
      {"x² ½ Ⅻ", "x²-½-ⅻ"},                 // No and Nl numbers stay; Ⅻ lower-cases
      {"ΟΔΟΣ ΣΑ", "οδος-σα"},               // a final capital sigma takes the final form
      {"İstanbul", "i-stanbul"},            // İ lower-cases to i and a combining dot, which is no letter
      {"🚀 Launch\tPad\n", "launch-pad"},
      {"___", "___"},
      {"a\xff" "b", "a-b"},                 // a malformed byte is no letter
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.name), c.slug) << c.name;
}

TEST(BuildEnvPrefix, SortedQuotedWords) {
  EXPECT_EQ(build_env_prefix(EnvMap{}), "");
  EXPECT_EQ(build_env_prefix(EnvMap{{"B", "x'y"}, {"A", "1"}}), "env A='1' B='x'\\''y'");
  EXPECT_EQ(build_env_prefix(EnvMap{{"E", ""}}), "env E=''");
  // Bytes order: upper case, then `_`, then lower case.
  std::unordered_map<std::string, std::string> unordered{{"a", "1"}, {"_", "2"}, {"Z", "3"}};
  EXPECT_EQ(build_env_prefix(unordered), "env Z='3' _='2' a='1'");
}

TEST(MergePortSpecs, ExplicitFirstThenUnmappedOpenPorts) {
  EXPECT_EQ(merge_port_specs({{8080, 80}}, {80, 3000, 3000}), (std::vector<PortMapping>{{8080, 80}, {0, 3000}}));
  EXPECT_EQ(merge_port_specs({{1, 5}, {1, 5}}, {}), (std::vector<PortMapping>{{1, 5}, {1, 5}}));
  EXPECT_TRUE(merge_port_specs({}, {}).empty());
}

}  // namespace
}  // namespace kel_ctrl::models
