#pragma once
// One accepted shell-stream WebSocket. Its receiving half is a queue fed by a single reader
// task (cancelling a WebSocket read would end the stream); its sending half runs each send on
// the connection's strand, under a time limit, so a session on another strand can use it.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pty_session/queue.hpp"

namespace kel_ctrl::pty_session {

struct WsMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close, Error };
  Kind kind = Kind::Text;
  std::string data;  // payload; the error's text for Error
};

struct WsTimings {
  std::chrono::milliseconds handshake{30'000};
  // No frame from the client for this long ends the read (a ping goes out half-way); a send
  // that takes this long fails.
  std::chrono::milliseconds idle{60'000};
};

class WsConnection {
 public:
  struct Impl;
  explicit WsConnection(std::shared_ptr<Impl> impl);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Completes the upgrade on `socket`: `request` is the request head as text followed by what
  // the client sent after it; `headers` join the 101. Runs on the socket's executor. None when
  // the handshake failed.
  static boost::asio::awaitable<std::shared_ptr<WsConnection>> accept(
      boost::asio::ip::tcp::socket socket, std::string request, std::vector<std::pair<std::string, std::string>> headers,
      WsTimings timings);

  // False when the message did not go out (the connection is then ended).
  boost::asio::awaitable<bool> send_text(std::string text);
  boost::asio::awaitable<bool> send_binary(std::string data);
  // A close message without a status code; failures are ignored. The connection ends after it.
  boost::asio::awaitable<void> close();
  // Client messages in order; closed after a Close or Error message.
  const QueuePtr<WsMessage>& messages() const;
  // Ends the connection without a close message.
  void drop();

 private:
  std::shared_ptr<Impl> impl_;
};

using WsPtr = std::shared_ptr<WsConnection>;

}  // namespace kel_ctrl::pty_session
