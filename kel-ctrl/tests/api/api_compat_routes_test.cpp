// The deployed-sandbox dialect against the running API server, sandbox_exec back end.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "api/api_sandbox_fixture.hpp"
#include "utils/base64.hpp"
#include "api/sandbox_handlers.hpp"

namespace kel_ctrl::test {
namespace {

const std::vector<std::string> kCompatKeys = {
    "backend_type", "delete_protected", "env_vars",    "id",           "image",         "is_deployed",
    "name",         "region",           "sandbox_type", "setup_hooks", "start_command", "status",
    "status_changed_at", "ttl_seconds", "uptime_secs", "urls",         "working_directory"};


TEST_F(SandboxApiTest, DialectDeploysListsRunsStopsAndDeletes) {
  auto deployed = call("POST", "/sandbox-deploy", R"({"name":"Dep","driver":"sandboxexec","sandbox_type":"shell","setup_hooks":["true"]})");
  ASSERT_EQ(deployed.status, 201u) << deployed.body;
  EXPECT_EQ(written_keys(deployed.body), kCompatKeys);
  auto view = json_of(deployed);
  const std::string id = view["id"];
  EXPECT_EQ(view["backend_type"], "sandboxexec");
  EXPECT_EQ(view["status"], "running");
  EXPECT_EQ(view["delete_protected"], false);
  EXPECT_EQ(view["is_deployed"], false);
  EXPECT_EQ(view["setup_hooks"], nlohmann::json::array({"true"}));
  for (const char* k : {"region", "start_command", "working_directory"}) EXPECT_TRUE(view[k].is_null()) << k;
  EXPECT_TRUE(std::regex_match(view["status_changed_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << view["status_changed_at"];

  auto listed = call("GET", "/deployed-sandboxes");
  ASSERT_EQ(listed.status, 200u);
  ASSERT_EQ(json_of(listed).size(), 1u);
  EXPECT_EQ(json_of(listed)[0]["id"], id);
  auto got = call("GET", "/deployed-sandboxes/" + id);
  ASSERT_EQ(got.status, 200u);
  EXPECT_EQ(json_of(got)["status"], "running");

  auto ran = call("POST", "/sandbox/" + id + "/exec", R"({"command":"echo hi"})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  EXPECT_EQ(json_of(ran)["output"], "hi\n");

  auto stopped = call("POST", "/sandbox/" + id + "/stop");
  EXPECT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_EQ(stopped.body, R"({"status":"stopped"})");
  auto deleted = call("DELETE", "/deployed-sandboxes/" + id);
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
  EXPECT_EQ(call("GET", "/deployed-sandboxes").body, "[]");
  EXPECT_EQ(call("GET", "/deployed-sandboxes/" + id).status, 404u);
}

TEST_F(SandboxApiTest, DialectBodiesAndTheirRefusals) {
  // The main key wins over the dialect's name for it.
  auto both = call("POST", "/sandbox-deploy", R"({"name":"Both","driver":"docker","backend_type":"sandboxexec"})");
  ASSERT_EQ(both.status, 201u) << both.body;
  EXPECT_EQ(json_of(both)["backend_type"], "sandboxexec");
  const std::string id = json_of(both)["id"];

  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {"/sandbox-deploy", R"({"name":"x","driver":5})", 400, "Invalid request: invalid deploy request: invalid type: integer `5`"},
      {"/sandbox-deploy", R"([1])", 400, "Invalid request: invalid deploy request: "},
      {"/sandbox-deploy", R"({"driver":"sandboxexec"})", 400, "Invalid request: invalid deploy request: missing field `name`"},
      {"/sandbox/" + id + "/exec", R"({"args":[]})", 400, "Invalid request: invalid exec request: missing field `command`"},
      {"/sandbox/" + id + "/write-file", R"({"mount_path":"/workspace","content":""})", 400,
       "Invalid request: invalid write-file request: missing field `file_path`"},
      {"/sandbox/" + id + "/write-file", R"({"mount_path":"/workspace","file_path":"a"})", 400,
       "Invalid request: content field is required for JSON upload"},
      {"/sandbox/" + id + "/read-file", R"({"file_path":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `mount_path`"},
      {"/sandbox/%2E%2E/read-file", R"({"mount_path":"/workspace","file_path":"a"})", 404, "Sandbox not found: .."},
      {"/sandbox/sb-nope/stop", "", 404, "Sandbox not found: sb-nope"},
      {"/sandbox-deploy", "{", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = call("POST", c.path, c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(r.status, c.status) << r.body;
    const bool json = header_or_empty(r, "content-type") == "application/json";
    std::string text = json ? json_of(r)["error"].get<std::string>() : r.body;
    EXPECT_TRUE(text.starts_with(c.text)) << r.body;
  }
  // Only the valid deploy made a sandbox.
  EXPECT_EQ(json_of(call("GET", "/deployed-sandboxes")).size(), 1u);
}

TEST_F(SandboxApiTest, DialectFilesRoundTripThroughBase64) {
  const auto mount = dir.path() / "mount";
  const std::string id = create_with_workspace(mount);
  ASSERT_FALSE(id.empty());
  auto written = call("POST", "/sandbox/" + id + "/write-file",
                      R"({"mount_path":"/workspace","file_path":"a.bin","content":"AP8A"})");
  ASSERT_EQ(written.status, 201u) << written.body;
  EXPECT_EQ(written.body, R"({"status":"created"})");
  auto read = call("POST", "/sandbox/" + id + "/read-file", R"({"mount_path":"/workspace","file_path":"a.bin"})");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(read.body, R"({"content":"AP8A","file_path":"a.bin"})");

  // A file larger than an upload may be is refused, not read into memory (sparse: no disk used).
  { std::ofstream(mount / "big.img"); }
  std::filesystem::resize_file(mount / "big.img", (10u << 20) + 1);
  auto big = call("POST", "/sandbox/" + id + "/read-file", R"({"mount_path":"/workspace","file_path":"big.img"})");
  EXPECT_EQ(big.status, 413u) << big.body;
  EXPECT_EQ(json_of(big).value("error", ""), "File too large: 10485761 bytes") << big.body;
}

TEST(CompatView, StatusesAndAbsentValues) {
  models::SandboxInfo info;
  info.id = "sb-1";
  info.name = "n";
  info.image = "img";
  info.uptime = {42, 500};
  info.urls = std::vector<models::BoundUrl>{{"sub", "sub.localhost", "http://sub.localhost", 8080, true}};
  struct Case {
    models::SandboxStatus status;
    const char* shown;
  };
  for (auto [status, shown] : {Case{models::SandboxStatus::Ready, "running"}, Case{models::SandboxStatus::Running, "running"},
                               Case{models::SandboxStatus::Stopped, "stopped"}, Case{models::SandboxStatus::Paused, "paused"},
                               Case{models::SandboxStatus::Unknown, "unknown"}}) {
    info.status = status;
    EXPECT_EQ(api::compat_sandbox_json(info)["status"], shown);
  }
  auto v = api::compat_sandbox_json(info);
  EXPECT_EQ(v.size(), 17u);
  EXPECT_EQ(v["uptime_secs"], 42);
  for (const char* k : {"backend_type", "env_vars", "region", "setup_hooks", "start_command", "ttl_seconds",
                        "working_directory"})
    EXPECT_TRUE(v[k].is_null()) << k;
  EXPECT_EQ(v["is_deployed"], false);
  EXPECT_EQ(v["urls"].dump(),
            R"([{"hostname":"sub.localhost","is_public":true,"port":8080,"subdomain":"sub","url":"http://sub.localhost"}])");
}

TEST(Base64, StrictDecodingAndPaddedEncoding) {
  EXPECT_EQ(utils::base64_encode(""), "");
  EXPECT_EQ(utils::base64_encode(std::string_view("\x00\xff", 2)), "AP8=");
  EXPECT_EQ(utils::base64_encode(std::string("\x00\xff\x00", 3)), "AP8A");
  EXPECT_EQ(utils::base64_encode("hello"), "aGVsbG8=");
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  for (const auto& [in, out] : {Case{"", ""}, Case{"aGVsbG8=", "hello"}, Case{"aGk=", "hi"}, Case{"aGk", {}},
                                Case{"aGk==", {}}, Case{"aG k=", {}}, Case{"aGl=", {}}, Case{"a===", {}},
                                Case{"aGVs\nbG8=", {}}, Case{"=aGk", {}}, Case{"aGVsbG8=aGk=", {}}}) {
    auto got = utils::base64_decode(in);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, out) << in;
  }
  EXPECT_EQ(utils::base64_decode("aGk").error(), "Invalid padding");
}

}  // namespace
}  // namespace kel_ctrl::test
