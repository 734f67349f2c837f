#pragma once
// Outbound HTTP(S) requests over libcurl. Transfers run on a small pool of their own, never
// on an I/O thread; every request has a connect and a total time-out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <expected>

#include <boost/asio/awaitable.hpp>

namespace kel_ctrl::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  // Answers larger than this fail instead of filling memory.
  std::size_t max_response_bytes = 64u << 20;
  // A non-2xx answer longer than max_response_bytes is kept to that many bytes (the rest is read
  // and dropped) instead of failing the transfer: its status is what the caller wants.
  bool cut_long_error_bodies = false;
  // Reuse connections between requests of the same transfer thread: at most 16 kept, each idle
  // for at most 60 s, with TCP keep-alive probes after 30 s.
  bool pooled = false;
  // Ignore the environment's proxy settings (http_proxy, https_proxy, all_proxy).
  bool no_proxy = false;
  // Send the path exactly as given: object keys may hold "//" and "." segments.
  bool path_as_is = false;
  // A streamed request body of `body_size` bytes, read in pieces instead of `body`: fills the
  // buffer and answers the bytes written (0 at the end), or an error that stops the transfer.
  std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t capacity)> body_source;
  std::uint64_t body_size = 0;
  // The streamed body's length is unknown: it goes out chunked (HTTP/1.1), one chunk per piece
  // the source gives; a source error aborts the transfer without the final chunk.
  bool chunked_body = false;
  // A streamed answer body: each chunk of a 2xx answer goes here, in order, with the length the
  // answer announced (none when it named none), instead of into `Response::body`; an error stops
  // the transfer. Other answers still fill `Response::body`.
  std::function<std::expected<void, std::string>(std::string_view chunk, std::optional<std::uint64_t> announced_length)>
      body_sink;
  // Set: no total time-out; the transfer fails when no byte moves for this long.
  std::optional<std::chrono::seconds> stall_timeout;
};

struct Response {
  unsigned status = 0;
  Headers headers;  // names lower-cased, in arrival order
  std::string body;

  const std::string* header(std::string_view name) const;
  bool success() const { return status >= 200 && status < 300; }
};

// A transfer that produced no HTTP answer (refused connection, time-out, bad URL, TLS).
struct TransportError {
  std::string message;
  // The answer's status when its head had arrived before the transfer broke off, else 0.
  unsigned status = 0;
  // The transfer was stopped by the body source or sink, whose error `message` is.
  bool by_caller = false;
};

template <class T>
using HttpResult = std::expected<T, TransportError>;

// Runs the request to completion. Awaiting it from any executor is safe; the caller resumes
// on its own executor.
boost::asio::awaitable<HttpResult<Response>> send(Request request);

// The same, blocking the calling thread (for threads that are not the runtime's).
HttpResult<Response> send_blocking(const Request& request);

// The URL with any user:password@ and query removed, for log lines.
std::string redact_url(std::string_view url);

}  // namespace kel_ctrl::http
