// The frame relay over raw loopback sockets: frames pass byte for byte (also when a header is
// split across reads), a side that ends without a close frame gets one sent to the other
// (masked toward the app), and frames that break the protocol (reserved bits nobody negotiated,
// a client frame without a mask, a masked frame from the app) close both sides with 1002; once an
// extension was negotiated, its reserved bits pass untouched.
#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "proxy/websocket.hpp"

using namespace kel_ctrl;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Pair {
  tcp::socket outer, inner;
};

Pair connected(asio::io_context& io) {
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket outer(io), inner(io);
  outer.connect(acceptor.local_endpoint());
  acceptor.accept(inner);
  return {std::move(outer), std::move(inner)};
}

std::string read_n(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  asio::read(s, asio::buffer(out));
  return out;
}

// A relay between two loopback socket pairs: the test holds the client's and the app's outer ends.
struct RunningRelay {
  asio::io_context io;
  Pair client = connected(io);
  Pair app = connected(io);
  std::thread runner;

  explicit RunningRelay(bool extension_negotiated = false) {
    asio::co_spawn(io,
                   proxy::websocket_relay(std::move(app.inner), "", std::move(client.inner), "", "sb-test",
                                          extension_negotiated),
                   asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  ~RunningRelay() {
    io.stop();
    runner.join();
  }
};

class RelayTest : public ::testing::Test {
 protected:
  RunningRelay relay;
  Pair& client = relay.client;
  Pair& app = relay.app;
};

// The status code of a close frame `frame` (masked or not).
unsigned close_code(const std::string& frame) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(frame.at(i)); };
  const bool masked = byte(1) & 0x80;
  const std::size_t at = masked ? 6 : 2;
  auto unmask = [&](std::size_t i) { return masked ? byte(at + i) ^ byte(2 + i) : byte(at + i); };
  return (unmask(0) << 8) | unmask(1);
}

}  // namespace

TEST(WebSocketAccept, KnownAnswer) {
  EXPECT_EQ(proxy::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(RelayTest, PassesFramesUnchangedAndClosesTheAppWhenTheClientGoes) {
  // A masked text frame "hi", its header split over two writes.
  const std::string frame = std::string("\x81\x82\x01\x02\x03\x04", 6) + std::string{'h' ^ 1, 'i' ^ 2};
  asio::write(client.outer, asio::buffer(frame.substr(0, 1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  asio::write(client.outer, asio::buffer(frame.substr(1)));
  EXPECT_EQ(read_n(app.outer, frame.size()), frame);
  // The app's unmasked answer reaches the client as it is.
  const std::string answer("\x82\x03" "abc", 5);
  asio::write(app.outer, asio::buffer(answer));
  EXPECT_EQ(read_n(client.outer, answer.size()), answer);

  client.outer.close();
  auto close = read_n(app.outer, 6);
  EXPECT_EQ(static_cast<unsigned char>(close[0]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>(close[1]), 0x80);  // masked, no status
  boost::system::error_code ec;
  char byte;
  app.outer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(WebSocketRelay, ProtocolFaultsCloseBothSidesWith1002) {
  struct Case {
    std::string_view what;
    bool from_client;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {"reserved bits from the client", true, std::string("\xc1\x80\x00\x00\x00\x00", 6)},
      {"unmasked client frame", true, std::string("\x81\x02hi", 4)},
      {"reserved bits from the app", false, std::string("\xa1\x00", 2)},
      {"masked app frame", false, std::string("\x81\x82\x01\x02\x03\x04" "ik", 8)},
  };
  for (const auto& c : cases) {
    RunningRelay relay;
    asio::write(c.from_client ? relay.client.outer : relay.app.outer, asio::buffer(c.frame));
    // Nothing of the faulty frame goes on; each side gets a 1002 close, masked toward the app.
    auto to_client = read_n(relay.client.outer, 4);
    EXPECT_EQ(to_client, std::string("\x88\x02\x03\xea", 4)) << c.what;
    auto to_app = read_n(relay.app.outer, 8);
    EXPECT_EQ(static_cast<unsigned char>(to_app[0]), 0x88) << c.what;
    EXPECT_EQ(static_cast<unsigned char>(to_app[1]), 0x82) << c.what;
    EXPECT_EQ(close_code(to_app), 1002u) << c.what;
  }
}

TEST(WebSocketRelay, NegotiatedExtensionFramesPassUntouched) {
  RunningRelay relay(true);
  // Compressed messages carry RSV1 (0x40) in both directions.
  const std::string from_client("\xc1\x82\x01\x02\x03\x04" "zz", 8);
  asio::write(relay.client.outer, asio::buffer(from_client));
  EXPECT_EQ(read_n(relay.app.outer, from_client.size()), from_client);
  const std::string from_app("\xc2\x03" "abc", 5);
  asio::write(relay.app.outer, asio::buffer(from_app));
  EXPECT_EQ(read_n(relay.client.outer, from_app.size()), from_app);
  // Masking rules still hold.
  asio::write(relay.client.outer, asio::buffer(std::string("\xc1\x02hi", 4)));
  EXPECT_EQ(read_n(relay.client.outer, 4), std::string("\x88\x02\x03\xea", 4));
}
