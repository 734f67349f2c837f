// The create bodies: defaults, refusals, the positional form and the queue writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/writer.hpp"
#include "models/create_requests.hpp"

namespace kel_ctrl::models {
namespace {

template <class T>
std::string outcome(std::string_view json) {
  auto r = codec::read_json<T>(json);
  return r ? std::string("<ok>") : r.error().detail();
}

TEST(CreateSandboxRequestBody, OnlyNameTakesEveryDefault) {
  for (std::string_view json : {R"({"name": "a"})", R"(["a"])"}) {
    auto r = codec::read_json<CreateSandboxRequest>(json);
    ASSERT_TRUE(r) << json << ": " << r.error().detail();
    CreateSandboxRequest want;
    want.name = "a";
    EXPECT_EQ(*r, want) << json;
    EXPECT_EQ(r->image, "rerovozazuzi/python");
    EXPECT_EQ(r->ttl_seconds, 3600u);
    EXPECT_EQ(r->get_sandbox_type(), SandboxType::Python);
    EXPECT_FALSE(r->sandbox_type);  // inferring changes nothing
    EXPECT_EQ(codec::to_json_text(*r),
              R"({"name":"a","sandbox_type":null,"image":"rerovozazuzi/python","cpus":null,"memory":null,)"
              R"("mounts":[],"ttl_seconds":3600,"slug":null,"start_command":null,"backend_type":null,)"
              R"("open_ports":[],"port_mappings":[],"disk_size_gb":null,"working_directory":null,)"
              R"("env_vars":null,"setup_hooks":null,"size_class":null,"s3_image_key":null,)"
              R"("needs_network":false,"project_snapshot":null})");
  }
}

TEST(CreateFromArchiveRequestBody, DefaultsAndWrittenForm) {
  auto r = codec::read_json<CreateFromArchiveRequest>(R"({"name": "a", "image": "i", "ttl_seconds": null})");
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(r->sandbox_path, "/workspace");
  EXPECT_FALSE(r->ttl_seconds);
  EXPECT_EQ(codec::to_json_text(*r),
            R"({"name":"a","s3_archive_key":null,"image":"i","s3_image_key":null,"s3_image_format":null,)"
            R"("backend_type":null,"start_command":null,"sandbox_path":"/workspace","mounts":[],)"
            R"("ttl_seconds":null,"open_ports":[],"port_mappings":[],"working_directory":null,)"
            R"("env_vars":null,"setup_hooks":null,"size_class":null,"cpus":null,"memory":null})");
  auto positional = codec::read_json<CreateFromArchiveRequest>(R"(["a", null, "i"])");
  ASSERT_TRUE(positional) << positional.error().detail();
  EXPECT_EQ(*positional, *r);
}

TEST(CreateRequestBodies, AcceptedForms) {
  struct Case {
    std::string_view json;
    void (*check)(const CreateSandboxRequest&);
  };
  const Case cases[] = {
      // Keys are exact: other spellings are unknown keys and skipped, whatever their value.
      {R"({"name": "a", "Name": "b", "sandboxType": "node", "x": {"y": [1, {"z": null}]}, "x": 2})",
       [](const CreateSandboxRequest& r) {
         EXPECT_EQ(r.name, "a");
         EXPECT_FALSE(r.sandbox_type);
       }},
      {R"({"name": "a", "cpus": null, "memory": "4g"})",
       [](const CreateSandboxRequest& r) {
         EXPECT_FALSE(r.cpus);
         EXPECT_EQ(r.memory, 4ull << 30);
       }},
      {R"({"name": "a", "memory": 1024, "cpus": 4294967295})",
       [](const CreateSandboxRequest& r) {
         EXPECT_EQ(r.memory, 1024u);
         EXPECT_EQ(r.cpus, 4294967295u);
       }},
      {R"({"name": "a", "sandbox_type": "shell", "backend_type": "sandboxexec", "size_class": "large"})",
       [](const CreateSandboxRequest& r) {
         EXPECT_EQ(r.get_sandbox_type(), SandboxType::Shell);  // an explicit type wins over the image
         EXPECT_EQ(r.backend_type, driver::BackendType::SandboxExec);
         EXPECT_EQ(r.size_class, SizeClass::Large);
       }},
      {R"({"name": "a", "mounts": [{"hostPath": "/h", "sandboxPath": "/w"}], "env_vars": {"_A1": "x"}})",
       [](const CreateSandboxRequest& r) {
         ASSERT_EQ(r.mounts.size(), 1u);
         EXPECT_EQ(r.mounts[0].host_path, "/h");
         EXPECT_EQ(r.env_vars, (EnvMap{{"_A1", "x"}}));
       }},
  };
  for (const auto& c : cases) {
    auto r = codec::read_json<CreateSandboxRequest>(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().detail();
    c.check(*r);
  }
  auto archive = codec::read_json<CreateFromArchiveRequest>(R"({"name": "a", "image": "i", "memory": 1024})");
  ASSERT_TRUE(archive) << archive.error().detail();
  EXPECT_EQ(archive->memory, 1024u);
}

TEST(CreateRequestBodies, Refusals) {
  struct Case {
    std::string_view json;
    std::string_view sandbox;  // refusal of CreateSandboxRequest ("<ok>" when it reads)
    std::string_view archive;  // refusal of CreateFromArchiveRequest
  };
  const Case cases[] = {
      {R"({})", "missing field `name` at line 1 column 2", "missing field `name` at line 1 column 2"},
      {R"({"Name": "a"})", "missing field `name` at line 1 column 13", "missing field `name` at line 1 column 13"},
      {R"({"name": "a"})", "<ok>", "missing field `image` at line 1 column 13"},
      {R"({"name": "a", "image": "i", "name": "b"})", "duplicate field `name` at line 1 column 34",
       "duplicate field `name` at line 1 column 34"},
      {R"({"name": "a", "image": "i", "ttl_seconds": null})",
       "ttl_seconds: invalid type: null, expected u64 at line 1 column 47", "<ok>"},
      {R"({"name": "a", "image": null})", "image: invalid type: null, expected a string at line 1 column 27",
       "image: invalid type: null, expected a string at line 1 column 27"},
      {R"({"name": "a", "image": "i", "mounts": null})",
       "mounts: invalid type: null, expected a sequence at line 1 column 42",
       "mounts: invalid type: null, expected a sequence at line 1 column 42"},
      {R"({"name": "a", "image": "i", "memory": "4g"})", "<ok>",
       "memory: invalid type: string \"4g\", expected u64 at line 1 column 42"},
      {R"({"name": "a", "image": "i", "memory": "lots"})",
       "memory: invalid memory format (use e.g. 4g, 512m, or bytes) at line 1 column 44",
       "memory: invalid type: string \"lots\", expected u64 at line 1 column 44"},
      {R"({"name": "a", "image": "i", "open_ports": [80, 70000]})",
       "open_ports[1]: invalid value: integer `70000`, expected u16 at line 1 column 52",
       "open_ports[1]: invalid value: integer `70000`, expected u16 at line 1 column 52"},
      {R"({"name": "a", "image": "i", "cpus": -1})",
       "cpus: invalid value: integer `-1`, expected u32 at line 1 column 38",
       "cpus: invalid value: integer `-1`, expected u32 at line 1 column 38"},
      {R"({"name": "a", "image": "i", "cpus": 1.5})",
       "cpus: invalid type: floating point `1.5`, expected u32 at line 1 column 39",
       "cpus: invalid type: floating point `1.5`, expected u32 at line 1 column 39"},
      {R"({"name": "a", "image": "i", "backend_type": "vmware"})",
       "backend_type: unknown variant `vmware`, expected one of ",
       "backend_type: unknown variant `vmware`, expected one of "},
      {R"([])", "invalid length 0, expected struct CreateSandboxRequest with 20 elements at line 1 column 2",
       "invalid length 0, expected struct CreateFromArchiveRequest with 18 elements at line 1 column 2"},
      {R"(["a", null])", "<ok>", "invalid length 2, expected struct CreateFromArchiveRequest with 18 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct CreateSandboxRequest at line 1 column 3",
       "invalid type: string \"a\", expected struct CreateFromArchiveRequest at line 1 column 3"},
  };
  // A refusal is compared up to where the rest is a long list of names.
  auto matches = [](const std::string& got, std::string_view want) {
    return want == "<ok>" ? got == want : got.starts_with(want);
  };
  for (const auto& c : cases) {
    EXPECT_PRED2(matches, outcome<CreateSandboxRequest>(c.json), c.sandbox) << c.json;
    EXPECT_PRED2(matches, outcome<CreateFromArchiveRequest>(c.json), c.archive) << c.json;
  }
  std::string items = R"(["a")";
  for (int i = 0; i < 20; ++i) items += ", null";
  items += "]";
  EXPECT_PRED2(matches, outcome<CreateSandboxRequest>(items), "invalid length 21, expected struct CreateSandboxRequest with 20 elements");
}

TEST(CreateRequestBodies, EnvironmentNamesMustBeShellIdentifiers) {
  for (std::string_view name : {"1A", "A-B", "A B", "", "A;rm", "É"}) {
    const std::string body = fmt::format(R"({{"name": "a", "image": "i", "env_vars": {{"OK": "1", "{}": "x"}}}})", name);
    auto s = codec::read_json<CreateSandboxRequest>(body);
    ASSERT_FALSE(s) << body;
    EXPECT_EQ(s.error().kind, codec::DecodeError::Kind::Invalid) << body;
    EXPECT_EQ(s.error().message, invalid_env_name_message(name));
    auto a = codec::read_json<CreateFromArchiveRequest>(body);
    ASSERT_FALSE(a) << body;
    EXPECT_EQ(a.error().kind, codec::DecodeError::Kind::Invalid) << body;
  }
}

TEST(CreateRequestBodies, QueueRoundTripAndParsedValues) {
  CreateSandboxRequest full;
  full.name = "n";
  full.sandbox_type = SandboxType::Node;
  full.image = "team/img";
  full.cpus = 2;
  full.memory = 512ull << 20;
  full.mounts = {{"/h", "/w", true}};
  full.ttl_seconds = 0;
  full.slug = "s";
  full.start_command = "run";
  full.backend_type = driver::BackendType::SandboxExec;
  full.open_ports = {80, 65535};
  full.port_mappings = {{8080, 80}};
  full.disk_size_gb = 10;
  full.working_directory = "/w";
  full.env_vars = EnvMap{{"B", "2"}, {"A", "it's"}};
  full.setup_hooks = std::vector<std::string>{"a", "b"};
  full.size_class = SizeClass::Micro;
  full.s3_image_key = "k";
  full.needs_network = true;
  full.project_snapshot = "p";
  const std::string text = codec::to_json_text(full);
  auto back = codec::read_json<CreateSandboxRequest>(text);
  ASSERT_TRUE(back) << back.error().detail();
  EXPECT_EQ(*back, full);
  // The command worker reads the payload back from an already parsed envelope.
  auto parsed = codec::read_json_value<CreateSandboxRequest>(nlohmann::json::parse(text));
  ASSERT_TRUE(parsed) << parsed.error().detail();
  EXPECT_EQ(*parsed, full);
  EXPECT_EQ(nlohmann::json::parse(text)["memory"], 512ull << 20);

  CreateFromArchiveRequest archive;
  archive.name = "n";
  archive.s3_archive_key = "a.tar.gz";
  archive.image = "i";
  archive.s3_image_format = "img";
  archive.ttl_seconds = 7;
  archive.env_vars = EnvMap{{"X", "y"}};
  archive.cpus = 1;
  archive.memory = 3;
  auto archive_back = codec::read_json<CreateFromArchiveRequest>(codec::to_json_text(archive));
  ASSERT_TRUE(archive_back) << archive_back.error().detail();
  EXPECT_EQ(*archive_back, archive);

  // A parsed value holds each key once: the last of repeated keys is the one read.
  auto last = codec::read_json_value<CreateSandboxRequest>(nlohmann::json::parse(R"({"name": "a", "name": "b"})"));
  ASSERT_TRUE(last) << last.error().detail();
  EXPECT_EQ(last->name, "b");
}

TEST(CreateSandboxRequestType, InferredFromTheImage) {
  struct Case {
    std::string_view image;
    SandboxType want;
  };
  const Case cases[] = {
      {"RerovOzazuzi/Node:20", SandboxType::Node},
      {"rerovozazuzi/nodejs", SandboxType::Node},
      {"team/rerovozazuzi/python", SandboxType::Python},
      {"team/rerovozazuzi/python:3.11", SandboxType::Python},
      {"registry:5000/rerovozazuzi/node", SandboxType::Node},
      {"rerovozazuzi/python/extra", SandboxType::Shell},
      {"rerovozazuzi/python", SandboxType::Python},
      {"python:3.12", SandboxType::Shell},
      {"microsandbox", SandboxType::Shell},
      {"", SandboxType::Shell},
      {"/", SandboxType::Shell},
      {"RÉROVOZAZUZI/node", SandboxType::Shell},
  };
  for (const auto& c : cases) EXPECT_EQ(CreateSandboxRequest::infer_type_from_image(c.image), c.want) << c.image;
}

}  // namespace
}  // namespace kel_ctrl::models
