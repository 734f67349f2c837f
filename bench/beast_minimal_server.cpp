// The smallest keep-alive Beast server: every request is answered 200 with the health body
// and nothing else, on 127.0.0.1:<port> with <threads> I/O threads. Usage: beast_minimal_server <port> <threads>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
// Completion token that hands back the error code beside the result instead of throwing, so a
// closed connection ends a session through an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across passes because one read may take in bytes of the next request, which the following
  // pass parses first.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    if (ec) co_return;
    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"status":"ok"})";
    // Follows the client's wish; the check after the write then ends the session for a request
    // that asked to close.
    res.keep_alive(req.keep_alive());
    // Sets Content-Length, here 15, without which a client on a kept connection could not tell
    // where the body ends.
    res.prepare_payload();
    auto [wec, w] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    // One strand per connection: the socket completes its I/O there, so a session never runs on
    // two threads at once.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec) continue;
    asio::co_spawn(strand, session(std::move(socket)), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = std::max(1, std::atoi(argv[2]));
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(io, listen(acceptor), asio::detached);
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread also runs io: with 4 threads, the pool holds 3.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
