#pragma once
// Answers that are more than one buffered body: a body pulled piece by piece (forwarded answers,
// large downloads), and a connection handed over after its 101 (WebSocket relays and sessions).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http_response.hpp"

namespace kel_ctrl {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to `capacity` bytes into `buffer`; 0 at the end of the body. An error breaks the answer
  // off (the client sees a short body). Dropping the stream early releases what feeds it.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> read_some(char* buffer,
                                                                                     std::size_t capacity) = 0;
  // The client left: release what feeds the stream now, also while a read_some waits (which
  // then fails). Called on the connection's strand.
  virtual void abort() {}
};

class ConnectionTakeover {
 public:
  virtual ~ConnectionTakeover() = default;
  // True: the server writes the answer's head (status and headers as the layers left them),
  // then calls `run`. False: `run` writes the head itself (a WebSocket accept that must).
  virtual bool server_writes_head() const { return true; }
  // Owns the connection from here to its end. Runs in the connection's task, on its strand, with
  // the HTTP idle timer off; `already_read` holds what the client sent past the request head.
  virtual boost::asio::awaitable<void> run(boost::asio::ip::tcp::socket socket, std::string already_read,
                                           const HttpResponse& head) = 0;
  // The connection ended before `run` (the head could not be written, the request was unusable).
  virtual void abandoned(std::string_view why) { (void)why; }
};

}  // namespace kel_ctrl
