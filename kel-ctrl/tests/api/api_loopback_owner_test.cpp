// Loopback-only mode serves only the daemon's own user and root: the socket-owner look-up on
// live connections, the auth decision per owner and mode, and curl run as other users.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "api/app.hpp"
#include "api/auth.hpp"
#include "api/jwt.hpp"
#include "api/socket_owner.hpp"
#include "api_sandbox_fixture.hpp"
#include "jwt_mint.hpp"
#include "support/as_user.hpp"
#include "support/prerequisite.hpp"
#include "utils/read_file.hpp"

using namespace kel_ctrl;
using namespace kel_ctrl::api;
namespace asio = boost::asio;
using asio::ip::tcp;
using kel_ctrl::test::can_switch_users;
using kel_ctrl::test::curl_as;

namespace {

// The reason without its prefix; the checks below put "JWT authentication error: " in front of it.
constexpr const char* kOtherUser = "loopback client of another user";
// User id that curl is run under when a request has to come from someone other than the daemon's
// user or root.
constexpr std::uint32_t kNobody = 65534;

// One connected pair on `listen_on`, the client connecting to `connect_to`.
struct Pair {
  // Has to stay the first member: the acceptor and both sockets are built on it, and members are
  // destroyed in reverse order, so it outlives them.
  asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket client{io}, accepted{io};
  // Port 0 lets the kernel choose a free port, which the client then reads from the acceptor.
  // Connecting before accepting does not block forever in this single thread, because the acceptor
  // is already listening and the kernel finishes the handshake from its backlog.
  Pair(const char* listen_on, const char* connect_to) : acceptor(io, {asio::ip::make_address(listen_on), 0}) {
    client.connect({asio::ip::make_address(connect_to), acceptor.local_endpoint().port()});
    acceptor.accept(accepted);
  }
  // What the server sees: the peer as accepted, its own end.
  tcp::endpoint peer() const { return accepted.remote_endpoint(); }
  tcp::endpoint server() const { return accepted.local_endpoint(); }
};

TEST(LoopbackSocketOwner, NamesTheOwnerOfLiveConnectionsOnly) {
  struct Case {
    const char* name;
    const char* listen_on;
    const char* connect_to;
    const char* proc_table;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1", "/proc/net/tcp"},
      {"IPv6", "::1", "::1", "/proc/net/tcp6"},
      {"IPv4 client of a dual-stack listener (v4-mapped peer)", "::", "127.0.0.1", "/proc/net/tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(c.listen_on, c.connect_to);
    // This process opened the client socket itself, so the owner must be its own effective user.
    EXPECT_EQ(loopback_socket_owner(pair.peer(), pair.server()), ::geteuid());
    // The kernel's text table gives the same owner (the fallback reads it when netlink is missing).
    auto table = utils::read_file_bytes(c.proc_table);
    ASSERT_TRUE(table);
    // Taken from the client's side, so in the dual-stack case both addresses are plain IPv4, as
    // the table lists them, where pair.peer() gives the v4-mapped form.
    tcp::endpoint peer = pair.client.local_endpoint(), server = pair.client.remote_endpoint();
    EXPECT_EQ(owner_from_proc_table(*table, peer, server), ::geteuid());
    // No connection has these ends, though the listener holds that address and port.
    EXPECT_EQ(loopback_socket_owner(pair.server(), pair.server()), std::nullopt);
    // A client that has closed its socket can no longer be identified (the kernel would report
    // its lingering connection as root's).
    pair.client.close();
    // Leaves the kernel a moment to process the close. The accepted end stays open, so its
    // addresses can still be read for the look-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(loopback_socket_owner(pair.peer(), pair.server()), std::nullopt);
  }
}

TEST(LoopbackSocketOwner, ReadsTheProcTableFormat) {
  // Rows as the kernel prints them: 127.0.0.1:40000 -> 127.0.0.1:8080 and the reverse end.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
      "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 222 1\n"
      "   2: 0100007F:9C41 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n";
  const auto server = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8080);
  struct Case {
    const char* name;
    std::uint16_t peer_port;
    std::optional<std::uint32_t> owner;
  };
  for (auto c : {Case{"open socket", 40000, 1000}, Case{"closed (time-wait) socket", 40001, std::nullopt},
                 Case{"no row", 40002, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owner_from_proc_table(table, {asio::ip::make_address("127.0.0.1"), c.peer_port}, server), c.owner);
  }
}

// A route whose handler answers 200 and looks at nothing, so the status shows whether the request
// got past the auth decision.
std::vector<Route> probe_route() {
  return {{Method::Get, "/probe", [](ApiState, Request&) -> asio::awaitable<HttpResponse> {
             co_return json_response(200, {{"ok", true}});
           }}};
}

TEST(LoopbackOwnerAuth, OwnerDecidesOnlyWithoutACredential) {
  // Derived from the daemon's own id so that the two differ whichever user runs the tests; for
  // root it is 4242.
  const std::uint32_t stranger = daemon_uid() + 4242;
  ApiState loopback_only;
  ApiState with_jwt;
  with_jwt.jwt_secret = "s3cret";
  ApiState with_key;
  with_key.internal_api_key = "internal";
  // Expires 600 s after the current time, well beyond the length of the test.
  const std::string token = kel_ctrl::testing::mint_jwt({{"sub", "u"}, {"exp", unix_now() + 600}}, "s3cret");
  struct Case {
    const char* name;
    const ApiState* state;
    std::optional<std::uint32_t> uid;
    bool tunnelled;
    std::optional<std::string> bearer;
    unsigned status;
    std::string error;
  };
  // With no credential configured the owner decides: a token does not help a stranger, an unknown
  // owner is refused like one, and a tunnelled request is refused even when the uid is the
  // daemon's. Once a secret or key is set, the owner no longer counts in either direction: a
  // stranger with the right bearer gets in, the daemon's user without one does not.
  const Case cases[] = {
      {"daemon's user", &loopback_only, daemon_uid(), false, {}, 200, ""},
      {"root", &loopback_only, 0, false, {}, 200, ""},
      {"another user", &loopback_only, stranger, false, {}, 401, kOtherUser},
      {"another user with a token", &loopback_only, stranger, false, token, 401, kOtherUser},
      {"owner unknown", &loopback_only, std::nullopt, false, {}, 401, kOtherUser},
      {"tunnelled, daemon's user", &loopback_only, daemon_uid(), true, {}, 401,
       "Only local clients may use this API without a configured credential"},
      {"JWT: another user, valid token", &with_jwt, stranger, false, token, 200, ""},
      {"JWT: owner unknown, valid token", &with_jwt, std::nullopt, false, token, 200, ""},
      {"JWT: daemon's user, no token", &with_jwt, daemon_uid(), false, {}, 401, "Authorization header is required"},
      {"internal key: another user", &with_key, stranger, false, "internal", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = create_app(*c.state, probe_route());
    Request req = Request::make("GET", "/probe", {{"Host", "127.0.0.1"}});
    if (c.bearer) req.headers.emplace_back("Authorization", "Bearer " + *c.bearer);
    // The owner is written straight into the request, with no real socket behind it, so foreign
    // owners can be tried without root rights.
    req.peer.uid = c.uid;
    req.peer.tunnelled = c.tunnelled;
    auto resp = kel_ctrl::testing::run_request(*app, std::move(req));
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (!c.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(resp.body)["error"], "JWT authentication error: " + c.error);
    }
  }
}

// Real requests from other users need the right to switch users. That is checked before the base
// set-up, so a machine without it does not get as far as building the sandbox fixture.
class LoopbackOwnerAsRoot : public kel_ctrl::test::SandboxApiTest {
 protected:
  void SetUp() override {
    if (!can_switch_users()) SKIP_MISSING() << "needs root and setpriv to act as another user";
    SandboxApiTest::SetUp();
  }
};

TEST_F(LoopbackOwnerAsRoot, AnotherUsersClientCreatesNothing) {
  // What the other user is after: a writable mount of a folder of the daemon's user.
  const auto target = dir.path() / "daemon-user-folder";
  std::filesystem::create_directories(target);
  const std::string create = R"({"name":"pwn","backend_type":"sandboxexec","sandbox_type":"shell","mounts":[)"
                             R"({"host_path":")" + target.string() + R"(","sandbox_path":"/x","read_only":false}]})";
  // A second server over the same state, listening on ::1, so the refusal is tried over IPv6 as
  // well as on the fixture's own address.
  kel_ctrl::testing::ApiTestServer v6(state, std::nullopt, {}, "::1");
  for (const std::string& base : {server->url(), v6.url()}) {
    SCOPED_TRACE(base);
    auto refused = curl_as(kNobody, "POST", base + "/sandboxes", create);
    EXPECT_EQ(refused.status, 401u) << refused.body;
    auto body = nlohmann::json::parse(refused.body, nullptr, false);
    EXPECT_EQ(body["error"], std::string("JWT authentication error: ") + kOtherUser) << refused.body;
    EXPECT_TRUE(body.contains("trace_id")) << refused.body;
    // Root may list, and the empty list shows that the refused request left no sandbox behind.
    auto listed = curl_as(0, "GET", base + "/sandboxes");
    EXPECT_EQ(listed.status, 200u) << listed.body;
    EXPECT_EQ(listed.body, "[]");
  }
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST_F(LoopbackOwnerAsRoot, WithAJwtSecretTheCredentialDecides) {
  state.jwt_secret = "s3cret";
  // The server from the set-up was started before the secret was set, so it is replaced. The
  // address is asked for again in each request below because the new server may listen on another
  // port.
  server.emplace(state);
  const std::string token = kel_ctrl::testing::mint_jwt({{"sub", "u"}, {"exp", unix_now() + 600}}, "s3cret");
  // The exact reverse of the mode without a credential: the other user gets in with a token, and
  // root is refused without one.
  EXPECT_EQ(curl_as(kNobody, "GET", server->url() + "/sandboxes", "", token).status, 200u);
  auto without = curl_as(0, "GET", server->url() + "/sandboxes");
  EXPECT_EQ(without.status, 401u);
  EXPECT_NE(without.body.find("Authorization header is required"), std::string::npos) << without.body;
}

}  // namespace
