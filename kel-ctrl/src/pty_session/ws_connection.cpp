/*
 * Wraps a Beast WebSocket so that sessions see a queue of messages and awaitable sends. accept
 * performs the upgrade and starts one reader, which moves incoming messages into the queue until
 * the connection ends. Sends and closes are run on the connection's executor, each under a timer
 * that cuts the socket if the peer stalls. Each way of ending goes through kill, which closes the
 * socket and so also makes a pending read or write return. The shared Impl stays alive until the
 * reader, the timers and the wrapper have let go of it.
 */
#include "pty_session/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

namespace kel_ctrl::pty_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
// Makes operations return their error code as a value instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMessageQueue = 8;
// A client's message is held whole before the session sees it: larger ones close the connection.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
}  // namespace

struct WsConnection::Impl {
  Impl(tcp::socket socket, WsTimings t)
      : strand(socket.get_executor()), ws(std::move(socket)), timings(t),
        messages(make_queue<WsMessage>(strand, kMessageQueue)) {}

  // The executor the socket came with, not a new strand: operations are serialized only if the
  // caller created the socket on one. Declared first because the socket is moved into ws next and
  // the message queue needs this executor.
  asio::any_io_executor strand;
  websocket::stream<beast::tcp_stream> ws;
  WsTimings timings;
  QueuePtr<WsMessage> messages;
  bool dead = false;

  // On the strand.
  void kill() {
    if (dead) return;
    // Set first, so later sends are refused and a second kill does nothing.
    dead = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

namespace {

// The one reader of the connection.
asio::awaitable<void> read_loop(std::shared_ptr<WsConnection::Impl> im) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await im->ws.async_read(buffer, kTuple);
    if (ec) {
      WsMessage end;
      if (ec == websocket::error::closed) {
        end.kind = WsMessage::Kind::Close;
      } else {
        end.kind = WsMessage::Kind::Error;
        end.data = ec.message();
      }
      (void)co_await im->messages->push(std::move(end));
      break;
    }
    WsMessage m{im->ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                beast::buffers_to_string(buffer.data())};
    // async_read appends to the buffer, so without this the next message would begin with the old
    // one.
    buffer.consume(buffer.size());
    if (!co_await im->messages->push(std::move(m))) break;
  }
  im->messages->close();
  im->kill();
}

// Beast answers pings itself; the session still learns that one came (before an init it is
// an error).
void watch_control(const std::shared_ptr<WsConnection::Impl>& im) {
  // The callback is stored inside ws, which Impl owns; a shared pointer here would keep Impl alive
  // through itself.
  std::weak_ptr<WsConnection::Impl> weak = im;
  im->ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
    auto self = weak.lock();
    // Close frames are left to the reader, whose read fails with error::closed.
    if (!self || kind == websocket::frame_type::close) return;
    WsMessage m{kind == websocket::frame_type::ping ? WsMessage::Kind::Ping : WsMessage::Kind::Pong,
                std::string(payload)};
    (void)self->messages->try_push(m);
  });
}

// Beast allows one write at a time, so a caller must await each send before starting the next.
// data is taken by value to stay alive until the write is done.
asio::awaitable<bool> do_send(std::shared_ptr<WsConnection::Impl> im, bool text, std::string data) {
  if (im->dead) co_return false;
  im->ws.text(text);
  asio::steady_timer guard(im->strand, im->timings.idle);
  guard.async_wait([im](beast::error_code ec) {
    // The error is clear only if the timer really ran out; cancel delivers one, so a send that
    // finished in time kills nothing.
    if (!ec) im->kill();
  });
  auto [ec, n] = co_await im->ws.async_write(asio::buffer(data), kTuple);
  guard.cancel();
  if (ec) {
    im->kill();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> do_close(std::shared_ptr<WsConnection::Impl> im) {
  if (im->dead) co_return;
  asio::steady_timer guard(im->strand, im->timings.idle);
  guard.async_wait([im](beast::error_code ec) {
    if (!ec) im->kill();
  });
  co_await im->ws.async_close(websocket::close_reason{}, kTuple);
  guard.cancel();
  // Done whatever the handshake's result, so no connection stays half closed.
  im->kill();
}

void log_failure(std::exception_ptr e) { log_task_failure(e, "shell-stream: connection reader"); }

}  // namespace

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() { drop(); }

// Finishes the upgrade from request bytes that were already read, and returns null if that fails.
asio::awaitable<std::shared_ptr<WsConnection>> WsConnection::accept(tcp::socket socket, std::string request,
                                                                    std::vector<std::pair<std::string, std::string>> headers,
                                                                    WsTimings timings) {
  auto im = std::make_shared<Impl>(std::move(socket), timings);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = timings.handshake;
  t.idle_timeout = timings.idle;
  t.keep_alive_pings = true;
  im->ws.set_option(t);
  im->ws.auto_fragment(false);
  im->ws.read_message_max(kMaxMessage);
  im->ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& res) {
    for (const auto& [name, value] : headers) {
      // These headers belong to the handshake, which Beast fills in itself, or describe a body
      // that an upgrade response does not have.
      if (beast::iequals(name, "upgrade") || beast::iequals(name, "connection") ||
          beast::iequals(name, "sec-websocket-accept") || beast::iequals(name, "content-length") ||
          beast::iequals(name, "transfer-encoding"))
        continue;
      res.insert(name, value);
    }
  }));
  auto [ec] = co_await im->ws.async_accept(asio::buffer(request), kTuple);
  if (ec) {
    spdlog::debug("shell-stream: upgrade failed: {}", ec.message());
    im->kill();
    co_return nullptr;
  }
  watch_control(im);
  // Started after the control callback is set, so a ping in the first read is reported too.
  asio::co_spawn(im->strand, read_loop(im), log_failure);
  co_return std::make_shared<WsConnection>(im);
}

asio::awaitable<bool> WsConnection::send_text(std::string text) {
  // Run on the connection's executor, as the caller may be on another one, such as a session's
  // strand.
  co_return co_await asio::co_spawn(impl_->strand, do_send(impl_, true, std::move(text)), asio::use_awaitable);
}

asio::awaitable<bool> WsConnection::send_binary(std::string data) {
  co_return co_await asio::co_spawn(impl_->strand, do_send(impl_, false, std::move(data)), asio::use_awaitable);
}

asio::awaitable<void> WsConnection::close() {
  co_await asio::co_spawn(impl_->strand, do_close(impl_), asio::use_awaitable);
}

const QueuePtr<WsMessage>& WsConnection::messages() const { return impl_->messages; }

void WsConnection::drop() {
  if (!impl_) return;
  // Posted, so it can be called from any thread and from the destructor; the captured pointer
  // keeps Impl alive until it runs.
  asio::post(impl_->strand, [im = impl_] { im->kill(); });
}

}  // namespace kel_ctrl::pty_session
