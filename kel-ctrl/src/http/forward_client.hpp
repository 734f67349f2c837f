#pragma once
// The forwarding client: plain HTTP/1.1 to apps inside sandboxes, over Beast. Connections are
// pooled per host and port; answers come back as soon as their head has arrived, with the body
// left on the connection to be pulled piece by piece. Redirects are never followed and bodies
// never decoded.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "http_stream.hpp"

namespace kel_ctrl::http {

struct ForwardOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::size_t max_idle_per_host = 16;
  std::chrono::seconds keepalive{30};
  // How long a sent request's answer is polled for before the task sleeps on the reactor (zero:
  // never); only on a connection shard serving that one connection.
  std::chrono::microseconds answer_poll{100};
};

struct ForwardRequest {
  std::string method;
  std::string host;  // an address or a name
  std::uint16_t port = 0;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order, as given
  std::string body;    // sent with a content-length of its size when non-empty or `length_header`
  bool length_header = false;
};

struct ForwardError {
  std::string message;
  // The first socket-level error met, when there was one.
  boost::system::error_code io;
  // No connection to the app was established.
  bool connect_failure = false;
  // Our connect timer ran out (not an error of the socket layer).
  bool timed_out = false;
};

// The answer's body, still on its connection. Read it to the end and the connection goes back
// to the pool; drop it earlier and the connection is closed.
class ForwardBody : public BodyStream {
 public:
  // The whole rest of the body in memory.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> read_all() = 0;
};

struct ForwardResponse {
  unsigned status = 0;  // as received, 100..999
  std::vector<std::pair<std::string, std::string>> headers;  // names as received, in order
  std::shared_ptr<ForwardBody> body;
};

// Lets another step on the sending task's executor call an exchange off: the connection in use
// is closed, which fails the step that waits on it, and no later step starts.
struct ForwardAbort {
  void abort() {
    aborted = true;
    boost::system::error_code ec;
    if (socket) socket->close(ec);
  }
  bool aborted = false;
  boost::asio::ip::tcp::socket* socket = nullptr;  // set by `send` while it uses one
};

// Pooled connections are kept per I/O context and handed only to tasks of the context that
// opened them, so an exchange never hops between threads.
class ForwardClient {
 public:
  explicit ForwardClient(ForwardOptions options = {});
  ~ForwardClient();
  ForwardClient(const ForwardClient&) = delete;
  ForwardClient& operator=(const ForwardClient&) = delete;

  // One exchange up to the answer's head; interim 1xx answers (other than 101) are skipped.
  // A pooled connection is checked before reuse; one that fails before any answer byte came
  // back is replaced by a fresh one and the request sent again.
  // The caller keeps `request` (and `abort`) alive until the answer's head is back.
  boost::asio::awaitable<std::expected<ForwardResponse, ForwardError>> send(const ForwardRequest& request,
                                                                             ForwardAbort* abort = nullptr);

  // Closes every idle connection (before their context goes away).
  void clear_idle();

  // Idle connections kept for `host`:`port`, over all contexts (tests).
  std::size_t idle_count(const std::string& host, std::uint16_t port) const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// A TCP connection on the calling task's executor; errors as `send` reports them.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, ForwardError>> connect_with_timeout(
    std::string host, std::uint16_t port, std::chrono::milliseconds limit);

// Whether `name` can be sent as a request method (an HTTP token).
bool is_method_token(std::string_view name);

}  // namespace kel_ctrl::http
