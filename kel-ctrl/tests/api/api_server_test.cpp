/*
 * Exercises the HTTP API's middleware, routing, authentication, body limits and connection
 * handling. Requests take one of two paths: over a loopback socket to an ApiTestServer, or
 * in-process through create_app and run_request where a header value or limit is easier to check
 * without a wire. An ApiState is built first, because its secrets decide who gets in: with a JWT
 * secret or internal key set, protected routes want a token, while a default state admits local
 * callers without one. The same state then goes to routes_with_stand_ins, whose small handlers
 * echo the identity, the body size or a fault so that a test can see what the layers before them
 * did. Tests that depend on exact bytes or on when a connection closes write to sockets by hand,
 * with raw_exchange or read_until_closed.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "api/auth.hpp"
#include "api/body.hpp"
#include "api/jwt.hpp"
#include "api/server.hpp"
#include "runtime/blocking.hpp"
#include "runtime/io_shards.hpp"
#include "error.hpp"
#include "jwt_mint.hpp"
#include "support/api_fixtures.hpp"

using namespace kel_ctrl;
using namespace kel_ctrl::api;
using kel_ctrl::testing::ApiTestServer;
using kel_ctrl::testing::header_or_empty;
using kel_ctrl::testing::CannedReply;
using kel_ctrl::testing::LoopbackHttpServer;
using kel_ctrl::testing::mint_jwt;
using kel_ctrl::testing::RecordedRequest;
namespace asio = boost::asio;

namespace {

// Answers the size of the JSON body it read.
asio::awaitable<HttpResponse> read_size(ApiState, Request& req) {
  // The error side of the result is already a usable answer, so a refusal such as 413 or 415 goes
  // out as read_json_text made it, and the handler adds nothing.
  auto text = co_await read_json_text(req);
  if (!text) co_return std::move(text).error();
  co_return json_response(200, {{"bytes", text->size()}});
}

// The API's own routes plus protected stand-ins for handlers that land later.
std::vector<Route> routes_with_stand_ins(const ApiState& state) {
  // These entries are collected first because the filter below compares the real table against
  // them.
  std::vector<Route> routes;
  routes.push_back({Method::Get, "/sandboxes/:id",
                    [](ApiState, Request& req) -> asio::awaitable<HttpResponse> {
                      co_return AppError::sandbox_not_found(*req.param("id")).into_response();
                    }});
  routes.push_back({Method::Get, "/whoami", [](ApiState, Request& req) -> asio::awaitable<HttpResponse> {
                      // An identity without an account or user prints as empty strings, which lets
                      // a test tell a caller named by a JWT from one admitted by the internal key.
                      co_return json_response(200, {{"account", req.identity.account_id.value_or("")},
                                                    {"user", req.identity.user_id.value_or("")}});
                    }});
  routes.push_back({Method::Post, "/sandboxes/:id/backup", read_size});
  routes.push_back({Method::Get, "/fault", [](ApiState, Request&) -> asio::awaitable<HttpResponse> {
                      throw std::runtime_error("boom");
                      // Never reached, but the co_return makes this lambda a coroutine. Without it
                      // the exception would leave the plain call itself instead of surfacing when
                      // the returned awaitable is awaited.
                      co_return HttpResponse{};
                    }});
  routes.push_back({Method::Post, "/sandboxes/:id/stop", [](ApiState, Request&) -> asio::awaitable<HttpResponse> {
                      HttpResponse r;
                      // Answers without touching the request body, which the keep-alive test
                      // relies on to leave unread bytes on the connection.
                      r.status = 204;
                      co_return r;
                    }});
  // The real table, less the routes the stand-ins take over.
  std::vector<Route> table;
  for (auto& r : route_table(state)) {
    bool replaced = false;
    for (const auto& s : routes) replaced = replaced || (s.method == r.method && s.path == r.path);
    if (!replaced) table.push_back(std::move(r));
  }
  table.insert(table.end(), std::make_move_iterator(routes.begin()), std::make_move_iterator(routes.end()));
  return table;
}

ApiState jwt_state() {
  ApiState s;
  // The same secret is passed to mint_jwt by the tests; changing one without the other turns the
  // valid tokens into refused ones.
  s.jwt_secret = "s";
  return s;
}

// Sends raw bytes on one connection from `local` (bound before connecting) and reads until
// `responses` answers have arrived or the server closes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::size_t responses,
                         std::shared_ptr<TunnelledPeers> tunnel = nullptr) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.open(asio::ip::tcp::v4());
  // Port 0 lets the system pick the local port now rather than during connect, so the endpoint is
  // known early enough to be listed in `tunnel` before the server can see the connection.
  s.bind({asio::ip::make_address("127.0.0.1"), 0});
  if (tunnel) tunnel->add(s.local_endpoint());
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(bytes));
  std::string got;
  boost::system::error_code ec;
  // A close by the server sets `ec` and ends the loop; that last read returns 0 bytes, so the
  // append before the check adds nothing.
  while (!ec) {
    std::array<char, 4096> buf;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf.data(), n);
    // Counted afresh over the whole text after each read, so a status line split between two reads
    // is still found.
    std::size_t seen = 0;
    for (auto p = got.find("HTTP/1.1 "); p != std::string::npos; p = got.find("HTTP/1.1 ", p + 1)) ++seen;
    // The end of an answer is guessed from a closing brace, not from Content-Length. The last
    // expected answer must therefore end in a JSON object; with an empty or plain-text body the
    // loop goes on until the server closes the connection.
    if (seen >= responses && got.rfind("\r\n\r\n") != std::string::npos && got.ends_with("}")) break;
  }
  // Done while the socket is still open, since its local endpoint can no longer be asked for once
  // it is closed, and the system may later give the port to another connection.
  if (tunnel) tunnel->remove(s.local_endpoint());
  return got;
}

}  // namespace

TEST(ApiServer, OptionsIsAnsweredByCorsWithoutReachingRoutes) {
  ApiState state = jwt_state();
  ApiTestServer server(state, routes_with_stand_ins(state));
  // An unknown path, a protected one and a public one: without a token an ordinary GET would give
  // different statuses for them, so three equal 200s show that the answer comes before routing and
  // authentication.
  for (const char* path : {"/anything", "/sandboxes/sb-1", "/health"}) {
    SCOPED_TRACE(path);
    auto r = server.send("OPTIONS", path);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(header_or_empty(r, "access-control-allow-methods"), "*");
    EXPECT_EQ(header_or_empty(r, "access-control-allow-headers"), "*");
    EXPECT_EQ(header_or_empty(r, "access-control-allow-origin"), "*");
    EXPECT_EQ(header_or_empty(r, "access-control-expose-headers"), "");
  }
  // The counterpart to the loop: an ordinary answer exposes its headers and lists what it varies
  // on, while the OPTIONS answer leaves the exposed headers out.
  auto get = server.send("GET", "/health");
  EXPECT_EQ(header_or_empty(get, "access-control-expose-headers"), "*");
  EXPECT_EQ(header_or_empty(get, "vary"), "origin, access-control-request-method, access-control-request-headers");
}

TEST(ApiServer, EveryAnswerCarriesTheRequestId) {
  ApiState state = jwt_state();
  ApiTestServer server(state, routes_with_stand_ins(state));
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
  };
  // No credentials are sent, so the table also fixes the order of checks: an unknown path gives
  // 404 and a wrong method on a public path 405, and only the protected route answers 401.
  for (auto c : {Case{"GET", "/health", 200}, Case{"GET", "/nowhere", 404}, Case{"POST", "/health", 405},
                 Case{"GET", "/sandboxes/sb-1", 401}, Case{"OPTIONS", "/x", 200}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto sent = server.send(c.method, c.path, {{"x-request-id", "abc"}});
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(header_or_empty(sent, "x-request-id"), "abc");
    // Without an id from the client the server makes one of 36 characters, whereas the "abc" above
    // came back unchanged.
    auto fresh = server.send(c.method, c.path);
    EXPECT_EQ(header_or_empty(fresh, "x-request-id").size(), 36u);
    if (c.status == 401) {
      auto body = nlohmann::json::parse(fresh.body);
      // The id in the error body has to be the one in the header, so that a caller can quote
      // either of them.
      EXPECT_EQ(body["trace_id"], header_or_empty(fresh, "x-request-id"));
    }
  }
}

TEST(ApiServer, BearerJwtsAreCheckedWithTheReportedTexts) {
  ApiState state = jwt_state();
  state.internal_api_key = "internal-key";
  ApiTestServer server(state, routes_with_stand_ins(state));
  // Read once, so that the expiry times in the table are all offsets from the same moment: 61 s in
  // the past for the expired token, 600 s ahead for the others.
  const std::int64_t now = unix_now();
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    unsigned status;
    std::string error;  // the refusal's text; empty when the request passes
  };
  // The internal key is configured next to the JWT secret, so both kinds of bearer token are tried
  // against one server and must not get in each other's way.
  const Case cases[] = {
      {"expired 61 s ago", "Bearer " + mint_jwt({{"exp", now - 61}}, "s"), 401,
       "JWT authentication error: JWT validation failed: ExpiredSignature"},
      {"HS512", "Bearer " + mint_jwt({{"exp", now + 600}}, "s", "HS512"), 401,
       "JWT authentication error: JWT validation failed: InvalidAlgorithm"},
      {"valid", "Bearer " + mint_jwt({{"exp", now + 600}, {"accountId", "acc"}, {"sub", "u"}}, "s"), 200, ""},
      {"no header", std::nullopt, 401, "JWT authentication error: Authorization header is required"},
      {"Basic", "Basic abc", 401, "JWT authentication error: Authorization header must start with 'Bearer '"},
      {"lower-case bearer", "bearer abc", 401,
       "JWT authentication error: Authorization header must start with 'Bearer '"},
      {"byte 0x80", "Bearer \x80", 401, "JWT authentication error: Invalid Authorization header format"},
      {"internal key", "Bearer internal-key", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed id makes the trace_id in the refusal predictable, which allows the whole body to be
    // compared below.
    http::Headers headers{{"x-request-id", "req-1"}};
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    auto r = server.send("GET", "/whoami", headers);
    EXPECT_EQ(r.status, c.status);
    if (c.error.empty()) continue;
    // nlohmann::json keeps object keys sorted and dump() writes no blanks, so this is an exact
    // comparison of bytes, with "error" ahead of "trace_id".
    EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}, {"trace_id", "req-1"}}).dump());
  }
  // Only a verified JWT names the caller.
  auto who = server.send("GET", "/whoami",
                         {{"Authorization", "Bearer " + mint_jwt({{"exp", now + 600}, {"accountId", "acc"}, {"sub", "u"}}, "s")}});
  EXPECT_EQ(who.body, R"({"account":"acc","user":"u"})");
  // The internal key lets the request through but carries no claims, so both fields fall back to
  // empty strings.
  EXPECT_EQ(server.send("GET", "/whoami", {{"Authorization", "Bearer internal-key"}}).body, R"({"account":"","user":""})");
  // The 405 of a protected path comes after authentication.
  EXPECT_EQ(server.send("DELETE", "/whoami").status, 401u);
  EXPECT_EQ(server.send("DELETE", "/whoami", {{"Authorization", "Bearer internal-key"}}).status, 405u);
}

// Configurations and header values (an empty one, trailing blanks, which HTTP/1.1 cannot
// carry as such) checked in-process.
TEST(AuthLayer, CredentialKindsUnderEachConfiguration) {
  const std::string jwt = "Bearer " + mint_jwt({{"exp", unix_now() + 600}}, "s");
  // Takes optionals so that a case can tell an unset secret (nullopt) from one set to an empty
  // string; both are expected to count as not configured.
  auto configured = [](std::optional<std::string> secret, std::optional<std::string> key,
                       std::optional<std::string> auth_url = std::nullopt) {
    ApiState st;
    st.jwt_secret = std::move(secret);
    st.internal_api_key = std::move(key);
    st.auth_server_url = std::move(auth_url);
    return st;
  };
  struct Case {
    const char* name;
    ApiState state;
    std::string authorization;
    std::string error;  // empty: passed
  };
  const Case cases[] = {
      {"empty value", configured("s", "internal-key"), "",
       "JWT authentication error: Authorization header must start with 'Bearer '"},
      {"internal key and a blank", configured("s", "internal-key"), "Bearer internal-key ",
       "JWT authentication error: JWT validation failed: InvalidToken"},
      {"internal key with the API-key prefix asks no auth server", configured(std::nullopt, "tovu_key_internal"),
       "Bearer tovu_key_internal", ""},
      {"JWT with only an internal key", configured(std::nullopt, "internal-key"), jwt,
       "JWT authentication error: JWT validation failed: JWT authentication is not configured"},
      {"JWT with an empty secret and an internal key", configured("", "internal-key"), jwt,
       "JWT authentication error: JWT validation failed: JWT authentication is not configured"},
      {"auth server down", configured("s", std::nullopt, "http://127.0.0.1:1"), "Bearer tovu_key_x",
       "JWT authentication error: Failed to validate API key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own configuration, so it needs an app of its own, with routes built from
    // the same state.
    auto app = create_app(c.state, routes_with_stand_ins(c.state));
    auto r = kel_ctrl::testing::run_request(*app, Request::make("GET", "/whoami", {{"Authorization", c.authorization}}));
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200u);
      continue;
    }
    EXPECT_EQ(r.status, 401u);
    // Only the start is compared because the case with an unreachable auth server lists just the
    // fixed part of its text; what follows the colon describes the connection failure.
    EXPECT_TRUE(nlohmann::json::parse(r.body)["error"].get<std::string>().starts_with(c.error)) << r.body;
  }
}

TEST(ApiServer, ApiKeysAreValidatedAtTheAuthServer) {
  LoopbackHttpServer auth([](const RecordedRequest& r) {
    // Accepts one exact body, byte for byte. A key sent with other spacing or another field name
    // gets 401, and the first request below would then fail.
    return CannedReply{r.body == R"({"apiKey":"tovu_key_good"})" ? 204u : 401u, {}, ""};
  });
  ApiState state = jwt_state();
  // The extra slashes check how the address is joined to the path: the recorded target below must
  // still start with a single slash.
  state.auth_server_url = auth.url() + "//";
  ApiTestServer server(state, routes_with_stand_ins(state));
  EXPECT_EQ(server.send("GET", "/whoami", {{"Authorization", "Bearer tovu_key_good"}}).status, 200u);
  auto refused = server.send("GET", "/whoami", {{"Authorization", "Bearer tovu_key_bad"}});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "JWT authentication error: Invalid or expired API key");
  auto seen = auth.requests();
  // One call to the auth server for each key presented. It is an ASSERT because the lines below
  // index into the list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/api-keys/validate");
  EXPECT_EQ(seen[0].body, R"({"apiKey":"tovu_key_good"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");

  // Same JWT secret but no auth server address: a token with the API-key prefix is refused with a
  // text that names the missing setting, not tried as a JWT.
  ApiState no_auth = jwt_state();
  ApiTestServer unconfigured(no_auth, routes_with_stand_ins(no_auth));
  auto r = unconfigured.send("GET", "/whoami", {{"Authorization", "Bearer tovu_key_good"}});
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"],
            "JWT authentication error: API key authentication requires AUTH_SERVER_URL to be configured");
}

TEST(ApiServer, BodiesAreReadUpToTheRouteLimit) {
  ApiState state = jwt_state();
  state.internal_api_key = "k";
  ApiTestServer server(state, routes_with_stand_ins(state));
  http::Headers headers{{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  // Blanks alone are not a JSON document, yet the answer is 200: read_json_text checks the content
  // type and the size and leaves parsing to its caller.
  auto at_limit = server.send("POST", "/sandboxes/sb-1/backup", headers, std::string(kDefaultBodyLimit, ' '));
  EXPECT_EQ(at_limit.status, 200u);
  // 2097152 is 2 * 1024 * 1024, so a change to kDefaultBodyLimit must be repeated here. A body of
  // exactly the limit is still accepted.
  EXPECT_EQ(at_limit.body, R"({"bytes":2097152})");
  // One byte more tips it over. The refusal is plain text without a trace_id, but it still carries
  // a request id in its header.
  auto over = server.send("POST", "/sandboxes/sb-1/backup", headers, std::string(kDefaultBodyLimit + 1, ' '));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(header_or_empty(over, "x-request-id").size(), 36u);
  auto text = server.send("POST", "/sandboxes/sb-1/backup", {{"Authorization", "Bearer k"}, {"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(text.status, 415u);
  EXPECT_EQ(text.body, "Expected request with `Content-Type: application/json`");
}

TEST(ApiServer, EachRouteReadsUnderItsOwnLimit) {
  // A route with a limit of its own, smaller than the default so the test moves little data.
  ApiState state;
  auto routes = routes_with_stand_ins(state);
  routes.push_back({Method::Post, "/small", read_size, Group::Protected, 4096});
  auto app = create_app(state, std::move(routes));
  const HeaderList headers{{"Content-Type", "application/json"}};
  // Runs in-process, with no secret or key in the state, so the posts need no Authorization
  // header.
  auto post = [&](const char* path, std::size_t n) {
    return kel_ctrl::testing::run_request(*app, Request::make("POST", path, headers, std::string(n, ' ')));
  };
  EXPECT_EQ(post("/small", 4096).body, R"({"bytes":4096})");
  EXPECT_EQ(post("/small", 4097).status, 413u);
  // The size refused on /small passes here, which shows that the limit belongs to the matched
  // route and is not shared by the app.
  EXPECT_EQ(post("/sandboxes/sb-1/backup", 4097).status, 200u);
}

TEST(ApiServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  ApiState state;  // loopback-only mode: no token needed from 127.0.0.1
  ApiTestServer server(state, routes_with_stand_ins(state));
  // The first body is never read by its handler; the connection still serves the next request.
  std::string two = "POST /sandboxes/sb-1/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
                    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Both requests go out in one write. If the five bytes of "hello" were left in the stream, the
  // second request line would read "helloGET /health", so a correct second answer proves they were
  // skipped.
  std::string got = raw_exchange(server.port(), two, 2);
  EXPECT_NE(got.find("HTTP/1.1 204"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"status":"ok"})"), std::string::npos) << got;
}

TEST(ApiServer, LoopbackOnlyModeRefusesBrowsersAndRemotePeers) {
  ApiState state;
  state.api_hostname = "api.example";
  // Shared between the server, which looks peers up in it, and raw_exchange, which adds its own
  // endpoint for the length of one connection.
  auto tunnel = std::make_shared<TunnelledPeers>();
  ApiTestServer server(state, routes_with_stand_ins(state), ServerOptions{.tunnelled = tunnel});
  struct Case {
    const char* name;
    http::Headers headers;
    unsigned status;
  };
  // The last two rows turn on the dot before the suffix: "abc.api.example" ends in ".api.example"
  // and passes, while "evilapi.example" ends only in "api.example" and is refused.
  const Case cases[] = {
      {"no Origin", {}, 200},
      {"loopback Origin", {{"Origin", "http://localhost:3000"}}, 200},
      {"loopback v6 Origin", {{"Origin", "http://[::1]:8080"}}, 200},
      {"foreign Origin", {{"Origin", "http://evil.example"}}, 403},
      {"null Origin", {{"Origin", "null"}}, 403},
      {"rebound Host", {{"Host", "evil.example"}}, 403},
      {"Host under API_HOSTNAME", {{"Host", "abc.api.example"}}, 200},
      {"Host merely ending like API_HOSTNAME", {{"Host", "evilapi.example"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = server.send("GET", "/whoami", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      // Even this early refusal is a JSON error with a trace_id, not a bare status.
      EXPECT_TRUE(nlohmann::json::parse(r.body).contains("trace_id")) << r.body;
    }
  }
  // A tunnelled connection arrives on loopback but stands for a remote caller.
  std::string got = raw_exchange(server.port(), "GET /whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 1, tunnel);
  // The same request without Origin or token got 200 in the table above; only the entry in
  // `tunnel` turns it into a 401.
  EXPECT_NE(got.find("HTTP/1.1 401"), std::string::npos) << got;
}

TEST(ApiServer, MalformedRequestsAndFaultingHandlersGetAnAnswer) {
  ApiState state;
  ApiTestServer server(state, routes_with_stand_ins(state));
  EXPECT_NE(raw_exchange(server.port(), "GET /x HTTP/1.1\r\nBad Header\r\n\r\n", 1).find("HTTP/1.1 400"),
            std::string::npos);
  // The text of the thrown exception ends up in the error message, after "Internal error: ".
  auto fault = server.send("GET", "/fault");
  EXPECT_EQ(fault.status, 500u);
  EXPECT_EQ(nlohmann::json::parse(fault.body)["error"], "Internal error: boom");
  // A handler that threw must not take the server down with it, so a further request is served.
  EXPECT_EQ(server.send("GET", "/health").status, 200u);
}

TEST(ApiServer, StartAnnouncesTheBoundPortAndServes) {
  boost::asio::io_context io;
  ::testing::internal::CaptureStdout();
  // Port 0 lets the system choose, so the line printed on stdout is the only way for this test to
  // learn the port. Capturing has to begin before this coroutine runs.
  asio::co_spawn(io, start_api_server_with_state(ApiState{}, 0, "127.0.0.1"), asio::detached);
  std::thread runner([&] { io.run(); });
  std::string line;
  // Waits up to 200 times 10 ms, about 2 s, for the line to appear.
  for (int i = 0; i < 200 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The announcement may still sit in the C library's buffer, and the capture sees only what has
    // been flushed.
    std::fflush(stdout);
    line = ::testing::internal::GetCapturedStdout();
    // Reading the captured text also ends the capture, so it has to be started again before the
    // next round.
    if (line.empty()) ::testing::internal::CaptureStdout();
  }
  ASSERT_TRUE(line.starts_with("tovvm-api listening on port ")) << line;
  std::string port = line.substr(std::string("tovvm-api listening on port ").size());
  // Drops the line break after the number, which would otherwise end up in the middle of the URL.
  port.pop_back();
  auto health = http::send_blocking({.url = "http://127.0.0.1:" + port + "/health"});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"status":"ok"})");
  // The server's coroutine keeps waiting for connections, so run() would not return by itself;
  // stopping the context first is what lets join() finish. `io` must outlive the thread, which
  // holds it by reference.
  io.stop();
  runner.join();
}

TEST(ApiServer, HealthAndCapabilitiesArePublic) {
  ApiState state = jwt_state();
  ApiTestServer server(state);
  // The query string must not take part in matching the path.
  auto health = server.send("GET", "/health?probe=1");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(header_or_empty(health, "content-type"), "application/json");
  auto head = server.send("HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  auto caps = server.send("GET", "/capabilities");
  EXPECT_EQ(caps.body,
            R"({"archiveSupportedDrivers":["apple_container","apple_virt"],"defaultDriver":"apple_container",)"
            R"("supportedDrivers":["apple_container","apple_virt"],"targetOs":"macos"})");
  // A 405 instead of a 401 without a token: on a public path the wrong method is reported
  // directly.
  EXPECT_EQ(server.send("POST", "/capabilities").status, 405u);
}

// Reads whatever the server sends on `s` until it closes or `timeout` passes; true if it closed.
bool read_until_closed(asio::ip::tcp::socket& s, std::chrono::milliseconds timeout, std::string* got = nullptr) {
  // Splits milliseconds into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    std::array<char, 4096> buf;
    // The timeout applies to each recv, not to the whole call, so a server that keeps sending
    // restarts the wait with each chunk.
    const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (n == 0) return true;
    // Covers a timeout as well as a real error such as a reset; callers see both as "not closed in
    // an orderly way".
    if (n < 0) return false;
    if (got) got->append(buf.data(), static_cast<std::size_t>(n));
  }
}

TEST(ApiServer, AnswersAreFramedForTheirVersionMethodAndStatus) {
  ApiState state;
  auto routes = routes_with_stand_ins(state);
  // A body on a 204 cannot be sent: the answer goes out without it and the connection lives on.
  routes.push_back({Method::Get, "/bodied-204", [](const ApiState&, Request&) -> asio::awaitable<HttpResponse> {
                      HttpResponse r;
                      r.status = 204;
                      r.body = "not allowed";
                      co_return r;
                    },
                    Group::Public});
  ApiTestServer server(state, std::move(routes));
  struct Case {
    std::string request;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The length 15 is that of {"status":"ok"}; the HEAD row expects the same figure with no body
  // after it. Each row ends with a request that makes the server close, by "Connection: close" or
  // by HTTP/1.0 without keep-alive, since the check below waits for that close.
  const std::vector<Case> cases = {
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "\r\nConnection: close\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}"},
       {"keep-alive"}},
      {"GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\nGET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
       {"HTTP/1.0 200 OK\r\n", "\r\nConnection: keep-alive\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}HTTP/1.0 200"},
       {"Connection: close"}},
      {"HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       {"\r\nContent-Length: 15\r\n\r\n"},
       {"status"}},
      {"POST /sandboxes/sb-1/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 204 No Content\r\n", "access-control-allow-origin: *\r\n", "Content-Length: 0\r\n\r\n"},
       {}},
      {"GET /bodied-204 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 204 No Content\r\n", "Content-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n", "{\"status\":\"ok\"}"},
       {"not allowed"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(s, asio::buffer(c.request));
    std::string got;
    // Must be true for the text to be complete; the substring checks that follow then run over
    // everything the server sent on this connection.
    EXPECT_TRUE(read_until_closed(s, std::chrono::seconds(10), &got)) << c.request;
    for (const auto& want : c.present) EXPECT_NE(got.find(want), std::string::npos) << c.request << "\n" << got;
    for (const auto& not_want : c.absent) EXPECT_EQ(got.find(not_want), std::string::npos) << c.request << "\n" << got;
    // Together with the Content-Length texts above: answers are framed by their length, not sent
    // in chunks.
    EXPECT_EQ(got.find("transfer-encoding"), std::string::npos) << got;
  }
}

TEST(ApiServer, OnlyAHeadThatTakesLongerThanTheIdleTimeClosesTheConnection) {
  ApiState state;
  auto routes = routes_with_stand_ins(state);
  routes.push_back({Method::Get, "/slow", [](const ApiState&, Request&) -> asio::awaitable<HttpResponse> {
                      // Runs for 1000 ms against an idle time of 600 ms, so a deadline that also
                      // covered the handler would cut this answer off.
                      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1000));
                      co_await t.async_wait(asio::use_awaitable);
                      co_return json_response(200, {{"slow", true}});
                    },
                    Group::Public});
  ApiTestServer server(state, std::move(routes), ServerOptions{.idle_timeout = std::chrono::milliseconds(600)});
  const asio::ip::tcp::endpoint api{asio::ip::make_address("127.0.0.1"), server.port()};
  // Never run: the client sockets use only blocking calls and need the context just to exist.
  asio::io_context io;

  // Requests 150 ms apart for well past the idle time, and a handler slower than it: all served.
  asio::ip::tcp::socket busy(io);
  busy.connect(api);
  std::string answers;
  // Six pauses of 150 ms make 900 ms, plus 1000 ms in the slow handler, so the connection outlives
  // the 600 ms several times over and stays open only if the deadline starts anew for each
  // request.
  for (int i = 0; i < 6; ++i) {
    const std::string path = i == 3 ? "/slow" : "/health";
    asio::write(busy, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // A fresh buffer each round loses nothing, because the next request is not sent until this
    // answer has been read up to its closing brace.
    asio::streambuf in;
    asio::read_until(busy, in, "}");
    answers += std::string(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_NE(answers.find(R"({"slow":true})"), std::string::npos) << answers;
  // Each answer is one flat object and so holds one closing brace; six braces mean six complete
  // answers.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), '}'), 6) << answers;

  // Half a head, then silence: closed after the idle time; a silent connection likewise.
  for (const std::string start : {"GET /health HTTP/1.1\r\nHo", ""}) {
    // Taken before connecting: the server's deadline cannot start earlier.
    const auto t0 = std::chrono::steady_clock::now();
    asio::ip::tcp::socket idle(io);
    idle.connect(api);
    if (!start.empty()) asio::write(idle, asio::buffer(start));
    EXPECT_TRUE(read_until_closed(idle, std::chrono::seconds(10))) << start;
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound catches a close that comes too early. The upper bound stays below the 10 s
    // receive timeout, leaving room for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(600)) << start;
    EXPECT_LT(took, std::chrono::seconds(5)) << start;
  }
  EXPECT_EQ(server.send("GET", "/health").status, 200u);
}

TEST(ApiServer, ConnectionsOnShardsStayOnTheirThreadAcrossWaits) {
  // Declared before the server: its connections end before their contexts do.
  runtime::IoShards shards(2);
  std::vector<Route> routes;
  routes.push_back({Method::Get, "/where",
                    [](const ApiState&, Request&) -> asio::awaitable<HttpResponse> {
                      // A thread id cannot be stored in JSON, so its hash stands in for it.
                      const auto id = [] { return std::hash<std::thread::id>{}(std::this_thread::get_id()); };
                      const auto before = id();
                      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
                      co_await t.async_wait(asio::use_awaitable);
                      // Two different suspensions lie between the readings: a timer on the
                      // connection's own executor, then work handed to another pool. Coming back
                      // from that pool is where a coroutine could end up on the wrong thread.
                      co_await runtime::blocking(runtime::shared_pool(), [] {});
                      co_return json_response(200, {{"before", before}, {"after", id()}});
                    },
                    Group::Public});
  ServerOptions options;
  // Held as a plain pointer, so the options do not keep the shards alive.
  options.shards = &shards;
  ApiTestServer server(ApiState{}, std::move(routes), options);
  std::vector<std::size_t> threads;
  for (int i = 0; i < 2; ++i) {
    auto r = server.send("GET", "/where");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto body = nlohmann::json::parse(r.body);
    // Equal hashes mean the handler resumed on the thread it started on.
    EXPECT_EQ(body["before"], body["after"]) << r.body;
    threads.push_back(body["before"].get<std::size_t>());
  }
  // One connection each, placed on the shards in turn.
  EXPECT_NE(threads[0], threads[1]);
}
