// Answers that are not one buffered body: streamed bodies (framing, HEAD, keep-alive, broken
// streams) and the hand-off of a connection after its 101.
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http_stream.hpp"
#include "support/api_fixtures.hpp"

using namespace kel_ctrl;
using namespace kel_ctrl::api;
using kel_ctrl::testing::ApiTestServer;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Hands out its pieces in order; an empty optional breaks the stream.
class PieceStream final : public BodyStream {
 public:
  // Each element is one planned outcome of a read: a string is data, an empty optional is a
  // failure. The queue is used up by reading, so one object can serve a single answer.
  explicit PieceStream(std::deque<std::optional<std::string>> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<std::expected<std::size_t, std::string>> read_some(char* out, std::size_t cap) override {
    // An exhausted queue reads as 0, which is how the stream reports its end. Nothing here
    // compares that with the declared length, so /short can stop early without an error.
    if (pieces_.empty()) co_return 0;
    auto piece = std::move(pieces_.front());
    // The piece leaves the queue before it is examined, so a break is reported once and an
    // oversized piece can be put back without being duplicated.
    pieces_.pop_front();
    if (!piece) co_return std::unexpected(std::string("upstream broke"));
    auto n = std::min(cap, piece->size());
    std::copy_n(piece->data(), n, out);
    // The unread tail returns to the front so the order holds: with cap 4, "hello " yields "hell"
    // now and "o " on the next call, before "world".
    if (n < piece->size()) pieces_.push_front(piece->substr(n));
    co_return n;
  }

 private:
  std::deque<std::optional<std::string>> pieces_;
};

// Writes back what the client sent early, then echoes five more bytes.
class EchoTakeover final : public ConnectionTakeover {
 public:
  // The socket is owned by this coroutine, so the connection closes when run finishes.
  // already_read holds the bytes the server took in beyond the request head, which would otherwise
  // be lost to the new protocol.
  asio::awaitable<void> run(tcp::socket socket, std::string already_read, const HttpResponse&) override {
    // The reply is a local of the coroutine rather than a temporary, because asio keeps a pointer
    // to the bytes while the write is suspended.
    std::string reply = "early=" + already_read + ";";
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    std::array<char, 5> more{};
    // async_read completes once all five bytes are in, however they are split on the wire. A
    // client that closes sooner makes it throw, which ends the takeover before the echo.
    co_await asio::async_read(socket, asio::buffer(more), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(more), asio::use_awaitable);
  }
};

// Without a length no content-length header is set, and the tests then expect chunked framing. The
// length is sent as given and not checked against the pieces, which lets /short declare 10 bytes
// and deliver 3.
HttpResponse streamed(unsigned status, std::deque<std::optional<std::string>> pieces,
                      std::optional<std::string> length, std::string type = "text/plain") {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", type);
  if (length) r.headers.emplace_back("content-length", *length);
  r.stream = std::make_shared<PieceStream>(std::move(pieces));
  return r;
}

std::vector<Route> stream_routes() {
  std::vector<Route> routes;
  // Method::Any lets GET and HEAD reach the same handler, so the HEAD case exercises the server's
  // framing and not a separate route. The paths are string literals, so they outlive any view the
  // routes keep of them.
  auto add = [&](std::string_view path, Handler h) { routes.push_back({Method::Any, path, std::move(h), Group::Public}); };
  add("/len", [](ApiState, Request&) -> asio::awaitable<HttpResponse> {
    co_return streamed(200, {"abc", "def"}, "6");
  });
  add("/chunked", [](ApiState, Request&) -> asio::awaitable<HttpResponse> {
    // Two pieces become two chunks, with sizes 6 and 5 counted from "hello " and "world".
    co_return streamed(200, {"hello ", "world"}, std::nullopt);
  });
  add("/short", [](ApiState, Request&) -> asio::awaitable<HttpResponse> {
    co_return streamed(200, {"abc"}, "10");
  });
  add("/broken", [](ApiState, Request&) -> asio::awaitable<HttpResponse> {
    // The break comes after "abc" has been handed out, so the status line can no longer be changed
    // to an error.
    co_return streamed(200, {"abc", std::nullopt}, std::nullopt);
  });
  add("/json-error", [](ApiState, Request&) -> asio::awaitable<HttpResponse> {
    co_return streamed(500, {R"({"error":"streamed"})"}, std::nullopt, "application/json");
  });
  add("/upgrade", [](ApiState, Request&) -> asio::awaitable<HttpResponse> {
    HttpResponse r;
    r.status = 101;
    r.headers = {{"upgrade", "echo"}, {"connection", "Upgrade"}};
    // The takeover object goes along with the 101 and gets the socket after the head is written;
    // the handler itself never touches the connection.
    r.takeover = std::make_shared<EchoTakeover>();
    co_return r;
  });
  return routes;
}

// Sends `bytes` on one connection and reads until the server closes or `until` shows up.
std::string exchange(std::uint16_t port, const std::string& bytes, std::string_view until = {}) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  asio::write(s, asio::buffer(bytes));
  std::string got;
  std::array<char, 65536> buf{};
  for (;;) {
    boost::system::error_code ec;
    auto n = s.read_some(asio::buffer(buf), ec);
    // Bytes are appended before the error is looked at, so the end of the connection, which
    // arrives as an error code, does not drop data.
    got.append(buf.data(), n);
    // With an empty `until` the loop ends on close or error alone, so the last request in `bytes`
    // has to ask for "Connection: close" or lead the server to close by itself.
    if (ec || (!until.empty() && got.find(until) != std::string::npos)) break;
  }
  return got;
}

// HTTP/1.1 connections persist by default, so close=false simply leaves the header out. The final
// blank line ends the head, and no body follows.
std::string get(std::string_view method, std::string_view path, bool close = true) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", method, path, close ? "Connection: close\r\n" : "");
}

}  // namespace

TEST(StreamedAnswers, FramingByDeclaredLengthOrChunks) {
  ApiTestServer server(ApiState{}, stream_routes());
  struct Case {
    std::string_view request;
    std::vector<std::string_view> contains;
    std::vector<std::string_view> lacks;
  };
  const std::vector<Case> cases = {
      {"GET /len", {"HTTP/1.1 200", "Content-Length: 6\r\n", "\r\n\r\nabcdef"}, {"chunked"}},
      {"GET /chunked", {"Transfer-Encoding: chunked", "\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"}, {"Content-Length"}},
      // HEAD keeps the declared length and sends no body.
      {"HEAD /len", {"Content-Length: 6\r\n"}, {"abc"}},
      // A stream shorter than it declared is cut off, never padded or followed by a next answer.
      {"GET /short", {"Content-Length: 10\r\n", "\r\n\r\nabc"}, {}},
      // The trace-id layer leaves streamed error bodies alone.
      {"GET /json-error", {"HTTP/1.1 500", "{\"error\":\"streamed\"}"}, {"trace_id"}},
  };
  for (const auto& c : cases) {
    // "GET /len" splits at index 3 into "GET" and "/len". Each case then gets a connection of its
    // own, so one cut-off answer cannot disturb the next.
    auto sp = c.request.find(' ');
    auto got = exchange(server.port(), get(c.request.substr(0, sp), c.request.substr(sp + 1)));
    for (auto want : c.contains) EXPECT_NE(got.find(want), std::string::npos) << c.request << " lacks " << want << "\n" << got;
    for (auto not_want : c.lacks) EXPECT_EQ(got.find(not_want), std::string::npos) << c.request << " has " << not_want;
  }
  // A broken chunked stream ends without the last chunk.
  auto broken = exchange(server.port(), get("GET", "/broken"));
  EXPECT_NE(broken.find("3\r\nabc\r\n"), std::string::npos) << broken;
  // The zero-sized chunk marks a complete body. Leaving it out is the one sign a client has that
  // "abc" was truncated, since the 200 was already sent.
  EXPECT_EQ(broken.find("0\r\n\r\n"), std::string::npos) << broken;
}

TEST(StreamedAnswers, KeepAliveServesTheNextRequest) {
  ApiTestServer server(ApiState{}, stream_routes());
  // Both requests travel in one write. The first must end exactly at its last chunk for the second
  // to be answered, and the second asks for the close that lets exchange return.
  auto got = exchange(server.port(), get("GET", "/chunked", false) + get("GET", "/len"));
  EXPECT_NE(got.find("world\r\n0\r\n\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("abcdef"), std::string::npos) << got;
}

TEST(StreamedAnswers, KeepAliveServesARequestSentAfterTheAnswer) {
  ApiTestServer server(ApiState{}, stream_routes());
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), server.port()});
  for (int round = 0; round < 3; ++round) {
    asio::write(s, asio::buffer(get("GET", "/len", false)));
    // A fresh buffer per round keeps an earlier "abcdef" from satisfying the loop. A server that
    // closed after answering would show up as an error in the following round.
    std::string got;
    std::array<char, 4096> buf{};
    while (got.find("abcdef") == std::string::npos) {
      boost::system::error_code ec;
      auto n = s.read_some(asio::buffer(buf), ec);
      ASSERT_FALSE(ec) << "round " << round << ": " << got;
      got.append(buf.data(), n);
    }
  }
}

TEST(ConnectionTakeover, GetsTheSocketAndEarlyBytesAfterTheLayeredHead) {
  ApiTestServer server(ApiState{}, stream_routes());
  // "EARLY" follows the blank line in the same write, so the server may read it together with the
  // head and must pass it on to the takeover.
  const std::string req =
      "GET /upgrade HTTP/1.1\r\nHost: localhost\r\nUpgrade: echo\r\nConnection: Upgrade\r\nx-request-id: rid-1\r\n\r\nEARLY";
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), server.port()});
  asio::write(s, asio::buffer(req));
  std::string got;
  std::array<char, 4096> buf{};
  // The head and the takeover's first write can arrive in separate reads, so the loop collects
  // until the later of the two is complete.
  while (got.find("early=EARLY;") == std::string::npos) {
    boost::system::error_code ec;
    auto n = s.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << got;
    got.append(buf.data(), n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  EXPECT_NE(got.find("connection: Upgrade"), std::string::npos) << got;
  // The layers' headers reach the 101.
  EXPECT_NE(got.find("x-request-id: rid-1"), std::string::npos) << got;
  EXPECT_NE(got.find("access-control-allow-origin: *"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
  // These five bytes are sent after the early reply has been seen, so they test the live socket
  // and not the bytes handed over at the start. Five is the exact count the takeover waits for.
  asio::write(s, asio::buffer(std::string("12345")));
  std::array<char, 5> echoed{};
  asio::read(s, asio::buffer(echoed));
  EXPECT_EQ(std::string(echoed.data(), 5), "12345");
}
