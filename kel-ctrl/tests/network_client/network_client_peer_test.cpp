// The cloud networks client against loopback peers: the dev-cloud stand-in, and a server that
// answers every request with one canned HTTP answer.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "daemon/daemon_fixtures.hpp"
#include "network_client/network_client.hpp"

namespace {

namespace asio = boost::asio;
namespace nc = kel_ctrl::network_client;
using asio::ip::tcp;
using daemon_test::DevCloud;
using daemon_test::run_sync;

// Answers every request on a loopback port with `raw` (status line, headers and body).
class CannedServer {
 public:
  // Port 0 lets the system choose a free port. The acceptor is already bound and listening when
  // the thread starts, so url() is valid at once and an early client waits in the queue. The
  // thread keeps its own copy of the answer.
  explicit CannedServer(std::string raw) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, raw] {
      // Connections are served one after another until accept fails, which is how the destructor
      // ends the loop.
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) return;
        asio::streambuf buf;
        // Reads as far as the blank line after the headers; a request body is not waited for.
        // Errors here and in the two calls below are ignored, so a client that hangs up early does
        // not end the server.
        asio::read_until(s, buf, "\r\n\r\n", ec);
        asio::write(s, asio::buffer(raw), ec);
        s.shutdown(tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~CannedServer() {
    boost::system::error_code ec;
    // The shutdown wakes the blocked accept; the acceptor is closed only once its thread is gone.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    acceptor_.close(ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // Must stay above acceptor_: members are built in the order of declaration, and the acceptor
  // needs a live io_context.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The length is counted from the body, so it stays right for any case. Connection: close tells the
// client not to reuse the connection, which the server shuts down after one answer.
std::string answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(AuthedJson, AnswersAndFailures) {
  struct Case {
    std::string raw;
    std::string want;  // the JSON text, or the failure's display text
    bool ok;
  };
  // An empty body and one of blanks both become an empty object, so callers get JSON even from a
  // 204. For a refused status the body is part of the message. The text after the parse failure
  // prefix comes from the parser, hence the prefix comparison below.
  const std::vector<Case> cases{
      {answer("204 No Content", ""), "{}", true},
      {answer("200 OK", "   \n "), "{}", true},
      {answer("200 OK", "[1,{\"a\":null}]"), "[1,{\"a\":null}]", true},
      {answer("401 Unauthorized", "who are you"), "Internal error: network request failed (401 Unauthorized): who are you",
       false},
      {answer("200 OK", "not json"), "Internal error: failed to parse network response: ", false},
  };
  for (const auto& c : cases) {
    // Each case gets a server of its own, which is stopped and joined at the end of the iteration.
    CannedServer server(c.raw);
    auto got = run_sync(nc::authed_json("tok", "GET", server.url() + "/x", std::nullopt));
    ASSERT_EQ(got.has_value(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(got->dump(), c.want);
    } else {
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    }
  }
  // Relies on nothing listening on port 1, so the connection itself fails. The message then has no
  // status in brackets, unlike the 401 above.
  auto refused = run_sync(nc::authed_json("tok", "GET", "http://127.0.0.1:1/x", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Internal error: network request failed: ")) << refused.error().message();
}

TEST(NetworkClient, RequestsTheirPathsWithSortedBodies) {
  DevCloud cloud({"--log-authorization"});
  // The base ends in three slashes on purpose. The requests must still arrive under
  // /networks/me/..., so the client has to remove them before it joins the path.
  const auto base = cloud.url() + "///";
  ASSERT_TRUE(run_sync(nc::register_service(base, "tok", "db", "local", "sb-1", 5432, std::nullopt)));
  ASSERT_TRUE(run_sync(nc::register_service(base, "tok", "db", "local", "sb-1", 5432, std::string("tovu://x"))));
  auto listed = run_sync(nc::list_services(base, "tok"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  ASSERT_TRUE(run_sync(nc::heartbeat_node(base, "tok", "node-7", std::nullopt)));

  auto posts = cloud.requests_to("POST", "/networks/me/services");
  ASSERT_EQ(posts.size(), 2u);
  // The body is compared as text, so the alphabetical key order counts. The missing connection URL
  // is sent as null and not left out, and the protocol tcp is added by the client, since no
  // argument gives it.
  EXPECT_EQ(posts[0]["body"],
            R"({"connection_url":null,"name":"db","port":5432,"protocol":"tcp","sandbox_kind":"local","sandbox_ref":"sb-1"})");
  EXPECT_EQ(posts[0]["headers"]["Authorization"], "Bearer tok");
  EXPECT_EQ(posts[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(cloud.requests_to("GET", "/networks/me/services").size(), 1u);
  auto beat = cloud.requests_to("POST", "/networks/me/nodes/node-7/heartbeat");
  ASSERT_EQ(beat.size(), 1u);
  // A heartbeat without a status still sends the key, with null.
  EXPECT_EQ(beat[0]["body"], R"({"status":null})");
}

TEST(NetworkMembers, AllNetworksInOrderSkippingUnreadableOnes) {
  // Three networks are set up and the member request of the middle one is made to answer 500. The
  // call must still succeed, without sb-2 but with the members of the network that follows.
  DevCloud cloud({"--network", "n1=local:sb-1,remote:x", "--network", "n2=local:sb-2", "--fail",
                  "GET /networks/n2/members 500", "--network", "n3=Local:sb-3,local:sb-4", "--log-authorization"});
  auto members = run_sync(nc::list_my_members(cloud.url() + "//", "tok"));
  ASSERT_TRUE(members) << members.error().message();
  std::vector<std::string> got;
  for (const auto& m : *members) got.push_back(m.sandbox_kind + ":" + m.sandbox_ref);
  // The kind is passed on as received: "Local" keeps its capital letter.
  EXPECT_EQ(got, (std::vector<std::string>{"local:sb-1", "remote:x", "Local:sb-3", "local:sb-4"}));
  auto listing = cloud.requests_to("GET", "/networks");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["headers"]["Authorization"], "Bearer tok");

  DevCloud empty;
  auto none = run_sync(nc::list_my_members(empty.url(), "tok"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // With no networks the listing is the single request; nothing is asked about members.
  EXPECT_EQ(empty.requests().size(), 1u);

  // A failure of the listing itself is passed to the caller, in contrast to a failure for one
  // network. text() gives the message without the "Internal error: " prefix that message() shows
  // in the first test.
  DevCloud refusing({"--fail", "GET /networks 503"});
  auto refused = run_sync(nc::list_my_members(refusing.url(), "tok"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "network request failed (503 Service Unavailable): {\"error\": \"dev-cloud answers 503\"}");
}

}  // namespace
