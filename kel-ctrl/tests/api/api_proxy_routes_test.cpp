// The port-proxy, exposure and share-link routes over the API on a loopback port, against real
// sandbox_exec sandboxes: a web server inside one of them, reached through the forwards and links.
#include <ctime>
#include <fstream>
#include <set>
#include <thread>

#include "api/jwt_mint.hpp"
#include "api/proxy_routes_fixture.hpp"
#include "proxy/links.hpp"
#include "proxy/lookups.hpp"
#include "sandbox/networking/refresh.hpp"
#include "sandbox/networking_fakes.hpp"
#include "support/pyyaml.hpp"
#include "support/scripted_app.hpp"
#include "support/settled_file.hpp"

namespace kel_ctrl::test {
namespace {

constexpr const char* kWeb = "sb-7c1e0a01";

TEST_F(ProxyRoutes, EachWithdrawalStopsExactlyItsOwnForward) {
  // The same number serves as the web server's port in the sandbox and as the target port of the
  // proxies.
  auto app = proxy::allocate_host_port();
  ASSERT_TRUE(app);
  ASSERT_NO_FATAL_FAILURE(make_sandbox(kWeb, *app));
  ASSERT_NO_FATAL_FAILURE(make_sandbox(kOther, std::nullopt));
  testing::ApiTestServer server(base_state());
  const std::string base = std::string("/sandboxes/") + kWeb + "/proxy";

  auto first = server.send("POST", base, kJson, fmt::format(R"({{"port":{}}})", *app));
  ASSERT_EQ(first.status, 201u) << first.body;
  auto one = body_of(first);
  const std::string sub1 = one["subdomain"];
  // The creation reply repeats the port that was asked for and puts the subdomain before the host
  // name. The listing further down gives a bare "localhost" with the host port instead.
  EXPECT_EQ(one["hostname"], sub1 + ".localhost");
  EXPECT_EQ(one["port"], *app);
  EXPECT_EQ(one["is_public"], true);
  const auto host1 = entry_of(sub1).host_port;
  ASSERT_TRUE(host1);

  // The listing shows where the forward listens; the forward reaches the app.
  auto listed = server.send("GET", base);
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(body_of(listed), json::parse(fmt::format(
                                 R"({{"proxies":[{{"subdomain":"{}","hostname":"localhost","sandbox_id":"{}","port":{},"is_public":true}}]}})",
                                 sub1, kWeb, *host1)));
  // A page from the web server proves that data crosses the forward; a successful connect would
  // only prove that something listens.
  auto through = get_when_up(fmt::format("http://127.0.0.1:{}/", *host1));
  ASSERT_TRUE(through);
  EXPECT_NE(through->body.find("Directory listing"), std::string::npos);

  // Asking for the same target port again makes a second, independent entry, since entries are
  // told apart by subdomain and not by port.
  auto second = server.send("POST", base, kJson, fmt::format(R"({{"port":{}}})", *app));
  ASSERT_EQ(second.status, 201u) << second.body;
  const std::string sub2 = body_of(second)["subdomain"];
  EXPECT_NE(sub2, sub1);
  const auto host2 = entry_of(sub2).host_port;
  ASSERT_TRUE(host2);
  EXPECT_NE(*host2, *host1);
  // For this forward only the listener is checked, so the test needs no server behind port 9.
  auto other = server.send("POST", std::string("/sandboxes/") + kOther + "/proxy", kJson, R"({"port":9})");
  ASSERT_EQ(other.status, 201u) << other.body;
  const std::string other_sub = body_of(other)["subdomain"];
  const auto other_host = entry_of(other_sub).host_port;
  ASSERT_TRUE(other_host);

  struct Refusal {
    std::string query;
    unsigned status;
    std::string text;
  };
  // A missing, an unknown and a foreign subdomain are all bad requests with their own texts. The
  // last matters most: a valid subdomain must not be withdrawn through another sandbox's route.
  for (const auto& c : std::vector<Refusal>{
           {"", 400, "Invalid request: subdomain query parameter is required"},
           {"?subdomain=zzzzzz", 400, "Invalid request: Proxy zzzzzz not found"},
           {"?subdomain=" + other_sub, 400,
            fmt::format("Invalid request: Proxy {} does not belong to sandbox {}", other_sub, kWeb)},
       }) {
    auto r = server.send("DELETE", base + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    EXPECT_EQ(body_of(r).value("error", ""), c.text) << r.body;
  }
  // The subdomain is a real one here, so the 404 can only come from the sandbox id.
  auto missing = server.send("DELETE", "/sandboxes/sb-00000000/proxy?subdomain=" + sub1);
  EXPECT_EQ(missing.status, 404u) << missing.body;
  // The refusals stopped nothing, of this sandbox or the other.
  EXPECT_TRUE(accepts(*host1));
  EXPECT_TRUE(accepts(*host2));
  EXPECT_TRUE(accepts(*other_host));

  auto gone = server.send("DELETE", base + "?subdomain=" + sub1);
  EXPECT_EQ(gone.status, 204u) << gone.body;
  EXPECT_EQ(gone.body, "");
  // Both forwards lead to the same app, so this port closing while the next one still serves shows
  // that the listener was stopped and not the app.
  EXPECT_TRUE(refuses_soon(*host1));
  auto still = get_when_up(fmt::format("http://127.0.0.1:{}/", *host2));
  EXPECT_TRUE(still) << "the second forward stopped with the first";
  // The stored file is read by Python, independently of the daemon's own JSON code. Only the
  // withdrawn entry may be gone from it.
  auto file = json_file_by_python(dir.path() / "sandboxes" / "proxies.json");
  ASSERT_TRUE(file.is_object()) << file;
  EXPECT_FALSE(file.contains(sub1));
  EXPECT_TRUE(file.contains(sub2));
  EXPECT_TRUE(file.contains(other_sub));

  EXPECT_EQ(server.send("DELETE", base + "?subdomain=" + sub2).status, 204u);
  EXPECT_TRUE(refuses_soon(*host2));
  EXPECT_TRUE(accepts(*other_host));
  // A sandbox without proxies answers with an empty array, while an unknown sandbox is a 404.
  EXPECT_EQ(body_of(server.send("GET", base)), json::parse(R"({"proxies":[]})"));
  EXPECT_EQ(server.send("GET", "/sandboxes/sb-00000000/proxy").status, 404u);
}

// A new daemon process has no forwards: the refresh after the sandbox runs again opens each
// entry's listener on its recorded port (or, when another process took it, on a new one that the
// entry then records), and DELETE stops exactly that forward.
TEST_F(ProxyRoutes, RefreshReopensForwardsOnTheRecordedPorts) {
  auto app = proxy::allocate_host_port();
  ASSERT_TRUE(app);
  ASSERT_NO_FATAL_FAILURE(make_sandbox(kWeb, *app));
  testing::ApiTestServer server(base_state());
  const std::string base = std::string("/sandboxes/") + kWeb + "/proxy";
  std::vector<std::string> subs;
  for (int i = 0; i < 2; ++i) {
    auto made_proxy = server.send("POST", base, kJson, fmt::format(R"({{"port":{}}})", *app));
    ASSERT_EQ(made_proxy.status, 201u) << made_proxy.body;
    subs.push_back(body_of(made_proxy)["subdomain"].get<std::string>());
  }
  // Both recorded ports are noted before anything is torn down, as the refresh may rewrite the
  // entries.
  const auto kept = *entry_of(subs[0]).host_port, taken = *entry_of(subs[1]).host_port;

  // What a restart of the daemon leaves: no forward runs, and another process holds one port.
  auto& forwards = *manager->state().port_forwards;
  // Aborting only asks the tasks to end. The waits below make sure both listeners have closed
  // before one of the ports is taken.
  for (auto& [sub, forward] : forwards.map) forward.task.abort();
  ASSERT_TRUE(refuses_soon(kept));
  ASSERT_TRUE(refuses_soon(taken));
  // A new process starts with an empty map, so the finished forwards are removed too; the entries
  // with their recorded ports stay.
  forwards.map.clear();
  asio::io_context other;
  // The constructor binds and listens at once and throws if the port is still in use. The
  // io_context never has to run, because the open socket alone holds the port until the test ends.
  asio::ip::tcp::acceptor squatter(other, {asio::ip::address_v4::loopback(), taken});

  // The first entry finds its port free and keeps it. The second finds it held by the acceptor
  // above and has to record another.
  on_io(sandbox::networking::refresh_proxy_ports_after_restart(*manager, kWeb));
  EXPECT_EQ(*entry_of(subs[0]).host_port, kept);
  const auto moved = *entry_of(subs[1]).host_port;
  EXPECT_NE(moved, taken);
  for (auto port : {kept, moved}) EXPECT_TRUE(get_when_up(fmt::format("http://127.0.0.1:{}/", port))) << port;
  // A second refresh finds the forwards running and changes nothing.
  on_io(sandbox::networking::refresh_proxy_ports_after_restart(*manager, kWeb));
  // A refresh that opened the listener again would collide with the running forward on this very
  // port, and the entry could move once more.
  EXPECT_EQ(*entry_of(subs[1]).host_port, moved);

  // The moved forward is withdrawn by its unchanged subdomain, which shows that the new listener
  // was registered under the old key.
  EXPECT_EQ(server.send("DELETE", base + "?subdomain=" + subs[1]).status, 204u);
  EXPECT_TRUE(refuses_soon(moved));
  EXPECT_TRUE(accepts(kept));
  EXPECT_EQ(server.send("DELETE", base + "?subdomain=" + subs[0]).status, 204u);
  EXPECT_TRUE(refuses_soon(kept));
}

TEST_F(ProxyRoutes, ListingUnderAnApiHostNameAndProductionForwards) {
  ASSERT_NO_FATAL_FAILURE(make_sandbox(kOther, std::nullopt));
  auto state = base_state();
  // The mixed case is deliberate input: the name comes back as configured, not lowered.
  state.api_hostname = "Api.Example.test";
  state.environment = "production";
  testing::ApiTestServer server(state);
  const std::string base = std::string("/sandboxes/") + kOther + "/proxy";
  auto made_proxy = server.send("POST", base, kJson, R"({"port":8080})");
  ASSERT_EQ(made_proxy.status, 201u) << made_proxy.body;
  const std::string sub = body_of(made_proxy)["subdomain"];
  EXPECT_EQ(body_of(made_proxy)["hostname"], sub + ".Api.Example.test");
  auto listed = body_of(server.send("GET", base));
  // With an API host name the listing gives the public name and the requested port 8080, where the
  // local listing gives "localhost" and the host port.
  EXPECT_EQ(listed["proxies"][0]["hostname"], sub + ".Api.Example.test");
  EXPECT_EQ(listed["proxies"][0]["port"], 8080);

  // The host port is not in the listing but is still recorded in the entry. It has to be read
  // before the DELETE, which the later check on the port relies on.
  const auto host = entry_of(sub).host_port;
  ASSERT_TRUE(host);
  EXPECT_EQ(server.send("DELETE", base + "?subdomain=" + sub).status, 204u);
  // In production the forward outlives the withdrawal: the answer came after anything the
  // withdrawal stops, and the forward is still registered, running and listening.
  const bool running = on_io([](proxy::PortProxies forwards, std::string sub) -> asio::awaitable<bool> {
    // The map is shared with the server's threads, hence the read lock. Map and subdomain are
    // passed as parameters and not captured, because a coroutine copies its parameters into its
    // frame, while captures live in the lambda object, which may be gone when it resumes.
    auto guard = co_await forwards->lock.read();
    auto it = forwards->map.find(sub);
    // Being in the map is not enough, since a finished task could still be registered there.
    co_return it != forwards->map.end() && !it->second.task.is_finished();
  }(manager->state().port_forwards, sub));
  EXPECT_TRUE(running);
  EXPECT_TRUE(accepts(*host));
}

TEST_F(ProxyRoutes, WebAssemblySandboxesGetNoForward) {
  // The sandbox is put into the manager directly with a recording handle, so no real process
  // stands behind it.
  auto handle = std::make_unique<RecordingHandle>(std::make_shared<GuestScript>(), std::nullopt);
  on_io(make_live(*manager, "sb-7c1e0a03", "wasm-app", std::move(handle), driver::BackendType::WasiP2));
  made.push_back("sb-7c1e0a03");
  auto state = base_state();
  testing::ApiTestServer server(state);
  auto r = server.send("POST", "/sandboxes/sb-7c1e0a03/proxy", kJson, R"({"port":8080})");
  ASSERT_EQ(r.status, 201u) << r.body;
  auto entry = entry_of(body_of(r)["subdomain"]);
  // The proxy itself is made and answered with 201; only the host port and the forward are absent.
  EXPECT_EQ(entry.host_port, std::nullopt);
  EXPECT_TRUE(manager->state().port_forwards->map.empty());
  auto listed = body_of(server.send("GET", "/sandboxes/sb-7c1e0a03/proxy"));
  // With no host port to show, the listing falls back to the port that was asked for.
  EXPECT_EQ(listed["proxies"][0]["port"], 8080);
}

TEST_F(ProxyRoutes, PrivateProxyNeedsAVerifiedAccount) {
  ASSERT_NO_FATAL_FAILURE(make_sandbox(kOther, std::nullopt));
  auto state = base_state();
  state.jwt_secret = "proxy-test-secret";
  testing::ApiTestServer server(state);
  const std::string base = std::string("/sandboxes/") + kOther + "/proxy";
  // Tokens are signed with the secret the server is given above, so they pass verification and
  // only their claims decide the outcome.
  auto bearer = [](const json& claims) {
    return http::Headers{{"Content-Type", "application/json"},
                         {"Authorization", "Bearer " + testing::mint_jwt(claims, "proxy-test-secret")}};
  };
  // Ten minutes ahead, so that no token expires during the test.
  const json exp = {{"exp", std::time(nullptr) + 600}};

  // The account stored with the entry comes from the accountId claim, not from sub.
  auto owned = server.send("POST", base, bearer({{"sub", "u1"}, {"accountId", "acc-1"}, {"exp", exp["exp"]}}),
                           R"({"port":8080,"is_public":false})");
  ASSERT_EQ(owned.status, 201u) << owned.body;
  auto entry = entry_of(body_of(owned)["subdomain"]);
  EXPECT_EQ(entry.account_id, std::optional<std::string>("acc-1"));
  EXPECT_FALSE(entry.is_public);

  // The same user without accountId is refused: a verified login alone does not make an account
  // context.
  auto anonymous = server.send("POST", base, bearer({{"sub", "u1"}, {"exp", exp["exp"]}}),
                               R"({"port":8080,"is_public":false})");
  EXPECT_EQ(anonymous.status, 400u) << anonymous.body;
  EXPECT_EQ(body_of(anonymous).value("error", ""),
            "Invalid request: Private endpoints require an account context. Please log in with an account.");
  // A public one needs no account.
  EXPECT_EQ(server.send("POST", base, bearer({{"sub", "u1"}, {"exp", exp["exp"]}}), R"({"port":8081})").status, 201u);
}

TEST_F(ProxyRoutes, ExposureIsStoredInTheRecord) {
  ASSERT_NO_FATAL_FAILURE(make_sandbox(kOther, std::nullopt));
  testing::ApiTestServer server(base_state());
  const auto record = dir.path() / "sandboxes" / kOther / "sandbox.yaml";
  // Expose runs first so that the second round has something to undo; in the other order unexpose
  // could pass without changing anything.
  for (auto [route, want] : {std::pair{"expose", true}, std::pair{"unexpose", false}}) {
    auto r = server.send("POST", fmt::format("/sandboxes/{}/{}", kOther, route));
    ASSERT_EQ(r.status, 200u) << route << " " << r.body;
    EXPECT_EQ(body_of(r)["remotely_accessible"], want) << route;
    // The record is read from disk with PyYAML, so the check covers what was stored and not just
    // the reply.
    auto yaml = pyyaml_as_json(record);
    ASSERT_TRUE(yaml);
    EXPECT_EQ(json::parse(*yaml)["remotely_accessible"], want) << route;
    EXPECT_EQ(server.send("POST", fmt::format("/sandboxes/sb-00000000/{}", route)).status, 404u);
  }
}

TEST_F(ProxyRoutes, ShareLinksServeTheCurrentTargetOnly) {
  const auto files = dir.path() / "shared";
  std::filesystem::create_directories(files);
  // The unnamed stream closes at the end of the statement, so the content is on disk before a link
  // serves it.
  std::ofstream(files / "index.html") << "<p>hello</p>";
  std::ofstream(files / "report.pdf") << "%PDF-1.4";
  ASSERT_NO_FATAL_FAILURE(make_sandbox(kOther, std::nullopt, {{files.string(), "/data", false}}));
  ScriptedApp app("http_app.py");
  testing::ApiTestServer server(base_state());
  const std::string create = fmt::format("/sandboxes/{}/links", kOther);

  // The config is pasted into the request as raw JSON, so it must be a complete object.
  auto link_to = [&](const std::string& config) {
    auto r = server.send("POST", create, kJson, R"({"link_config":)" + config + "}");
    EXPECT_EQ(r.status, 201u) << config << " " << r.body;
    return body_of(r);
  };
  auto html = link_to(R"({"mount_path":"/data","file_path":"index.html"})");
  const std::string slug = html["slug"];
  ASSERT_EQ(html["micro_id"].get<std::string>().size(), proxy::kLinkIdLength);
  // The URL is a path without a host, so it can be sent to the test server as it stands.
  EXPECT_EQ(html["url"], "/l/" + html["micro_id"].get<std::string>() + "/" + slug);
  EXPECT_EQ(html["sandbox_id"], kOther);
  auto page = server.send("GET", html["url"]);
  EXPECT_EQ(page.status, 200u) << page.body;
  EXPECT_EQ(testing::header_or_empty(page, "content-type"), "text/html");
  EXPECT_EQ(page.body, "<p>hello</p>");

  // Making a link replaces the sandbox's previous one: this one gets a new id and the earlier id
  // stops working.
  auto pdf = link_to(R"({"mount_path":"/data","file_path":"report.pdf"})");
  EXPECT_NE(pdf["micro_id"], html["micro_id"]);
  auto doc = server.send("GET", pdf["url"]);
  EXPECT_EQ(doc.status, 200u);
  // Unlike the HTML page, the PDF is sent with the generic binary type.
  EXPECT_EQ(testing::header_or_empty(doc, "content-type"), "application/octet-stream");
  // The replaced id no longer opens anything, not even the new target.
  auto old = server.send("GET", html["url"]);
  EXPECT_EQ(old.status, 404u);
  EXPECT_EQ(body_of(old).value("error", ""), "Link not found: " + html["micro_id"].get<std::string>());
  // The id is the current one, so only the slug can be at fault. The answer is again 404 but with
  // its own text.
  auto wrong_slug = server.send("GET", "/l/" + pdf["micro_id"].get<std::string>() + "/not-" + slug);
  EXPECT_EQ(wrong_slug.status, 404u);
  EXPECT_EQ(body_of(wrong_slug).value("error", ""),
            "Link not found: Slug mismatch for micro-id: " + pdf["micro_id"].get<std::string>());

  // A port link hands the request on whole: path with the link prefix, query and body.
  auto port_link = link_to(fmt::format(R"({{"port":{},"mount_path":"/data"}})", app.port()));
  const std::string at = port_link["url"];
  auto got = server.send("GET", at + "/api/items?x=1");
  EXPECT_EQ(got.status, 200u) << got.body;
  auto posted = server.send("POST", at + "/api/items", kJson, R"({"n":1})");
  EXPECT_EQ(posted.status, 200u) << posted.body;
  auto seen = app.recorded();
  // Exactly two requests reach the app, in the order they were sent; the file links before them
  // were served without it.
  ASSERT_EQ(seen.size(), 2u) << seen;
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["target"], at + "/api/items?x=1");
  EXPECT_EQ(seen[1]["method"], "POST");
  // The body {"n":1} is 7 bytes long, so nothing was added or lost on the way.
  EXPECT_EQ(seen[1]["body_length"], 7);

  struct Refusal {
    std::string config, text;
  };
  // A link needs exactly one of file_path and port, and file_path also needs mount_path. The first
  // case supplies mount_path so that only the clash of the two can cause the refusal.
  for (const auto& c : std::vector<Refusal>{
           {R"({"port":80,"file_path":"a","mount_path":"/data"})", "file_path and port are mutually exclusive"},
           {R"({"mount_path":"/data"})", "Either file_path or port must be specified"},
           {R"({"file_path":"a"})", "mount_path is required when file_path is specified"},
       }) {
    auto r = server.send("POST", create, kJson, R"({"link_config":)" + c.config + "}");
    EXPECT_EQ(r.status, 400u) << c.config;
    EXPECT_EQ(body_of(r).value("error", ""), "Invalid link configuration: " + c.text);
  }
  // The config is valid here, so the 404 is about the sandbox alone.
  EXPECT_EQ(server.send("POST", "/sandboxes/nobody/links", kJson, R"({"link_config":{"port":80}})").status, 404u);

  auto index = json_file_by_python(dir.path() / "sandboxes" / "links.json");
  ASSERT_TRUE(index.is_object()) << index;
  // Three links were made and all three ids are still indexed, though two were replaced. Being in
  // the index therefore does not make a link valid. The refused configs added nothing.
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index[port_link["micro_id"].get<std::string>()], kOther);
}

TEST_F(ProxyRoutes, ReplacedLinkStopsAtOnceAfterItsRecordWasKept) {
  ASSERT_NO_FATAL_FAILURE(make_sandbox(kOther, std::nullopt));
  ScriptedApp app("http_app.py");
  testing::ApiTestServer server(base_state());
  const std::string create = fmt::format("/sandboxes/{}/links", kOther);
  // The same config is used for both links, so they differ only in their ids and URLs and lead to
  // the same running app.
  const std::string config = fmt::format(R"({{"link_config":{{"port":{}}}}})", app.port());
  auto first = body_of(server.send("POST", create, kJson, config));
  const std::string first_url = first["url"];
  // Served again after the record's file settled, so that its parse is kept.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(wait_until_settled(dir.path() / "sandboxes" / kOther / "sandbox.yaml"));
    EXPECT_EQ(server.send("GET", first_url + "/a").status, 200u);
  }
  auto second = body_of(server.send("POST", create, kJson, config));
  // No wait comes before this request: the old link must fail at once, even though its record was
  // kept. The app is still up, so the 404 can only come from the link check.
  auto old = server.send("GET", first_url + "/a");
  EXPECT_EQ(old.status, 404u);
  EXPECT_EQ(body_of(old).value("error", ""), "Link not found: " + first["micro_id"].get<std::string>());
  // The new link works straight away too, so the kept record was renewed and not merely dropped.
  EXPECT_EQ(server.send("GET", second["url"].get<std::string>() + "/b").status, 200u);
}

TEST(LinkIds, DrawFromTheWholeAlphabet) {
  // The sample is large enough for chance gaps to be negligible. If ids were 8 characters long,
  // 200 of them would make 1600 draws, and an even draw would miss a given character with a chance
  // of (63/64)^1600, about 1 in 10^11.
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = proxy::make_link_id();
    ASSERT_EQ(id.size(), proxy::kLinkIdLength);
    for (char c : id) {
      ASSERT_NE(proxy::kLinkIdAlphabet.find(c), std::string_view::npos) << id;
      seen.insert(c);
    }
  }
  // Each character was found in the alphabet above, so 64 distinct ones also mean that the
  // alphabet has no fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kel_ctrl::test
