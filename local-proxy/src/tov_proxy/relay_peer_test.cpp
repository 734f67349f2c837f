// Connection strings and relay codes against tools/bin/dev-cloud, and the relayed path through
// its home relay.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tov_proxy/client.hpp"
#include "tov_proxy/relay_codes.hpp"
#include "tov_proxy/relay_link.hpp"
#include "tov_proxy/server.hpp"
#include "tov_proxy/test_util.hpp"

namespace tov_proxy {
namespace {
using namespace test;

// Lists the requests dev-cloud has logged so far, in log order, as "METHOD path". Each log line
// must be a JSON object with both keys; a line that is not JSON throws and fails the test.
std::vector<std::string> paths(const DevCloud& cloud) {
  std::vector<std::string> out;
  std::istringstream in(cloud.log());
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    out.push_back(j["method"].get<std::string>() + " " + j["path"].get<std::string>());
  }
  return out;
}

// Builds the same address on each call, which lets a test register it twice and compare the codes.
// No test connects to port 9; the ticket is only stored, fetched and parsed.
std::string a_ticket() {
  EndpointAddr a;
  a.id[0] = 1;
  a.direct = {{asio::ip::make_address("127.0.0.1"), 9}};
  return serialize_ticket(a);
}

// Covers both accepted shapes, object and one-element array, and the exact error texts, since
// callers pass those on to the user.
TEST(RelayAnswer, DecodesLeniently) {
  struct Case {
    std::string body;
    std::string value_or_error;
    bool ok;
  } cases[] = {
      {R"({"code":"c1","extra":1})", "c1", true},
      {R"(["c1"])", "c1", true},
      {R"({})", "missing field `code`", false},
      {R"({"code":"a","code":"b"})", "duplicate field `code`", false},
      {R"({"code":5})", "invalid type: integer `5`, expected a string", false},
      {R"(["a","b"])", "invalid length 2, expected struct RelayRegisterResponse with 1 element", false},
      {R"("c1")", "invalid type: string \"c1\", expected struct RelayRegisterResponse", false},
  };
  for (const auto& c : cases) {
    auto r = decode_relay_answer(c.body, "code", "RelayRegisterResponse");
    // Has to be an ASSERT: the next line reads either the value or the error, and reading the
    // wrong one is undefined.
    ASSERT_EQ(bool(r), c.ok) << c.body;
    EXPECT_EQ(c.ok ? *r : r.error(), c.value_or_error) << c.body;
  }
  // The text comes from the JSON library, so only the failure itself is checked.
  EXPECT_FALSE(decode_relay_answer("not json", "code", "RelayRegisterResponse"));
}

TEST(RelayCodes, RegisterAndResolveForms) {
  asio::io_context io;
  DevCloud cloud;
  const auto ticket = a_ticket();
  // The two extra slashes check that the base URL is trimmed; otherwise the request path would not
  // match the "POST /api/register" counted below.
  const auto http_url = run(io, register_with_relay(cloud.url + "//", ticket));
  ASSERT_TRUE(http_url) << http_url.error().joined();
  EXPECT_EQ(*http_url, "tovu://" + cloud.host + "/code1");
  EXPECT_EQ(run(io, register_with_relay(cloud.url, ticket)).value(), *http_url) << "same ticket, same code here";

  // Resolving the short form looks the code up at http:// + host, or at the relay given.
  EXPECT_EQ(serialize_ticket(run(io, resolve_ticket(*http_url, std::nullopt)).value()), ticket);
  // The host in the string cannot be resolved, so success proves that the given relay was asked
  // instead.
  EXPECT_EQ(serialize_ticket(run(io, resolve_ticket("tovu://nowhere.invalid/code1", cloud.url)).value()), ticket);
  EXPECT_EQ(serialize_ticket(run(io, resolve_ticket("tovu://code1", cloud.url)).value()), ticket);
  // A code with a path: everything after the first "/" is the code.
  auto nested = run(io, resolve_ticket("tovu://" + cloud.host + "/base/code1", std::nullopt));
  // The whole "base/code1" is sent as the code. The relay does not know it, and its error status
  // becomes the lookup error.
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "ticket not found on relay server");
  auto p = paths(cloud);
  // The three successful resolves above make one lookup each; the nested form is logged under its
  // own path and does not count here.
  EXPECT_EQ(std::count(p.begin(), p.end(), "GET /api/lookup/code1"), 3);
  EXPECT_EQ(std::count(p.begin(), p.end(), "GET /api/lookup/base/code1"), 1);
  EXPECT_EQ(std::count(p.begin(), p.end(), "POST /api/register"), 2);

  // These strings are all rejected without a request. They pin the edges: the scheme is
  // case-sensitive, 63 characters are a short code, and 64 are taken as a ticket and fail in the
  // ticket parser instead.
  struct Case {
    std::string connection;
    std::optional<std::string> relay;
    std::string error;
  } cases[] = {
      {"TOVU://" + ticket, std::nullopt, "connection string must start with tovu://"},
      {"tovu:/", std::nullopt, "connection string must start with tovu://"},
      {"tovu://" + std::string(63, 'a'), std::nullopt, "short code requires a relay URL (use -r)"},
      {"tovu://" + std::string(64, 'a'), std::nullopt, "invalid ticket: checksum mismatch"},
      {"tovu://" + std::string(64, '1'), std::nullopt, "invalid ticket: not lower-case base32 text"},
  };
  for (const auto& c : cases) {
    auto r = run(io, resolve_ticket(c.connection, c.relay));
    ASSERT_FALSE(r) << c.connection;
    EXPECT_EQ(r.error().joined(), c.error);
  }
}

TEST(RelayCodes, RelayFailures) {
  asio::io_context io;
  // The injected 500 applies to one registration, so the refused call has to come first; the later
  // start against the same relay needs a working answer.
  DevCloud cloud({"--fail", "POST /api/register 500x1"});
  auto refused = run(io, register_with_relay(cloud.url, a_ticket()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "relay server returned an error");
  // cloud.host has no scheme, so this fails before anything is sent.
  auto no_scheme = run(io, register_with_relay(cloud.host, a_ticket()));
  ASSERT_FALSE(no_scheme);
  EXPECT_EQ(no_scheme.error().message(), "failed to contact relay server");
  auto missing = run(io, lookup_from_relay(cloud.url, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ticket not found on relay server");

  // A relay that cannot be reached fails the start; the same start then succeeds.
  EchoTarget target(io);
  EndpointOptions o;
  // Port 0 lets the system pick a free port, so both starts can use the same options.
  o.bind = "127.0.0.1:0";
  // The endpoint binds and starts accepting before registration is tried, so this also exercises a
  // start that has to give up an endpoint already running.
  auto dead = run(io, Server::start_with_options("127.0.0.1", target.port(), "http://127.0.0.1:1", o));
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().joined().starts_with("failed to contact relay server: ")) << dead.error().joined();
  auto live = run(io, Server::start_with_options("127.0.0.1", target.port(), cloud.url, o));
  ASSERT_TRUE(live) << live.error().joined();
  // Only the prefix is compared, as the number depends on how many codes the relay has handed out.
  EXPECT_TRUE(live->connection_url().starts_with("tovu://" + cloud.host + "/code"));
}

// Both endpoints use dev-cloud as home relay; the ticket carries no direct address, so the
// connection runs through the relay.
TEST(HomeRelay, RelayedPathCarriesStreams) {
  asio::io_context io;
  DevCloud cloud;
  EchoTarget target(io);
  EndpointOptions o;
  o.bind = "127.0.0.1:0";
  o.relays = {cloud.url};
  // Without a relay URL for codes, the connection string holds the ticket itself, which is why the
  // next step can cut the scheme and parse the rest.
  auto server = run(io, Server::start_with_options("127.0.0.1", target.port(), std::nullopt, o));
  ASSERT_TRUE(server) << server.error().joined();
  auto addr = parse_ticket(server->connection_url().substr(kScheme.size())).value();
  EXPECT_EQ(addr.relay_url, cloud.url);
  // Leaves the home relay as the only route; with a direct address the test could pass without
  // using the relay.
  addr.direct.clear();
  auto client = run(io, Client::connect_with_options(std::string(kScheme) + serialize_ticket(addr), std::nullopt,
                                                     "127.0.0.1", 0, o));
  ASSERT_TRUE(client) << client.error().joined();
  // Runs in the background on the same io_context while exchange drives the traffic; its result is
  // ignored.
  asio::co_spawn(io, Client::run(*client), [](std::exception_ptr, Result<void>) {});
  // 200000 bytes exceed the 65600-byte frame limit, so the data needs at least four relay frames
  // in each direction.
  EXPECT_EQ(run(io, exchange(client->local_endpoint(), std::string(200000, 'r'))), std::string(200000, 'r'));
  auto p = paths(cloud);
  // One upgrade each for server and client; a reconnect during the transfer would raise the count
  // and fail the test.
  EXPECT_EQ(std::count(p.begin(), p.end(), "GET /relay"), 2);
}

TEST(HomeRelay, UnreachableRelayWarnsWhileWaiting) {
  asio::io_context io;
  LogCapture logs;
  // Set before bind because warn_loop reads the interval when it arms its timer; a later change
  // would leave the first wait at one minute.
  RelayLink::warn_every = std::chrono::milliseconds(200);
  EndpointOptions o;
  o.bind = "127.0.0.1:0";
  o.relays = {"http://127.0.0.1:1"};
  auto ep = run(io, Endpoint::bind(o, {}));
  // bind succeeds even though the relay is unreachable; the link keeps trying in the background.
  ASSERT_TRUE(ep);
  // A warning every 200 ms while the relay stays out of reach.
  EXPECT_TRUE(run_until(io, [&] {
    // The trailing "connect" shows that the warning carries the cause from the last attempt, not
    // the initial "not connected yet".
    return logs.count("still waiting for the home relay relay=http://127.0.0.1:1: connect") >= 2;
  })) << logs.text();
  ep->close();
  settle(io, std::chrono::milliseconds(100));
  // warn_every is shared by the whole process, so the default is put back for later tests.
  RelayLink::warn_every = std::chrono::minutes(1);
}

}  // namespace
}  // namespace tov_proxy
