// PATCH /sandboxes/:id through the whole API stack in-process, over a manager with the counting
// back end: both records change, refusals answer before anything changes, ports are proxied once.
#include <array>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/app.hpp"
#include "sandbox/manager_fixture.hpp"
#include "sandbox/update_settings.hpp"
#include "support/api_fixtures.hpp"

namespace kel_ctrl::test {
namespace {

constexpr const char* kId = "sb-5e77a1b0";

class SettingsUpdate : public ManagerTest {
 protected:
  std::shared_ptr<const api::App> app;

  void SetUp() override {
    ManagerTest::SetUp();
    api::ApiState state;
    state.manager = *manager;
    app = api::create_app(state);
    stored(kId, "app");
    ASSERT_TRUE(run(manager->get_sandbox(kId)));  // live, with its in-memory record
  }

  HttpResponse patch(std::string id, std::string body, std::string type = "application/json") {
    auto req = api::Request::make("PATCH", "/sandboxes/" + id, {{"Host", "127.0.0.1"}, {"Content-Type", type}},
                                  std::move(body));
    // On the fixture's io_context: the port forwards a request opens keep running there.
    return run([](std::shared_ptr<const api::App> a, api::Request r) -> boost::asio::awaitable<HttpResponse> {
      co_return co_await a->handle(r);
    }(app, std::move(req)));
  }
  models::PersistedSandbox on_disk(const std::string& id = kId) {
    auto p = state().persistence.load_sandbox_metadata(id);
    EXPECT_TRUE(p) << p.error().message();
    return p.value_or(models::PersistedSandbox{});
  }
};

TEST_F(SettingsUpdate, ChangesMemoryAndDiskAndAnswersTheSortedView) {
  auto r = patch(kId, R"({"name":"My App 2","ttl_seconds":0,"start_command":"run","working_directory":"/w",
                         "env_vars":{"A":"1"},"setup_hooks":["h1"],"open_ports":[],"unknown":5,"slug":null})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(r.body, body.dump()) << "keys in byte order";
  EXPECT_EQ(body["name"], "My App 2");
  EXPECT_EQ(body["start_command"], "run");
  EXPECT_FALSE(body.contains("proxies"));

  auto meta = run(manager->record(kId));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->slug, "my-app-2");
  EXPECT_EQ(meta->ttl.count(), 0u);
  EXPECT_EQ(meta->expires_at, meta->created_instant + models::kNoExpiryTtl);
  EXPECT_EQ(meta->env_vars, (models::EnvMap{{"A", "1"}}));

  auto p = on_disk();
  EXPECT_EQ(p.name, "My App 2");
  EXPECT_EQ(p.slug, "my-app-2");
  EXPECT_EQ(p.ttl_seconds, 0u);
  EXPECT_EQ(p.start_command, "run");
  EXPECT_EQ(p.working_directory, "/w");
  EXPECT_EQ(p.setup_hooks, std::vector<std::string>{"h1"});
  EXPECT_TRUE(p.open_ports.empty());

  // A slug given with the name is kept as given; an empty body changes nothing.
  ASSERT_EQ(patch(kId, R"({"name":"Other","slug":"my_slug-2"})").status, 200u);
  ASSERT_EQ(patch(kId, "{}").status, 200u);
  EXPECT_EQ(on_disk().slug, "my_slug-2");
  EXPECT_EQ(run(manager->record(kId))->slug, "my_slug-2");
  EXPECT_EQ(on_disk().name, "Other");

  // The expiry counts from creation, so a TTL shorter than the sandbox's age is due at once.
  ASSERT_EQ(patch(kId, R"({"ttl_seconds":5})").status, 200u);
  auto short_lived = run(manager->record(kId));
  EXPECT_EQ(short_lived->expires_at, short_lived->created_instant + std::chrono::seconds(5));
}

TEST_F(SettingsUpdate, MissingStoredRecordIsRebuiltFromMemory) {
  auto yaml = dir.path() / "sandboxes" / kId / "sandbox.yaml";
  std::filesystem::remove(yaml);
  auto r = patch(kId, R"({"setup_hooks":["echo hi"]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto p = on_disk();
  EXPECT_EQ(p.id, kId);
  EXPECT_EQ(p.slug, "app");
  EXPECT_EQ(p.setup_hooks, std::vector<std::string>{"echo hi"});
}

TEST_F(SettingsUpdate, RefusalsChangeNothing) {
  stored("sb-0a0a0a0a", "taken");
  auto before = on_disk();
  struct Case {
    std::string id, body, type;
    unsigned status;
    std::string text;  // the start of the body's error text (or of the plain-text refusal)
  };
  for (const auto& c : std::array<Case, 8>{{
           {"sb-deadbeef", R"({"name":"x"})", "application/json", 404, "Sandbox not found: sb-deadbeef"},
           // Found by its slug, but records are kept under ids only.
           {"app", R"({"name":"x"})", "application/json", 404, "Sandbox not found: app"},
           {kId, R"({"name":"x"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
           {kId, "", "application/json", 400, "Failed to parse the request body as JSON: "},
           {kId, R"({"ttl_seconds":-1})", "application/json", 422,
            "Failed to deserialize the JSON body into the target type: ttl_seconds: "},
           {kId, R"({"open_ports":[1,70000]})", "application/json", 422,
            "Failed to deserialize the JSON body into the target type: open_ports[1]: "},
           {kId, R"({"slug":"Bad Slug"})", "application/json", 400, "Invalid slug: \"Bad Slug\""},
           {kId, R"({"slug":"taken","name":"renamed"})", "application/json", 400, "Invalid slug: \"taken\""},
       }}) {
    auto r = patch(c.id, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    std::string text = r.body;
    if (auto j = nlohmann::json::parse(r.body, nullptr, false); j.is_object() && j.contains("error"))
      text = j["error"].get<std::string>();
    EXPECT_TRUE(text.starts_with(c.text)) << c.body << " -> " << text;
  }
  EXPECT_EQ(on_disk(), before);
  EXPECT_EQ(run(manager->record(kId))->name, "App");
}

TEST_F(SettingsUpdate, OpenPortsAreAddedAndProxiedOnce) {
  auto first = patch(kId, R"({"open_ports":[9000,9000]})");
  ASSERT_EQ(first.status, 200u) << first.body;
  auto proxies = nlohmann::json::parse(first.body)["proxies"];
  ASSERT_EQ(proxies.size(), 1u) << first.body;
  EXPECT_EQ(proxies[0]["port"], 9000);
  EXPECT_EQ(proxies[0]["is_public"], true);
  EXPECT_EQ(proxies[0]["sandbox_id"], kId);
  const std::string subdomain = proxies[0]["subdomain"];
  EXPECT_EQ(proxies[0]["hostname"], subdomain + ".localhost");
  EXPECT_EQ(on_disk().open_ports, std::vector<std::uint16_t>{9000});
  EXPECT_EQ(run(manager->record(kId))->open_ports, std::vector<std::uint16_t>{9000});

  // Listed again: the existing entry is reported and no second one is made.
  auto again = patch(kId, R"({"open_ports":[9000]})");
  ASSERT_EQ(again.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(again.body)["proxies"][0]["subdomain"], subdomain);
  EXPECT_EQ(run(state().proxy_index.get_proxies_by_sandbox(kId)).size(), 1u);
  EXPECT_EQ(on_disk().open_ports, std::vector<std::uint16_t>{9000});
}

TEST_F(SettingsUpdate, FailedSaveIsAnError) {
  // A folder where sandbox.yaml belongs: the record cannot be read, so nothing is rebuilt from
  // memory over it and the answer is the persistence error.
  auto yaml = dir.path() / "sandboxes" / kId / "sandbox.yaml";
  std::filesystem::remove(yaml);
  std::filesystem::create_directories(yaml / "blocked");
  auto r = patch(kId, R"({"name":"Lost"})");
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_NE(r.body.find("Persistence error: Failed to read sandbox metadata"), std::string::npos) << r.body;
  EXPECT_TRUE(std::filesystem::is_directory(yaml / "blocked"));
}

TEST(SettingsUpdateLog, ShowsDebugFormsWithoutEnvironmentValues) {
  models::UpdateSandboxRequest req;
  req.name = "n";
  req.ttl_seconds = 5;
  req.start_command = "env TOKEN=abc run";
  req.open_ports = std::vector<std::uint16_t>{80, 81};
  req.env_vars = models::EnvMap{{"API_KEY", "s3cr3t"}, {"B", "x"}};
  auto line = sandbox::describe_update("sb-1", req);
  EXPECT_EQ(line,
            "Updating sandbox sb-1: name=Some(\"n\"), slug=None, ttl_seconds=Some(5), "
            "start_command=Some(\"env TOKEN=<redacted> run\"), working_directory=None, open_ports=Some([80, 81]), "
            "env_vars=Some([\"API_KEY\", \"B\"]), setup_hooks=None");
  EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace kel_ctrl::test
