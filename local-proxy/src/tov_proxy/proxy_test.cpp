// Server, Client and the QUIC endpoint over loopback UDP, direct paths only.
#include <gtest/gtest.h>

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tov_proxy/client.hpp"
#include "tov_proxy/relay_codes.hpp"
#include "tov_proxy/server.hpp"
#include "tov_proxy/test_util.hpp"
#include "tov_proxy/tunnel_source.hpp"

namespace tov_proxy {
namespace {
using namespace test;

// Port 0 lets the system pick a free port, so tests need no fixed one. The dial attempt is cut to
// 700 ms because dial spends that long on an address that never answers before it tries the next.
EndpointOptions loopback(const char* bind = "127.0.0.1:0") {
  EndpointOptions o;
  o.bind = bind;
  o.dial_attempt = std::chrono::milliseconds(700);
  return o;
}

// Both ends of one tunnel, held together so they live for the whole test. Members are destroyed in
// reverse order, so the client goes before the server it is connected to.
struct Tunnel {
  Server server;
  Client client;
  tcp::endpoint local;
};

// Connects a client with the URL the server gives out. Failures are thrown, since gtest's ASSERT
// macros contain a plain return, which a coroutine cannot have.
asio::awaitable<Tunnel> open_tunnel(std::uint16_t target_port, const char* bind = "127.0.0.1:0") {
  auto server = co_await Server::start_with_options("127.0.0.1", target_port, std::nullopt, loopback(bind));
  if (!server) throw std::runtime_error(server.error().joined());
  auto client = co_await Client::connect_with_options(server->connection_url(), std::nullopt, "127.0.0.1", 0, loopback(bind));
  if (!client) throw std::runtime_error(client.error().joined());
  auto local = client->local_endpoint();
  asio::co_spawn(co_await asio::this_coro::executor, Client::run(*client), [](std::exception_ptr, Result<void>) {});
  co_return Tunnel{std::move(*server), std::move(*client), local};
}

TEST(Ticket, RoundTripsAndRefusesDamage) {
  EndpointAddr a;
  // With 32 id bytes the largest value is 31 * 7 = 217, so each byte fits and differs from the
  // others; a swapped or lost one would show in the comparison.
  for (std::size_t i = 0; i < a.id.size(); ++i) a.id[i] = static_cast<std::uint8_t>(i * 7);
  const auto bare = serialize_ticket(a);
  EXPECT_GE(bare.size(), 64u) << "a ticket without addresses is still told from a code";
  EXPECT_EQ(bare.find('/'), std::string::npos);
  a.relay_url = "http://127.0.0.1:9";
  a.direct = {{asio::ip::make_address("127.0.0.1"), 4433}, {asio::ip::make_address("::1"), 1}};
  const auto full = serialize_ticket(a);
  ASSERT_EQ(parse_ticket(full).value(), a);
  for (char c : full) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << c;

  std::string flipped = full;
  // Swaps one character for another valid one, so the text still passes the alphabet check and the
  // checksum has to catch it.
  flipped[20] = flipped[20] == 'a' ? 'b' : 'a';
  // Eight base32 characters hold exactly 40 bits, five whole bytes, so the shortened ticket still
  // decodes and fails on its checksum, while the upper-case prefix is refused as text.
  struct Case {
    std::string text, error;
  } cases[] = {{flipped, "checksum mismatch"},
               {full.substr(0, full.size() - 8), "checksum mismatch"},
               {"ABC" + full, "not lower-case base32 text"},
               {"aaaa", "too short"}};
  for (const auto& c : cases) {
    auto r = parse_ticket(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Datagrams beyond what a real path is known to carry go only to a loopback peer reached
// directly; the relay and every other address keep the small start and path MTU probing.
TEST(Quic, LargeDatagramsOnlyOnADirectLoopbackPath) {
  struct Case {
    const char* addr;
    bool relayed;
    bool large;
  };
  for (auto [addr, relayed, large] : std::array<Case, 8>{{{"127.0.0.1", false, true},
                                                          {"127.3.2.1", false, true},
                                                          {"::1", false, true},
                                                          {"::ffff:127.0.0.1", false, true},
                                                          {"127.0.0.1", true, false},
                                                          {"192.168.1.20", false, false},
                                                          {"::ffff:10.0.0.1", false, false},
                                                          {"2001:db8::1", false, false}}}) {
    const auto limit = detail::udp_payload_limit({asio::ip::make_address(addr), 4433}, relayed);
    if (large) {
      EXPECT_GT(limit, 60000u) << addr;
      EXPECT_LE(limit, 65536u - 40 - 8) << addr;  // the loopback MTU less IPv6 and UDP headers
    } else {
      // Zero stands for no override: Conn::init then leaves packet size and probing to the
      // library.
      EXPECT_EQ(limit, 0u) << addr << (relayed ? " relayed" : "");
    }
  }
}

// Received bytes are kept in blocks: reads of a few bytes, which cut a block, and buffered
// reads, which take the rest of one, interleave without losing, doubling or reordering a byte.
TEST(Quic, SmallAndBufferedReadsInterleaveAcrossBlocks) {
  asio::io_context io;
  std::vector<std::string> alpns{"t/0"}, none;
  auto server = run(io, Endpoint::bind(loopback(), alpns)).value();
  auto client = run(io, Endpoint::bind(loopback(), none)).value();
  // 3 MiB is more than the 1 MiB a stream may carry at first, so the transfer also depends on
  // reads handing credit back to the sender.
  std::string data(3u << 20, '\0');
  // i * 131 repeats after 256 bytes; adding i / 65521 shifts the pattern at steps that do not line
  // up with powers of two. Byte 0 is 0 and byte 262144 is 4, so two swapped 256 KiB blocks would
  // not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 65521) & 0xff);
  // Kept in a named variable because the coroutine reads its captures through the closure, which
  // has to live until the coroutine ends. The same holds for receiving below.
  auto sending = [&]() -> asio::awaitable<void> {
    auto conn = (co_await client.connect(server.addr(), "t/0")).value();
    auto [send, recv] = (co_await conn.open_bi()).value();
    for (std::size_t at = 0; at < data.size(); at += 100000)
      (co_await send.write_all(asio::buffer(data.data() + at, std::min<std::size_t>(100000, data.size() - at)))).value();
    send.finish().value();
    char end;
    (void)co_await recv.read_some(asio::buffer(&end, 1));  // the stream stays until the peer has read it all
  };
  asio::co_spawn(client.executor(), sending(), asio::detached);
  auto receiving = [&]() -> asio::awaitable<std::string> {
    auto conn = (co_await server.accept()).value();
    auto [send, recv] = (co_await conn.accept_bi()).value();
    std::string out, piece;
    // Three kinds of read take turns: one byte, up to 777 bytes, then the rest of the front block.
    // When the first two leave a block partly read, the third takes the branch of take_buffered
    // that copies from the read position on.
    for (int turn = 0;; ++turn) {
      std::size_t n = 0;
      if (turn % 3 == 2) {
        n = (co_await recv.read_buffered(piece)).value();
        out += piece;
      } else {
        char small[777];
        n = (co_await recv.read_some(asio::buffer(small, turn % 3 == 0 ? 1 : sizeof small))).value();
        out.append(small, n);
      }
      if (n == 0) break;
    }
    // Ends the reverse direction, which lets the sender's one-byte read return; until then the
    // sender holds its handles and so keeps the connection open.
    send.finish().value();
    co_return out;
  };
  auto got = run(io, asio::co_spawn(server.executor(), receiving(), asio::use_awaitable));
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// Each local TCP connection becomes a stream with a target connection of its own. The middle
// exchange is larger than one 256 KiB buffer, and its byte count picks out its log lines from
// those of the short ones.
TEST(Proxy, ThreeStreamsMakeThreeTargetConnectionsFromTheTunnelSource) {
  asio::io_context io;
  LogCapture logs;
  EchoTarget target(io);
  auto t = run(io, open_tunnel(target.port()));
  auto results = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, c] = co_await (exchange(t.local, "one") && exchange(t.local, std::string(300000, 'x')) &&
                               exchange(t.local, "three"));
    co_return std::vector<std::string>{a, b, c};
  }());
  EXPECT_EQ(results[0], "one");
  EXPECT_EQ(results[1], std::string(300000, 'x'));
  EXPECT_EQ(results[2], "three");
  EXPECT_EQ(target.accepted, 3);
  for (auto& p : target.peers) EXPECT_EQ(p.to_string(), kTunnelSourceAddress);
  const std::string finished = "stream proxy finished peer_to_tcp=300000 tcp_to_peer=300000";
  // Client and server share the process and the captured log, so the line is due twice. The
  // exchange may return before both are written, hence the wait; the exact count after it catches
  // a third.
  EXPECT_TRUE(run_until(io, [&] { return logs.count(finished) >= 2; })) << logs.text();
  EXPECT_EQ(logs.count(finished), 2u) << logs.text();
  EXPECT_TRUE(logs.contains("accepted peer connection")) << logs.text();
  EXPECT_TRUE(run(io, t.server.shutdown()));
}

// Large reads travel as whole buffers and arrive as exchanged ones: a patterned transfer of
// several MiB through both directions shows no byte lost, doubled or out of order.
TEST(Proxy, LargeTransferArrivesIntactBothWays) {
  asio::io_context io;
  EchoTarget target(io);
  auto t = run(io, open_tunnel(target.port()));
  // 6 MiB exceeds the 4 MiB a stream queues, so writers cannot hand it over in one go and need
  // acknowledgements to free space on the way.
  std::string data(6u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 65521) & 0xff);
  const auto got = run(io, exchange(t.local, data));
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// A stream without bytes still has to pass on its end in both directions, or the exchange would
// not return.
TEST(Proxy, EmptyExchangeFinishesWithZeroCounts) {
  asio::io_context io;
  LogCapture logs;
  EchoTarget target(io);
  auto t = run(io, open_tunnel(target.port()));
  EXPECT_EQ(run(io, exchange(t.local, "")), "");
  const std::string finished = "stream proxy finished peer_to_tcp=0 tcp_to_peer=0";
  EXPECT_TRUE(run_until(io, [&] { return logs.count(finished) >= 2; })) << logs.text();
  EXPECT_EQ(logs.count(finished), 2u) << logs.text();
}

TEST(Proxy, RefusedTargetLogsAndALaterStreamConnectsAgain) {
  asio::io_context io;
  LogCapture logs;
  // A port that nothing listens on, taken again by a target later.
  std::uint16_t port;
  {
    // The acceptor closes at the end of this block, which frees the port, so that connecting to it
    // is refused.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  auto t = run(io, open_tunnel(port));
  EXPECT_EQ(run(io, exchange(t.local, "hello")), "");
  const auto refused = fmt::format("stream proxy error: failed to connect to 127.0.0.1:{}: Connection refused", port);
  EXPECT_TRUE(run_until(io, [&] { return logs.contains(refused); })) << logs.text();
  tcp::acceptor again(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EchoTarget target(io);
  // The tunnel still points at the port that refused, so the target's own acceptor is replaced by
  // the one bound there and loop is started for it.
  target.acceptor = std::move(again);
  asio::co_spawn(io, target.loop(), asio::detached);
  EXPECT_EQ(run(io, exchange(t.local, "hello")), "hello");
}

// The peer ends its side while the target keeps talking: the target sees its end of input,
// and what it sends afterwards still arrives before the peer sees the stream end.
TEST(Proxy, HalfCloseKeepsTheOtherDirectionOpen) {
  asio::io_context io;
  LogCapture logs;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string heard;
  // A target that answers after its input has ended. If the proxy closed both directions at the
  // peer's end, the reply would have nowhere to go.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, s] = co_await acc.async_accept(kTuple);
    char b[16];
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(b), kTuple);
      heard.append(b, n);
      if (rec) break;
    }
    // The pause gives a proxy that tears down the whole stream at end of input the time to do so
    // before the reply is sent.
    asio::steady_timer wait(io, std::chrono::milliseconds(200));
    co_await wait.async_wait(kTuple);
    co_await asio::async_write(s, asio::buffer(std::string("late reply")), kTuple);
    s.shutdown(tcp::socket::shutdown_send);
  }, asio::detached);
  auto t = run(io, open_tunnel(acc.local_endpoint().port()));
  EXPECT_EQ(run(io, exchange(t.local, "x")), "late reply");
  EXPECT_EQ(heard, "x");
  EXPECT_TRUE(run_until(io, [&] { return logs.contains("stream proxy finished peer_to_tcp=1 tcp_to_peer=10"); }))
      << logs.text();
}

// Each start binds an endpoint with a fresh key, so two servers for one target differ in URL. The
// second shutdown of a finds its endpoint closed already and must still report success.
TEST(Proxy, TwoStartsGiveTwoUrlsAndShutdownTwiceSucceeds) {
  asio::io_context io;
  EchoTarget target(io);
  auto a = run(io, Server::start_with_options("127.0.0.1", target.port(), std::nullopt, loopback())).value();
  auto b = run(io, Server::start_with_options("127.0.0.1", target.port(), std::nullopt, loopback())).value();
  EXPECT_NE(a.connection_url(), b.connection_url());
  EXPECT_TRUE(a.connection_url().starts_with("tovu://"));
  EXPECT_EQ(run(io, a.current_connection_url()).value(), a.connection_url());
  EXPECT_TRUE(run(io, a.shutdown()));
  EXPECT_TRUE(run(io, a.shutdown()));
  EXPECT_TRUE(run(io, b.shutdown()));
}

// The busy acceptor holds the port, so the client reaches the server and then fails to listen.
// Just the start of the message is compared, since its end is the system's error text.
TEST(Proxy, ListenPortInUseFailsAfterConnecting) {
  asio::io_context io;
  EchoTarget target(io);
  auto server = run(io, Server::start_with_options("127.0.0.1", target.port(), std::nullopt, loopback())).value();
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = busy.local_endpoint().port();
  auto r = run(io, Client::connect_with_options(server.connection_url(), std::nullopt, "127.0.0.1", port, loopback()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().joined().starts_with(fmt::format("failed to bind to 127.0.0.1:{}: ", port))) << r.error().joined();
}

TEST(Proxy, AfterServerShutdownLocalConnectionsAreClosedWithAnError) {
  asio::io_context io;
  LogCapture logs;
  EchoTarget target(io);
  auto t = run(io, open_tunnel(target.port()));
  EXPECT_EQ(run(io, exchange(t.local, "a")), "a");
  EXPECT_TRUE(run(io, t.server.shutdown()));
  // Gives the client time to receive the close; otherwise it could still open a stream on a
  // connection it takes for live.
  settle(io);
  EXPECT_EQ(run(io, exchange(t.local, "b")), "");
  EXPECT_TRUE(run_until(io, [&] {
    return logs.contains("client proxy error: failed to open bi-directional stream: connection closed");
  })) << logs.text();
}

TEST(Proxy, Ipv6LoopbackDirectPath) {
  asio::io_context io;
  EchoTarget target(io);
  auto t = run(io, open_tunnel(target.port(), "[::1]:0"));
  EXPECT_EQ(run(io, exchange(t.local, "over v6")), "over v6");
}

// Dialling tries the next direct address after one that never answers; a ticket whose key is
// not the server's is refused by the TLS handshake.
TEST(Proxy, DialFallsBackFromADeadAddressAndChecksTheKey) {
  asio::io_context io;
  EchoTarget target(io);
  auto server = run(io, Server::start_with_options("127.0.0.1", target.port(), std::nullopt, loopback())).value();
  auto addr = parse_ticket(server.connection_url().substr(kScheme.size())).value();
  // Bound but never read, this socket swallows the packets, so the client gets neither an answer
  // nor an error from that address.
  asio::ip::udp::socket dead(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // dial takes addresses in ticket order, so the dead one has to come first to be tried at all; it
  // costs one attempt of 700 ms.
  addr.direct.insert(addr.direct.begin(), dead.local_endpoint());
  auto client = run(io, Client::connect_with_options(std::string(kScheme) + serialize_ticket(addr), std::nullopt,
                                                     "127.0.0.1", 0, loopback()));
  ASSERT_TRUE(client) << client.error().joined();
  asio::co_spawn(io, Client::run(*client), [](std::exception_ptr, Result<void>) {});
  EXPECT_EQ(run(io, exchange(client->local_endpoint(), "fallback")), "fallback");

  // The ticket is serialized anew, so its checksum is correct and its addresses still lead to the
  // server, whose certificate key no longer equals the id the client expects.
  addr.id[0] ^= 1;
  auto wrong = run(io, Client::connect_with_options(std::string(kScheme) + serialize_ticket(addr), std::nullopt,
                                                    "127.0.0.1", 0, loopback()));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().joined().starts_with("failed to connect to remote peer: ")) << wrong.error().joined();
}

}  // namespace
}  // namespace tov_proxy
