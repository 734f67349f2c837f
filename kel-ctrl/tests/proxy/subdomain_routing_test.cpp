// The subdomain route end to end: the API served on loopback with a real sandbox_exec sandbox,
// proxy entries pointing at scripted apps on the host, requests sent by libcurl and by a Python
// WebSocket client.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "api/api_sandbox_fixture.hpp"
#include "api/auth.hpp"
#include "api/jwt_mint.hpp"
#include "api/server.hpp"
#include "http_stream.hpp"
#include "logging.hpp"
#include "proc/child.hpp"
#include "proxy/lookups.hpp"
#include "proxy/proxy_manager.hpp"
#include "support/run_awaitable.hpp"
#include "support/scripted_app.hpp"

using namespace kel_ctrl;
namespace asio = boost::asio;

namespace kel_ctrl::test {
namespace {

constexpr std::string_view kSub = "abcd12";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

// Under a sanitizer freed blocks stay resident in its quarantine and shadow for a while, so the
// heap's live bytes stand for what the process holds.
std::size_t held_kib() { return __sanitizer_get_current_allocated_bytes() / 1024; }
#else
// Resident memory, so a body held anywhere (heap or mapped) counts.
std::size_t held_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}
#endif

class SubdomainRoutingTest : public SandboxApiTest {
 protected:
  ScriptedApp app{"http_app.py"};
  std::string sandbox_id;

  void SetUp() override {
    SandboxApiTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    sandbox_id = create();
    ASSERT_FALSE(sandbox_id.empty());
    add_entry(std::string(kSub), app.port(), true, std::nullopt);
  }

  // Ends the server (and the tasks it runs) before the test's log capture goes; the server closes
  // its pooled app connections while their context still exists.
  void stop_server() { server.reset(); }

  // Rebuilds the served state after a change to it.
  void restart_server() {
    server.reset();
    state.forward_client = std::make_shared<http::ForwardClient>();
    server.emplace(state);
  }

  static proxy::RoutingTimings short_waits() {
    proxy::RoutingTimings t;
    t.probe = {std::chrono::milliseconds(200), std::chrono::milliseconds(50), std::chrono::milliseconds(200)};
    t.ready_hold = std::chrono::milliseconds(300);
    t.failed_hold = std::chrono::milliseconds(300);
    return t;
  }

  void shorten_waits(proxy::RoutingTimings t = short_waits()) {
    state.routing_timings = std::make_shared<const proxy::RoutingTimings>(t);
    state.probe_trust = std::make_shared<proxy::ProbeTrust>();
    restart_server();
  }

  template <class T>
  T on_manager(asio::awaitable<T> op) {
    return asio::co_spawn(manager_io, std::move(op), asio::use_future).get();
  }

  void add_entry(std::string sub, std::uint16_t port, bool is_public, std::optional<std::string> account) {
    persistence::ProxyEntry e{.sandbox_id = sandbox_id, .port = port, .host_port = std::nullopt,
                              .sandbox_ip = std::nullopt, .is_public = is_public, .account_id = std::move(account)};
    auto added = on_manager(state.manager->state().proxy_index.add_proxy(std::move(sub), e));
    ASSERT_TRUE(added) << added.error().message();
  }

  http::Response via(std::string method, std::string path, http::Headers headers = {}, std::string body = {},
                     std::string_view sub = kSub) {
    headers.emplace_back("X-Tovu-Subdomain", std::string(sub));
    // 50 MiB bodies take a while under the sanitizers.
    const auto limit = body.size() > (1u << 20) ? std::chrono::seconds(180) : std::chrono::seconds(20);
    return server->send(std::move(method), std::move(path), std::move(headers), std::move(body), limit);
  }

  nlohmann::json last_request() {
    auto all = app.recorded();
    return all.empty() ? nlohmann::json() : all.back();
  }
};

TEST_F(SubdomainRoutingTest, ForwardsRequestsAndAnswersAsTheAppGaveThem) {
  logging::LogCapture logs;
  // Mixed case selects the lower-cased entry; the app sees path and query, host localhost,
  // no hop-by-hop headers, credentials of a public entry, and no value with a byte >= 0x80.
  auto r = via("GET", "/api/items?page=2",
               {{"X-Custom", "v1"}, {"Cookie", "c=1"}, {"Authorization", "Bearer abc"}, {"TE", "trailers"},
                {"X-High", "caf\xc3\xa9"}},
               {}, "AbCd12");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto seen = last_request();
  EXPECT_EQ(seen.at("target"), "/api/items?page=2");
  EXPECT_EQ(recorded_header(seen, "host"), "localhost");
  EXPECT_EQ(recorded_header(seen, "x-custom"), "v1");
  EXPECT_EQ(recorded_header(seen, "cookie"), "c=1");
  EXPECT_EQ(recorded_header(seen, "authorization"), "Bearer abc");
  EXPECT_EQ(recorded_header(seen, "accept"), "*/*");
  for (auto gone : {"te", "connection", "x-high"}) EXPECT_FALSE(recorded_header(seen, gone)) << gone;
  // Header debug lines never show credentials, and logged targets lose their query.
  EXPECT_TRUE(logs.contains("[FWD] Authorization: \"[redacted]\""));
  EXPECT_FALSE(logs.contains("Bearer abc"));
  EXPECT_FALSE(logs.contains("c=1"));
  EXPECT_FALSE(logs.contains("page=2"));

  struct Case {
    std::string method, path;
    unsigned status;
    std::string_view body_has;
  };
  const std::vector<Case> cases = {
      {"PROPFIND", "/dav", 200, "/dav"},
      {"GET", "/redirect", 302, ""},
      {"GET", "/cookies", 200, "hello"},
  };
  for (const auto& c : cases) {
    auto got = via(c.method, c.path);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << ": " << got.body;
    EXPECT_NE(got.body.find(c.body_has), std::string::npos) << got.body;
  }
  EXPECT_EQ(app.recorded().at(1).at("method"), "PROPFIND");
  auto redirect = via("GET", "/redirect");
  EXPECT_EQ(header_or_empty(redirect, "location"), "/elsewhere");
  auto cookies = via("GET", "/cookies");
  std::vector<std::string> set_cookies;
  for (const auto& [k, v] : cookies.headers)
    if (k == "set-cookie") set_cookies.push_back(v);
  EXPECT_EQ(set_cookies, (std::vector<std::string>{"a=1", "b=2"}));

  // An error answer arrives whole and, being JSON, gains the trace id in the layers.
  auto missing = via("GET", "/notfound", {{"x-request-id", "trace-7"}});
  EXPECT_EQ(missing.status, 404u);
  auto doc = nlohmann::json::parse(missing.body);
  EXPECT_EQ(doc.at("pad").get<std::string>().size(), 1960u);
  EXPECT_EQ(doc.at("trace_id"), "trace-7");
}

TEST_F(SubdomainRoutingTest, ContentLengthIsAlwaysThatOfTheBodySent) {
  // A false declaration must not reach the app's connection beside the real length.
  auto r = via("POST", "/upload", {{"Content-Type", "text/plain"}}, "hello");
  ASSERT_EQ(r.status, 200u);
  auto seen = last_request();
  EXPECT_EQ(seen.at("body_length"), 5);
  EXPECT_EQ(recorded_header(seen, "content-length"), "5");
}

TEST_F(SubdomainRoutingTest, BodiesUpToFiftyMebibytes) {
  logging::LogCapture logs;
  auto fits = via("POST", "/upload", {{"Content-Type", "application/octet-stream"}},
                  std::string(proxy::kMaxProxyBody, 'b'));
  ASSERT_EQ(fits.status, 200u) << fits.body;
  EXPECT_EQ(last_request().at("body_length"), proxy::kMaxProxyBody);
  const auto before = app.recorded().size();
  // One byte more: refused before the app is contacted, answered with the 503, no restart.
  auto over = via("GET", "/upload", {{"Accept", "application/json"}}, std::string(proxy::kMaxProxyBody + 1, 'b'));
  EXPECT_EQ(over.status, 503u) << over.body;
  EXPECT_EQ(app.recorded().size(), before);
  EXPECT_TRUE(logs.contains("Failed to read request body for sandbox " + sandbox_id));
  EXPECT_FALSE(on_manager(state.manager->get_restart_state(sandbox_id)).has_value());
}

TEST_F(SubdomainRoutingTest, NothingListeningIsTriedThreeTimesAndClassified) {
  logging::LogCapture logs;
  auto free_port = proxy::allocate_host_port();
  ASSERT_TRUE(free_port);
  api::Request req = api::Request::make("GET", "/x?token=secret");
  auto out = testing::run_awaitable(proxy::ProxyManager::proxy_to_sandbox(*state.manager, sandbox_id, *free_port, req,
                                                                          *state.forward_client, "127.0.0.1"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with(
      "Proxy error: Failed to proxy request (ECONNREFUSED (nothing listening on port)): "))
      << out.error().message();
  EXPECT_EQ(logs.count(spdlog::level::warn, "retrying in 100ms (attempt 2/3)"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "retrying in 200ms (attempt 3/3)"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::err, "(attempt 3/3) [ECONNREFUSED (nothing listening on port)]"), 1u);
  // Logged targets lose their query.
  EXPECT_FALSE(logs.contains("token=secret"));
}

TEST_F(SubdomainRoutingTest, ServesAnAppRunningInsideTheSandbox) {
  shorten_waits();
  auto port = proxy::allocate_host_port();
  ASSERT_TRUE(port);
  const std::string web = create("Web", R"(,"start_command":"/usr/bin/python3 -m http.server )" + std::to_string(*port) +
                                            R"( --bind 127.0.0.1")");
  ASSERT_FALSE(web.empty());
  persistence::ProxyEntry e{.sandbox_id = web, .port = *port};
  e.is_public = true;
  ASSERT_TRUE(on_manager(state.manager->state().proxy_index.add_proxy("web123", e)));
  http::Response listing;
  for (int i = 0; i < 200; ++i) {
    listing = via("GET", "/", {}, {}, "WEB123");
    if (listing.status == 200u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(listing.status, 200u) << listing.body;
  EXPECT_NE(listing.body.find("Directory listing"), std::string::npos) << listing.body;
}

TEST_F(SubdomainRoutingTest, RecognisesHostsUnderTheApiHostname) {
  state.api_hostname = "api.test";
  restart_server();
  auto by_host = server->send("GET", "/from-host", {{"Host", "ABCD12.api.test:" + std::to_string(server->port())}});
  EXPECT_EQ(by_host.status, 200u) << by_host.body;
  EXPECT_EQ(last_request().at("target"), "/from-host");
  auto bad = server->send("GET", "/", {{"Host", "abcd12.api.test\x80"}});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_NE(bad.body.find("Invalid Host header"), std::string::npos) << bad.body;
  // An unknown subdomain reaches the API's own routes.
  auto unknown = server->send("GET", "/health", {{"Host", "zzzz99.api.test"}});
  EXPECT_EQ(unknown.status, 200u) << unknown.body;
}

TEST_F(SubdomainRoutingTest, SandboxThatCannotStartGetsBootPageAndOneRestart) {
  shorten_waits();
  logging::LogCapture logs;
  // An entry whose sandbox is gone: the layer treats it as not running and tries to start it.
  persistence::ProxyEntry ghost{.sandbox_id = "sb-ghost", .port = app.port()};
  ghost.is_public = true;
  ASSERT_TRUE(on_manager(state.manager->state().proxy_index.add_proxy("ghost1", ghost)));
  const std::string restart_line = "Background restart starting for sandbox sb-ghost";

  auto busy = via("GET", "/", {{"Accept", "application/json"}}, {}, "ghost1");
  EXPECT_EQ(busy.status, 503u) << busy.body;
  EXPECT_EQ(header_or_empty(busy, "retry-after"), "5");
  EXPECT_EQ(nlohmann::json::parse(busy.body).at("status"), "booting");
  auto page = via("GET", "/", {{"Accept", "text/html,application/xhtml+xml;q=0.9"}}, {}, "ghost1");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("__tovu_boot_status"), std::string::npos);

  nlohmann::json last;
  for (int i = 0; i < 500; ++i) {
    last = nlohmann::json::parse(via("GET", "/__tovu_boot_status?sandbox_id=sb-ghost", {}, {}, "ghost1").body);
    if (last.at("status") == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(last.at("status"), "failed") << last.dump();
  EXPECT_EQ(last.value("error", ""), "Sandbox not found: sb-ghost");
  // A failed restart is retried by the next request.
  const auto restarts = logs.count(spdlog::level::info, restart_line);
  via("GET", "/", {{"Accept", "application/json"}}, {}, "ghost1");
  EXPECT_TRUE(logs.contains("Previous restart failed for sandbox sb-ghost: Sandbox not found: sb-ghost"));
  EXPECT_EQ(logs.count(spdlog::level::info, restart_line), restarts + 1);
  // The restart just begun logs from the server's threads: end them before the capture goes.
  stop_server();
}

TEST_F(SubdomainRoutingTest, AppThatIsNotListeningIsProbedInTheBackgroundUntilReady) {
  shorten_waits();
  auto port = proxy::allocate_host_port();
  ASSERT_TRUE(port);
  add_entry("late01", *port, true, std::nullopt);
  logging::LogCapture logs;
  // Requests arriving together start one background probe between them.
  std::vector<std::future<http::Response>> together;
  for (int i = 0; i < 4; ++i)
    together.push_back(std::async(std::launch::async, [&] {
      return via("GET", "/", {{"Accept", "application/json"}}, {}, "late01");
    }));
  for (auto& f : together) EXPECT_EQ(f.get().status, 503u);

  ScriptedApp late("http_app.py", *port);
  std::vector<std::string> seen;
  for (int i = 0; i < 1000 && (seen.empty() || seen.back() != "ready"); ++i) {
    auto poll = via("GET", "/__tovu_boot_status?sandbox_id=" + sandbox_id, {}, {}, "late01");
    auto status = nlohmann::json::parse(poll.body).at("status").get<std::string>();
    if (seen.empty() || seen.back() != status) seen.push_back(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"warming_up", "ready"}));
  EXPECT_EQ(logs.count(spdlog::level::info, "Background probe: sandbox " + sandbox_id + " ready at"), 1u);
  auto forwarded = via("GET", "/now", {}, {}, "late01");
  EXPECT_EQ(forwarded.status, 200u) << forwarded.body;
  EXPECT_EQ(late.recorded().back().at("target"), "/now");
  stop_server();
}

TEST_F(SubdomainRoutingTest, PrivateEntriesServeOnlyTheirAccount) {
  state.jwt_secret = "s";
  restart_server();
  add_entry("priv01", app.port(), false, "acc-1");
  const auto bearer = [](const char* account) {
    return "Bearer " + testing::mint_jwt({{"accountId", account}, {"sub", "u"}, {"exp", 4102444800}}, "s");
  };
  auto none = via("GET", "/p", {}, {}, "priv01");
  EXPECT_EQ(none.status, 401u) << none.body;
  auto other = via("GET", "/p", {{"Authorization", bearer("acc-2")}}, {}, "priv01");
  EXPECT_EQ(other.status, 403u);
  EXPECT_EQ(nlohmann::json::parse(other.body).at("error"), "This sandbox endpoint is private");
  // Not even the boot status answers without the account.
  auto poll = via("GET", "/__tovu_boot_status?sandbox_id=" + sandbox_id, {}, {}, "priv01");
  EXPECT_EQ(poll.status, 401u);
  auto own = via("GET", "/p", {{"Authorization", bearer("acc-1")}}, {}, "priv01");
  EXPECT_EQ(own.status, 200u) << own.body;
  // The caller's daemon credential never reaches sandboxed code.
  EXPECT_FALSE(recorded_header(last_request(), "authorization"));
}

TEST_F(SubdomainRoutingTest, BootStatusAnswersOnlyForTheEntrysOwnSandbox) {
  auto other = via("GET", "/__tovu_boot_status?sandbox_id=someone-else");
  EXPECT_EQ(other.status, 404u) << other.body;
  EXPECT_FALSE(on_manager(state.manager->get_restart_state("someone-else")).has_value());
  auto own = via("GET", "/__tovu_boot_status?sandbox_id=" + sandbox_id);
  EXPECT_EQ(own.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(own.body).at("status"), "ready");
}

TEST_F(SubdomainRoutingTest, ClientLeavingClosesTheAppSide) {
  // The app sends nothing at all (the client leaves before the head), or part of a body and
  // then nothing (the client leaves a quiet stream).
  const auto seen = [&](auto pred) {
    for (int i = 0; i < 250; ++i) {
      for (const auto& r : app.recorded())
        if (pred(r)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  for (std::string path : {"/silent", "/hang"}) {
    SCOPED_TRACE(path);
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), server->port()});
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nX-Tovu-Subdomain: abcd12\r\n\r\n";
    asio::write(s, asio::buffer(req));
    if (path == "/hang") {
      std::string got;
      std::array<char, 4096> buf{};
      while (got.find("0123456789") == std::string::npos) {
        boost::system::error_code ec;
        auto n = s.read_some(asio::buffer(buf), ec);
        ASSERT_FALSE(ec) << got;
        got.append(buf.data(), n);
      }
    } else {
      ASSERT_TRUE(seen([&](const nlohmann::json& r) { return r.value("target", "") == path; }));
    }
    s.close();
    const std::string closed = path.substr(1) + "_closed";
    EXPECT_TRUE(seen([&](const nlohmann::json& r) { return r.value("event", "") == closed; }));
  }
  // The server goes on serving.
  EXPECT_EQ(via("GET", "/after").status, 200u);
}

TEST_F(SubdomainRoutingTest, ClientThatStaysKeepsItsConnection) {
  // A request sent while the one before is still forwarded is no departure, and the watch of
  // each forward leaves the connection's next read alone: three answers, in order, on one
  // connection.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), server->port()});
  const timeval patience{.tv_sec = 10, .tv_usec = 0};  // an answer that never comes fails the read
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const auto request = [](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nX-Tovu-Subdomain: abcd12\r\n\r\n";
  };
  asio::write(s, asio::buffer(request("/slow?ms=300")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  asio::write(s, asio::buffer(request("/one")));
  std::string got;
  std::array<char, 4096> buf{};
  const auto read_until = [&](std::size_t answers) {
    std::size_t n = 0;
    while (true) {
      n = 0;
      for (auto at = got.find("HTTP/1.1 200"); at != std::string::npos; at = got.find("HTTP/1.1 200", at + 1)) ++n;
      if (n >= answers && got.find(answers == 3 ? "/two" : "/one") != std::string::npos) return;
      boost::system::error_code ec;
      auto k = s.read_some(asio::buffer(buf), ec);
      ASSERT_FALSE(ec) << got;
      got.append(buf.data(), k);
    }
  };
  ASSERT_NO_FATAL_FAILURE(read_until(2));
  asio::write(s, asio::buffer(request("/two")));
  ASSERT_NO_FATAL_FAILURE(read_until(3));
  const auto slow = got.find("slow"), one = got.find("/one"), two = got.find("/two");
  ASSERT_NE(slow, std::string::npos) << got;
  EXPECT_LT(slow, one);
  EXPECT_LT(one, two);
}

TEST_F(SubdomainRoutingTest, PassedProbeIsTrustedForItsWindowOnly) {
  const std::string passed = "TCP readiness probe passed for sandbox " + sandbox_id;
  struct Case {
    std::chrono::milliseconds window;
    std::size_t requests, probes;
    std::chrono::milliseconds gap{0};
  };
  // A page's many assets pay one probe inside the window; without one, each request probes.
  // Each answer renews the trust: steady traffic that outlasts the window pays no second probe.
  for (auto [window, requests, probes, gap] :
       std::vector<Case>{{std::chrono::minutes(1), 5, 1},
                         {std::chrono::milliseconds(0), 3, 3},
                         {std::chrono::milliseconds(1000), 4, 1, std::chrono::milliseconds(400)}}) {
    SCOPED_TRACE(window.count());
    auto t = short_waits();
    t.probe_trust = window;
    shorten_waits(t);
    logging::LogCapture logs;
    for (std::size_t i = 0; i < requests; ++i) {
      if (i > 0) std::this_thread::sleep_for(gap);
      EXPECT_EQ(via("GET", "/asset").status, 200u);
    }
    EXPECT_EQ(logs.count(spdlog::level::debug, passed), probes);
  }

  // A trusted port whose app went away: the failed connect drops the trust and the probe runs.
  auto t = short_waits();
  t.probe_trust = std::chrono::minutes(1);
  shorten_waits(t);
  auto gone = std::make_unique<ScriptedApp>("http_app.py");
  add_entry("trust1", gone->port(), true, std::nullopt);
  ASSERT_EQ(via("GET", "/", {}, {}, "trust1").status, 200u);
  gone.reset();
  logging::LogCapture logs;
  auto after = via("GET", "/", {{"Accept", "application/json"}}, {}, "trust1");
  EXPECT_EQ(after.status, 503u) << after.body;
  EXPECT_EQ(logs.count(spdlog::level::warn, "TCP readiness probe FAILED for sandbox " + sandbox_id), 1u);
  stop_server();
}

TEST_F(SubdomainRoutingTest, LoopbackOnlyModeServesRemoteCallersOnlyPublicEntries) {
  ASSERT_TRUE(api::is_loopback_only_mode(state));
  auto tunnel = std::make_shared<api::TunnelledPeers>();
  server.reset();
  server.emplace(state, std::nullopt, api::ServerOptions{.tunnelled = tunnel});
  add_entry("priv02", app.port(), false, "acc-1");
  // A tunnelled connection stands for a remote caller.
  const auto remote = [&](std::string_view sub, std::string_view path) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.open(asio::ip::tcp::v4());
    s.bind({asio::ip::address_v4::loopback(), 0});
    tunnel->add(s.local_endpoint());
    s.connect({asio::ip::address_v4::loopback(), server->port()});
    const auto req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tovu-Subdomain: {}\r\n"
                                 "Accept: application/json\r\nConnection: close\r\n\r\n",
                                 path, sub);
    asio::write(s, asio::buffer(req));
    std::string got;
    boost::system::error_code ec;
    std::array<char, 4096> buf{};
    while (!ec) got.append(buf.data(), s.read_some(asio::buffer(buf), ec));
    tunnel->remove(s.local_endpoint());
    return got.substr(0, got.find("\r\n"));
  };
  EXPECT_EQ(remote(kSub, "/from-afar"), "HTTP/1.1 200 OK");
  EXPECT_EQ(last_request().at("target"), "/from-afar");
  EXPECT_EQ(remote("priv02", "/p"), "HTTP/1.1 401 Unauthorized");
  // An unknown subdomain reaches the routes, which refuse remote callers in this mode.
  EXPECT_EQ(remote("zzzz99", "/sandboxes"), "HTTP/1.1 401 Unauthorized");
}

TEST_F(SubdomainRoutingTest, StoppedSandboxIsStartedOnceAndThenForwarded) {
  shorten_waits();
  auto port = proxy::allocate_host_port();
  ASSERT_TRUE(port);
  const std::string web = create("Boot", R"(,"start_command":"/usr/bin/python3 -m http.server )" +
                                             std::to_string(*port) + R"( --bind 127.0.0.1")");
  ASSERT_FALSE(web.empty());
  persistence::ProxyEntry e{.sandbox_id = web, .port = *port};
  e.is_public = true;
  ASSERT_TRUE(on_manager(state.manager->state().proxy_index.add_proxy("boot01", e)));
  auto stopped = call("POST", "/sandboxes/" + web + "/stop");
  ASSERT_LT(stopped.status, 300u) << stopped.body;
  logging::LogCapture logs;

  // Two requests together: while the app comes up a browser gets the boot page and an API
  // client the 503 with its retry hint; once it listens, the request is forwarded.
  const auto answer_ok = [&](const http::Response& r, bool html) {
    if (r.status == 200u && r.body.find("Directory listing") != std::string::npos) return true;
    if (html) return r.status == 200u && r.body.find("__tovu_boot_status") != std::string::npos;
    return r.status == 503u && header_or_empty(r, "retry-after") == "5";
  };
  auto page_f = std::async(std::launch::async, [&] { return via("GET", "/", {{"Accept", "text/html"}}, {}, "boot01"); });
  auto json_f = std::async(std::launch::async, [&] {
    return via("GET", "/", {{"Accept", "application/json"}}, {}, "boot01");
  });
  auto page = page_f.get();
  auto json = json_f.get();
  EXPECT_TRUE(answer_ok(page, true)) << page.status << " " << page.body;
  EXPECT_TRUE(answer_ok(json, false)) << json.status << " " << json.body;

  http::Response listing;
  for (int i = 0; i < 400; ++i) {
    listing = via("GET", "/", {}, {}, "boot01");
    if (listing.status == 200u) break;
    auto poll = via("GET", "/__tovu_boot_status?sandbox_id=" + web, {}, {}, "boot01");
    EXPECT_EQ(poll.status, 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(listing.status, 200u) << listing.body;
  EXPECT_NE(listing.body.find("Directory listing"), std::string::npos) << listing.body;
  // Brought back once between them, by the lookup's restore or by a background start.
  EXPECT_EQ(logs.count(spdlog::level::info, "Sandbox restored successfully: " + web) +
                logs.count(spdlog::level::info, "Starting sandbox " + web + " with SandboxExec backend"),
            1u);
  // Its processes end while the context that started them still runs.
  EXPECT_LT(call("DELETE", "/sandboxes/" + web).status, 300u);
  stop_server();
}

// Sampled while the body flows too: a copy freed at the end would not show afterwards.
std::size_t peak_kib_during(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::size_t peak = held_kib();
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, held_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  work();
  done = true;
  sampler.join();
  return std::max(peak, held_kib());
}

// A GET over a plain socket whose body is counted, not kept (whatever its status): its status
// and the body's length, read to the end of the connection.
std::pair<unsigned, std::uint64_t> counted_get(std::uint16_t port, const std::string& path,
                                               const std::string& extra_headers = {}) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
  const std::string head =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Connection: close\r\n\r\n", path, extra_headers);
  asio::write(s, asio::buffer(head), ec);
  std::string start;
  std::uint64_t body = 0;
  std::vector<char> buf(256 * 1024);
  bool in_body = false;
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    if (in_body) {
      body += n;
      continue;
    }
    start.append(buf.data(), n);
    if (auto end = start.find("\r\n\r\n"); end != std::string::npos) {
      in_body = true;
      body = start.size() - end - 4;
      start.resize(end);
    }
  }
  const unsigned status = start.size() > 12 ? static_cast<unsigned>(std::stoul(start.substr(9, 3))) : 0u;
  // A chunked answer's framing would count as body: the tests' answers all carry a length.
  std::string lowered = start;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lowered.find("content-length:"), std::string::npos) << start;
  return {status, body};
}

TEST_F(SubdomainRoutingTest, StreamsLargeAnswersWithoutHoldingThem) {
  struct Case {
    std::uint64_t bytes;
    unsigned status;
  };
  // An app's error answer is no different: past its first megabyte it streams too.
  for (auto [bytes, status] : std::vector<Case>{{4ull << 30, 200}, {1ull << 30, 500}}) {
    const std::string path = fmt::format("/stream?bytes={}&status={}", bytes, status);
    // Warm the connection pools and buffers first.
    ASSERT_EQ(via("GET", fmt::format("/stream?bytes=1048576&status={}", status)).status, status);
    const auto before = held_kib();
    std::pair<unsigned, std::uint64_t> got;
    const auto peak = peak_kib_during(
        [&] { got = counted_get(server->port(), path, fmt::format("X-Tovu-Subdomain: {}\r\n", kSub)); });
    EXPECT_EQ(got.first, status) << path;
    EXPECT_EQ(got.second, bytes) << path;
    EXPECT_LT(peak, before + 64 * 1024) << path << ": memory grew from " << before << " KiB";
    std::printf("%s: resident %zu KiB before, peak %zu KiB\n", path.c_str(), before, peak);
  }
  // An error answer that ends within the held part keeps its length and bytes.
  auto small = via("GET", "/stream?bytes=1048576&status=503");
  EXPECT_EQ(small.status, 503u);
  EXPECT_EQ(small.body, std::string(1 << 20, 'z'));
  auto over = via("GET", "/stream?bytes=1048577&status=503");
  EXPECT_EQ(over.status, 503u);
  EXPECT_EQ(over.body, std::string((1 << 20) + 1, 'z'));
}

TEST_F(SubdomainRoutingTest, ShareLinkFilesStreamToManyClientsAtOnce) {
  constexpr std::uint64_t kBytes = 300ull << 20;
  const auto host = dir.path() / "big";
  const std::string files = create_with_workspace(host);
  ASSERT_FALSE(files.empty());
  // Sparse: the test holds no disk space for it.
  { std::ofstream(host / "disk.img"); }
  std::filesystem::resize_file(host / "disk.img", kBytes);
  auto link = call("POST", "/sandboxes/" + files + "/links",
                   R"({"link_config":{"mount_path":"/workspace","file_path":"disk.img"}})");
  ASSERT_EQ(link.status, 201u) << link.body;
  const std::string url = json_of(link).at("url").get<std::string>();
  const auto port = server->port();
  ASSERT_EQ(counted_get(port, url).second, kBytes);  // warms pools and buffers

  const auto before = held_kib();
  std::vector<std::pair<unsigned, std::uint64_t>> got(8);
  const auto peak = peak_kib_during([&] {
    std::vector<std::thread> clients;
    for (auto& g : got) clients.emplace_back([&g, &url, port] { g = counted_get(port, url); });
    for (auto& c : clients) c.join();
  });
  for (const auto& [status, bytes] : got) {
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(bytes, kBytes);
  }
  EXPECT_LT(peak, before + 64 * 1024) << "memory grew from " << before << " KiB";
  std::printf("8 x 300 MiB share-link file: resident %zu KiB before, peak %zu KiB\n", before, peak);
}

TEST_F(SubdomainRoutingTest, TrackerEntriesAndCachedAddressesChangeOnlyWhenTheyShould) {
  auto& m = *state.manager;
  // A task clears only the entry it wrote; a later restart's entry stays.
  auto first = on_manager(m.try_begin_restart_at(sandbox_id));
  ASSERT_TRUE(first);
  EXPECT_FALSE(on_manager(m.try_begin_restart_at(sandbox_id)));
  on_manager(m.clear_restart_state(sandbox_id));
  auto second = on_manager(m.try_begin_restart_at(sandbox_id));
  ASSERT_TRUE(second);
  on_manager(m.clear_restart_state_if(sandbox_id, *first));
  EXPECT_TRUE(on_manager(m.get_restart_state(sandbox_id)));
  on_manager(m.clear_restart_state_if(sandbox_id, *second));
  EXPECT_FALSE(on_manager(m.get_restart_state(sandbox_id)));

  // The cached guest address is saved only when it changes.
  const auto file = m.state().proxy_index.path();
  ASSERT_TRUE(on_manager(m.update_proxy_ip(std::string(kSub), "127.0.0.1")));
  const auto written = std::filesystem::last_write_time(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(on_manager(m.update_proxy_ip(std::string(kSub), "127.0.0.1")));
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  auto missing = on_manager(m.update_proxy_ip("nope99", "10.0.0.1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Persistence error: Proxy entry not found for subdomain: nope99");
}

TEST_F(SubdomainRoutingTest, ServesOneFileOfAMountForAFileLink) {
  const auto host = dir.path() / "share";
  const std::string files = create_with_workspace(host);
  ASSERT_FALSE(files.empty());
  { std::ofstream(host / "logo.png") << "PNGDATA"; }
  auto& m = *state.manager;
  models::LinkConfig link{.file_path = "logo.png", .mount_path = "/workspace", .port = std::nullopt};
  auto served = on_manager(proxy::ProxyManager::serve_file_from_sandbox(m, files, link));
  ASSERT_TRUE(served) << served.error().message();
  ASSERT_TRUE(served->stream);
  auto drain = [](std::shared_ptr<BodyStream> stream) -> asio::awaitable<std::string> {
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
      auto n = co_await stream->read_some(buf.data(), buf.size());
      if (!n || *n == 0) break;
      out.append(buf.data(), *n);
    }
    co_return out;
  };
  EXPECT_EQ(on_manager(drain(served->stream)), "PNGDATA");
  EXPECT_EQ(*served->header("content-type"), "image/png");
  EXPECT_EQ(*served->header("content-length"), "7");
  auto no_file = on_manager(proxy::ProxyManager::serve_file_from_sandbox(m, files, models::LinkConfig{}));
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message(), "Invalid link configuration: file_path not specified");
  models::LinkConfig no_mount{.file_path = "logo.png", .mount_path = std::nullopt, .port = std::nullopt};
  auto without_mount = on_manager(proxy::ProxyManager::serve_file_from_sandbox(m, files, no_mount));
  ASSERT_FALSE(without_mount);
  EXPECT_EQ(without_mount.error().message(), "Invalid link configuration: mount_path not specified");
}

TEST(ServedFiles, ContentTypeByEnding) {
  struct Case {
    std::string_view path, type;
  };
  for (auto [path, type] : std::vector<Case>{{"a/index.html", "text/html"}, {"x.css", "text/css"},
                                             {"app.js", "application/javascript"}, {"d.json", "application/json"},
                                             {"i.png", "image/png"}, {"p.jpeg", "image/jpeg"}, {"p.jpg", "image/jpeg"},
                                             {"v.svg", "image/svg+xml"}, {"P.JPG", "application/octet-stream"},
                                             {"old.htm", "application/octet-stream"}})
    EXPECT_EQ(proxy::served_file_content_type(path), type) << path;
}

class WebSocketRoutingTest : public SubdomainRoutingTest {
 protected:
  ScriptedApp ws_app{"ws_app.py"};

  void SetUp() override {
    SubdomainRoutingTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    add_entry("wsapp1", ws_app.port(), true, std::nullopt);
  }

  // Runs the Python client's scenario through the subdomain; its JSON line.
  nlohmann::json client(const std::string& scenario, const std::string& path, std::vector<std::string> headers = {}) {
    headers.insert(headers.begin(), "X-Tovu-Subdomain:wsapp1");
    return client_at(scenario, path, std::move(headers));
  }

  // The same at a path of the API itself (a share link's, for one).
  nlohmann::json client_at(const std::string& scenario, const std::string& path, std::vector<std::string> headers) {
    proc::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {TOVVM_SOURCE_DIR "/kel-ctrl/tests/support/apps/ws_client.py", scenario,
                "ws://127.0.0.1:" + std::to_string(server->port()) + path};
    for (auto& h : headers) cmd.args.push_back(std::move(h));
    cmd.inherit_env = true;
    cmd.err = proc::Stdio::Inherit;
    proc::CollectOptions limits;
    limits.timeout = std::chrono::seconds(60);
    auto done = testing::run_awaitable(proc::run(std::move(cmd), limits));
    std::string out = done ? done->out : std::string();
    auto doc = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << out;
    return doc;
  }
};

TEST_F(WebSocketRoutingTest, RelaysMessagesBothWays) {
  auto basic = client("basic", "/ws?room=1", {"Cookie:c=1"});
  EXPECT_EQ(basic.value("text", ""), "hello") << basic.dump();
  EXPECT_EQ(basic.value("binary_ok", false), true);
  EXPECT_EQ(basic.value("fragments", ""), "fragmented");
  EXPECT_EQ(basic.value("pong", false), true);
  EXPECT_EQ(basic.value("close_code", 0), 4001);
  EXPECT_EQ(basic.value("close_reason", ""), "bye");
  auto seen = ws_app.recorded();
  auto handshake = seen.at("handshakes").at(0);
  EXPECT_EQ(handshake.at("path"), "/ws?room=1");
  EXPECT_EQ(recorded_header(handshake, "host"), "localhost");
  EXPECT_EQ(recorded_header(handshake, "sec-websocket-key"), basic.value("key", "?"));
  EXPECT_FALSE(recorded_header(handshake, "cookie"));

  auto closing = client("client_close", "/ws");
  EXPECT_EQ(closing.value("close_code", 0), 4001) << closing.dump();
  seen = ws_app.recorded();
  EXPECT_EQ(seen.at("closes").back().at("code"), 4001);
  EXPECT_EQ(seen.at("closes").back().at("reason"), "bye");

  auto dropped = client("drop", "/ws");
  EXPECT_EQ(dropped.value("closed", false), true) << dropped.dump();
}

TEST_F(WebSocketRoutingTest, HandshakeRulesDecideBeforeAny101) {
  EXPECT_EQ(client("proto", "/chat").value("subprotocol", ""), "chat");
  struct Case {
    std::string scenario, path;
  };
  // The app picks none of the offers, a subprotocol or an extension nobody offered, or refuses
  // the upgrade.
  for (const auto& c : std::vector<Case>{{"proto", "/ws"},
                                         {"proto", "/bogus"},
                                         {"plain", "/bogus"},
                                         {"plain", "/bogusext"},
                                         {"deflate-plain", "/bogusext"},
                                         {"plain", "/reject"}}) {
    auto out = client(c.scenario, c.path);
    EXPECT_EQ(out.value("status", 0), 502) << c.scenario << " " << c.path << ": " << out.dump();
  }
}

// Browsers and the library's defaults offer permessage-deflate, which the app accepts: its
// compressed frames (RSV1) pass once the client has heard of the acceptance. Without an offer
// nothing is compressed. Both through the subdomain and through a port share link.
TEST_F(WebSocketRoutingTest, CompressedAndPlainMessagesPassSmallAndLarge) {
  auto link = call("POST", "/sandboxes/" + sandbox_id + "/links",
                   fmt::format(R"({{"link_config":{{"port":{}}}}})", ws_app.port()));
  ASSERT_EQ(link.status, 201u) << link.body;
  const std::string link_path = json_of(link).at("url").get<std::string>() + "/ws";
  struct Road {
    std::string_view name;
    std::function<nlohmann::json(const std::string&)> run;
  };
  const std::vector<Road> roads = {
      {"subdomain", [&](const std::string& scenario) { return client(scenario, "/ws"); }},
      {"share link", [&](const std::string& scenario) { return client_at(scenario, link_path, {}); }},
  };
  for (const auto& road : roads) {
    for (bool deflate : {true, false}) {
      const std::string prefix = deflate ? "deflate-" : "";
      const auto what = fmt::format("{} {}", road.name, deflate ? "compressed" : "plain");
      const auto want_extensions = deflate ? nlohmann::json::array({"permessage-deflate"}) : nlohmann::json::array();
      auto basic = road.run(prefix + "basic");
      EXPECT_EQ(basic.value("extensions", nlohmann::json()), want_extensions) << what << ": " << basic.dump();
      EXPECT_EQ(basic.value("text", ""), "hello") << what;
      EXPECT_EQ(basic.value("binary_ok", false), true) << what;
      EXPECT_EQ(basic.value("fragments", ""), "fragmented") << what;
      EXPECT_EQ(basic.value("close_code", 0), 4001) << what;
      auto big = road.run(prefix + "big");
      EXPECT_EQ(big.value("big_text_ok", false), true) << what << ": " << big.dump();
      EXPECT_EQ(big.value("big_binary_ok", false), true) << what;
    }
  }
  // The offer reached the app as the client made it.
  auto handshakes = ws_app.recorded().at("handshakes");
  ASSERT_FALSE(handshakes.empty());
  auto offer = recorded_header(handshakes.at(0), "sec-websocket-extensions");
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->find("permessage-deflate"), std::string::npos) << *offer;
}

}  // namespace
}  // namespace kel_ctrl::test
