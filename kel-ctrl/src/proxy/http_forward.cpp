// Plain-HTTP forwarding into sandbox apps and file share links.
#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/file_body.hpp"
#include "http/received_body.hpp"
#include "proxy/lookups.hpp"
#include "proxy/proxy_manager.hpp"
#include "runtime/sleep.hpp"
#include "utils/debug_quote.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Names are kept in lower case, because the lookup compares them exactly with names that have gone
// through lower().
constexpr std::array<std::string_view, 9> kRequestDrop = {"te",         "host",       "upgrade",
                                                          "trailers",   "connection", "keep-alive",
                                                          "transfer-encoding", "proxy-authenticate",
                                                          "proxy-authorization"};

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so bytes from 0x80 up have to pass through unsigned
  // char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool dropped_from_request(std::string_view lower_name) {
  return std::find(kRequestDrop.begin(), kRequestDrop.end(), lower_name) != kRequestDrop.end();
}

// The answer keeps a `host` header of the app's.
bool dropped_from_answer(std::string_view lower_name) {
  return lower_name != "host" && dropped_from_request(lower_name);
}

// Control bytes other than tab and DEL never reach the client; bytes 0x80.. do.
bool answer_value_ok(std::string_view v) {
  // Unsigned matters: with a signed char the bytes from 0x80 up would count as less than 0x20 and
  // be refused.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Used for log lines and the size warning; the length sent to the app does not depend on it. A
// missing, malformed or overflowing value gives 0, so "+42" is 42 but "42x" is 0.
std::uint64_t declared_length(const http::server::Request& req) {
  const std::string* v = req.header("content-length");
  if (!v || !http::server::is_visible_ascii(*v)) return 0;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return n;
}

std::chrono::milliseconds::rep since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Both forms come out in quotes, so a log line looks the same whether or not the value is hidden.
std::string redacted_value(std::string_view name, std::string_view value) {
  return is_secret_header(name) ? std::string("\"[redacted]\"") : utils::debug_quoted(value);
}

using Sent = std::expected<http::ForwardResponse, http::ForwardError>;

// Answers whose whole body came in with their head (and is no larger than this) are sent in one
// write: a streamed answer costs a client watch and a write per piece.
constexpr std::size_t kBufferedAnswerLimit = 64 * 1024;

// Tells whether an answer can go out in one write. HEAD, 1xx, 204 and 304 answers are ruled out
// first because HTTP gives them no body. The limit is inclusive: 65536 bytes pass, 65537 do not.
bool small_and_received(const http::ForwardResponse& answer, std::string_view method) {
  if (method == "HEAD" || answer.status < 200 || answer.status == 204 || answer.status == 304) return false;
  auto size = http::received_whole(*answer.body);
  return size && *size <= kBufferedAnswerLimit;
}

// An app's error body is held only up to here (for the log and a one-write answer); a longer
// one streams through like any other answer.
constexpr std::size_t kHeldErrorBody = 1 << 20;

// The bytes already read from an answer's body, then the rest of it.
class PrefixedBody final : public BodyStream {
 public:
  // Shares ownership of the rest, so the app's body lives as long as this stream.
  PrefixedBody(std::string prefix, std::shared_ptr<http::ForwardBody> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}

  asio::awaitable<std::expected<std::size_t, std::string>> read_some(char* buffer, std::size_t capacity) override {
    // A read never mixes the two sources. A prefix of 100000 bytes read with a capacity of 65536
    // gives 65536, then 34464, and only the next call goes to the rest. An empty prefix is
    // skipped, because returning 0 bytes would look like the end of the body.
    if (at_ < prefix_.size()) {
      const std::size_t n = std::min(capacity, prefix_.size() - at_);
      std::memcpy(buffer, prefix_.data() + at_, n);
      at_ += n;
      if (at_ == prefix_.size()) {
        // clear() would keep the capacity; swapping with an empty string lets the memory go.
        std::string().swap(prefix_);  // its megabyte is not held for the rest of the stream
        at_ = 0;
      }
      co_return n;
    }
    co_return co_await rest_->read_some(buffer, capacity);
  }
  void abort() override { rest_->abort(); }

 private:
  std::string prefix_;
  std::size_t at_ = 0;
  std::shared_ptr<http::ForwardBody> rest_;
};

// Up to `limit` bytes of `body` (fewer when it ends first); whether it ended.
struct BodyStart {
  std::string bytes;
  // Stays false when the limit is reached first, even if the body has exactly `limit` bytes, since
  // only a read of 0 bytes proves the end.
  bool ended = false;
};
asio::awaitable<std::expected<BodyStart, std::string>> read_start(http::ForwardBody& body, std::size_t limit) {
  BodyStart start;
  while (start.bytes.size() < limit) {
    const std::size_t had = start.bytes.size();
    // Grows by at most 64 KiB a round, so a short body does not cost a buffer of the full limit.
    start.bytes.resize(std::min(limit, had + 64 * 1024));
    auto got = co_await body.read_some(start.bytes.data() + had, start.bytes.size() - had);
    if (!got) co_return std::unexpected(std::move(got).error());
    // Cuts the buffer back to what really arrived; otherwise filler bytes would count as body.
    start.bytes.resize(had + *got);
    if (*got == 0) {
      start.ended = true;
      break;
    }
  }
  co_return start;
}

// The app's answer up to its head, or none when the client leaves first: the exchange is then
// called off, which closes its connection to the app.
asio::awaitable<std::optional<Sent>> send_while_client_stays(http::ForwardClient& client,
                                                             const http::ForwardRequest& out,
                                                             http::server::ClientLink* link) {
  // Without a link there is nobody to watch, and the exchange runs until it answers or fails.
  if (!link) co_return co_await client.send(out);
  http::ForwardAbort abort;
  Sent sent;
  {
    // The callback refers to `abort`, so the watch must not outlive it. The inner block ends the
    // watch before the flag is read.
    auto watch = link->watch([&abort] { abort.abort(); });
    sent = co_await client.send(out, &abort);
  }
  // The flag wins over the result: an answer that arrived just as the client left is dropped too.
  if (abort.aborted) co_return std::nullopt;
  co_return sent;
}

}  // namespace

// Compares without regard to case. It decides what log lines hide, not what is forwarded:
// authorization and cookie headers still reach the app.
bool is_secret_header(std::string_view name) {
  return http::server::iequals(name, "authorization") || http::server::iequals(name, "cookie") ||
         http::server::iequals(name, "proxy-authorization");
}

// Turns a failed exchange into a short label for the log and the error text. An I/O error is
// looked at first, so its label wins when a time-out or connect flag is set as well.
std::string failure_class(const http::ForwardError& error) {
  if (error.io) {
    // Error numbers mean something only within their category, so they are compared with errno
    // values only for the system category. Asio's end-of-file error, for instance, belongs to
    // another one and becomes "IO_OTHER".
    if (error.io.category() == boost::system::system_category()) {
      switch (error.io.value()) {
        case ECONNREFUSED: return "ECONNREFUSED (nothing listening on port)";
        case ECONNRESET: return "ECONNRESET (connection reset by peer)";
        case ECONNABORTED: return "ECONNABORTED (connection aborted)";
        case ETIMEDOUT: return "ETIMEDOUT (connect timed out)";
        default: break;
      }
    }
    return "IO_OTHER";
  }
  if (error.timed_out) return "TIMEOUT (the HTTP client's time-out elapsed)";
  if (error.connect_failure) return "CONNECT_ERROR (unclassified)";
  return "OTHER";
}

// Goes by the end of the path and is case-sensitive: "a.html" is text/html, while "a.HTML" falls
// through to application/octet-stream.
std::string_view served_file_content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".js")) return "application/javascript";
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".jpg") || path.ends_with(".jpeg")) return "image/jpeg";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Carries one request to the app and its answer back: find the address, read the whole body, copy
// the allowed headers, send with retries, then return the answer held or streamed. In a failure
// the first flag is set once sending to the app or reading its answer went wrong, and the second
// repeats the connect flag of the send error. The last field hands back the request body where it
// is still at hand, since req.body has been read out by then.
asio::awaitable<std::expected<HttpResponse, ForwardFailure>> ProxyManager::forward(
    sandbox::SandboxManager& manager, std::string sandbox_id, std::uint16_t port, http::server::Request& req,
    http::ForwardClient& client, std::optional<std::string> ip, ForwardWaits waits) {
  // Start of the "Total" time, which includes the address lookup and the reading of the request
  // body.
  const auto started = Clock::now();
  const bool ip_given = ip.has_value();
  std::string address;
  if (ip) address = *ip;
  else address = co_await get_sandbox_ip(manager, sandbox_id);
  // Queries may carry tokens: log lines show the path only. Their texts are made only for lines kept.
  const std::string_view path_for_log = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
  const auto url_for_log = [&] { return fmt::format("http://{}:{}{}", address, port, path_for_log); };
  const std::uint64_t declared = declared_length(req);
  // The level check keeps the arguments, such as the formatted address, from being built for lines
  // that would be thrown away.
  if (spdlog::should_log(spdlog::level::info)) {
    spdlog::info("Proxy: resolved target for sandbox {} -> {} (ip={}, ip_was_provided={}, port={})", sandbox_id,
                 url_for_log(), address, ip_given, port);
    const std::string* ua = req.header("user-agent");
    spdlog::info("→ Proxy request: {} {} -> sandbox {}:{} (UA: {}, Content-Length: {} bytes)", req.method,
                 path_for_log, sandbox_id, port, ua && http::server::is_visible_ascii(*ua) ? std::string_view(*ua) : "unknown",
                 declared);
  }

  std::string body;
  if (req.body) {
    // The body is read in full before sending, because a repeated attempt needs the same bytes
    // again. kMaxProxyBody limits how much one request can hold in memory.
    auto read = co_await req.body->read_all(kMaxProxyBody);
    if (!read) {
      std::string cause = read.error().too_large ? "length limit exceeded" : read.error().cause;
      spdlog::error("Failed to read request body for sandbox {}: {}", sandbox_id, cause);
      co_return std::unexpected(
          ForwardFailure{AppError::proxy_error(fmt::format("Failed to read request body: {}", cause)), false, false, {}});
    }
    body = std::move(*read);
  }
  // Only a warning: the request goes on with the bytes that were read. A declared 0 also stands
  // for "not known" and is not compared.
  if (declared != 0 && declared != body.size())
    spdlog::warn("Body size mismatch for sandbox {}: expected {} bytes, got {} bytes", sandbox_id, declared,
                 body.size());

  // The method becomes part of the request line, so anything but an HTTP token, such as "GE T", is
  // refused before a connection is made.
  if (!http::is_method_token(req.method))
    co_return std::unexpected(ForwardFailure{
        AppError::proxy_error(fmt::format("Invalid method: invalid HTTP method {}", utils::debug_quoted(req.method))),
        false, false, std::move(body)});

  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("Forwarded headers to sandbox {}:{} (Host will be auto-set to '{}:{}'):", sandbox_id, port, address,
                  port);
    for (const auto& [name, value] : req.headers)
      spdlog::debug("  [{}] {}: {}", dropped_from_request(lower(name)) ? "DROPPED" : "FWD", name,
                    redacted_value(name, value));
  }

  http::ForwardRequest out;
  out.method = req.method;
  out.host = address;
  out.port = port;
  // The request line needs a path that starts with a slash: an empty target becomes "/", and
  // "?a=1" becomes "/?a=1".
  out.target = req.target.empty() || req.target.front() != '/' ? "/" + req.target : req.target;
  bool has_accept = false;
  for (const auto& [name, value] : req.headers) {
    auto lname = lower(name);
    if (lname == "content-length") {
      // The length sent is always that of the bytes sent.
      out.length_header = true;
      continue;
    }
    // A header whose value is not visible ASCII is left out as a whole; the request itself still
    // goes on.
    if (dropped_from_request(lname) || !http::server::is_visible_ascii(value)) continue;
    if (lname == "accept") has_accept = true;
    out.headers.emplace_back(name, value);
  }
  // The client's own host header was dropped in the loop, so this is the only one the app sees.
  out.headers.emplace_back("host", "localhost");
  if (!has_accept) out.headers.emplace_back("accept", "*/*");
  // From here the bytes belong to `out`, so a failed send hands back out.body and not `body`.
  out.body = std::move(body);

  // Start of the "Request" time, which includes failed attempts and the pauses between them.
  const auto attempts_started = Clock::now();
  std::optional<http::ForwardResponse> answer;
  // Ends in one of three ways: an answer, a client that left, or an error that is not tried again.
  // The last attempt always returns on failure, so `answer` is set once the loop is over.
  for (int n = 1; n <= kForwardAttempts; ++n) {
    auto attempt = co_await send_while_client_stays(client, out, req.client.get());
    if (!attempt) {
      spdlog::info("Proxy: client left before sandbox {}:{} answered {}; connection to the app closed", sandbox_id,
                   port, url_for_log());
      co_return std::unexpected(ForwardFailure{
          AppError::proxy_error("Failed to proxy request: the client closed the connection"), false, false, {}});
    }
    auto& sent = *attempt;
    if (sent) {
      answer = std::move(*sent);
      break;
    }
    const auto& err = sent.error();
    const auto label = failure_class(err);
    // Only a failure to connect is tried again. After any other error the app may already have
    // acted on the request, and sending it again could do the work twice.
    if (err.connect_failure && n < kForwardAttempts) {
      auto wait = n == 1 ? waits.before_second : waits.before_third;
      spdlog::warn("Proxy connection error for sandbox {}:{} [{}], retrying in {}ms (attempt {}/{}): {}", sandbox_id,
                   port, label, wait.count(), n + 1, kForwardAttempts, err.message);
      // Waits without blocking the thread, giving an app that is still starting time to open its
      // port.
      co_await runtime::sleep_for(wait);
      continue;
    }
    spdlog::error("✗ Proxy request failed for sandbox {}:{} target={} after {}ms (attempt {}/{}) [{}]: {}", sandbox_id,
                  port, url_for_log(), since(attempts_started), n, kForwardAttempts, label, err.message);
    co_return std::unexpected(
        ForwardFailure{AppError::proxy_error(fmt::format("Failed to proxy request ({}): {}", label, err.message)), true,
                       err.connect_failure, std::move(out.body)});
  }

  const auto request_ms = since(attempts_started);
  HttpResponse resp;
  // A status outside 100 to 999 does not fit the three digits HTTP gives it, so the client gets
  // 500. The log lines below still show the app's own number.
  resp.status = answer->status >= 100 && answer->status <= 999 ? answer->status : 500;
  std::string content_type = "unknown";
  for (auto& [name, value] : answer->headers) {
    auto lname = lower(name);
    // For the log only: the first readable content type wins. It has to be copied here, because
    // the value is moved away two lines further down.
    if (lname == "content-type" && content_type == "unknown" && http::server::is_visible_ascii(value)) content_type = value;
    if (dropped_from_answer(lname) || !answer_value_ok(value)) continue;
    resp.headers.emplace_back(std::move(name), std::move(value));
  }

  // Statuses from 600 up are not counted as errors here and stream unless they are small.
  const bool error_answer = answer->status >= 400 && answer->status <= 599;
  // Decides the route: a 404 whose 2 KB came with its head goes out in one write, a 500 with 3 MiB
  // is held for its first 1 MiB and then streamed, and a 200 with 10 MB streams from the start.
  const bool small = small_and_received(*answer, req.method);
  if (error_answer || small) {
    std::expected<std::string, std::string> all;
    if (small) {
      all = co_await answer->body->read_all();
    } else {
      auto start = co_await read_start(*answer->body, kHeldErrorBody);
      // A read error is not handled here; it falls through to the shared check below.
      if (start && !start->ended) {
        spdlog::debug("Error response body from sandbox {}:{} (status {}, streamed past {} bytes): {}", sandbox_id,
                      port, answer->status, kHeldErrorBody,
                      utils::utf8_lossy(std::string_view(start->bytes).substr(0, 500)));
        spdlog::info(
            "← Proxy response: {} {} -> sandbox {}:{} | Status: {} | Request: {}ms | Content-Type: {} (streaming)",
            req.method, path_for_log, sandbox_id, port, answer->status, request_ms, content_type);
        // The held bytes are no longer in the app's body, so they must go in front of the rest or
        // the client would miss the start.
        resp.stream = std::make_shared<PrefixedBody>(std::move(start->bytes), std::move(answer->body));
        co_return resp;
      }
      if (start) all = std::move(start->bytes);
      else all = std::unexpected(std::move(start).error());
    }
    // No part of the answer has gone to the client yet, so the failure can still be reported as a
    // proper error.
    if (!all) {
      spdlog::error("Failed to read error response body for sandbox {}: {}", sandbox_id, all.error());
      co_return std::unexpected(ForwardFailure{
          AppError::proxy_error(fmt::format("Failed to read response body: {}", all.error())), true, false, {}});
    }
    // The log gets at most 500 bytes. That cut can split a UTF-8 character, which is why the text
    // goes through utf8_lossy.
    if (answer->status >= 400)
      spdlog::debug("Error response body from sandbox {}:{} (status {}): {}", sandbox_id, port, answer->status,
                    utils::utf8_lossy(std::string_view(*all).substr(0, 500)));
    spdlog::info(
        "← Proxy response: {} {} -> sandbox {}:{} | Status: {} | Size: {} bytes | Request: {}ms | Total: {}ms | "
        "Content-Type: {}",
        req.method, path_for_log, sandbox_id, port, answer->status, all->size(), request_ms, since(started),
        content_type);
    resp.body = std::move(*all);
    co_return resp;
  }
  spdlog::info("← Proxy response: {} {} -> sandbox {}:{} | Status: {} | Request: {}ms | Content-Type: {} (streaming)",
               req.method, path_for_log, sandbox_id, port, answer->status, request_ms, content_type);
  // Hands the unread body on, so its size does not matter for memory here. Read errors from now on
  // show up in the stream, after the head.
  resp.stream = std::move(answer->body);
  co_return resp;
}

// The plain form of forward(), with the default waits. On failure only the error is kept; the
// flags and the returned body are dropped.
asio::awaitable<Result<HttpResponse>> ProxyManager::proxy_to_sandbox(sandbox::SandboxManager& manager,
                                                                    std::string sandbox_id, std::uint16_t port,
                                                                    http::server::Request& request,
                                                                    http::ForwardClient& client,
                                                                    std::optional<std::string> ip) {
  auto done = co_await forward(manager, std::move(sandbox_id), port, request, client, std::move(ip), ForwardWaits{});
  if (!done) co_return std::unexpected(std::move(done.error().error));
  co_return std::move(*done);
}

// Answers a share link with one file. Both paths must be set in the link's config, or it fails
// before the sandbox is asked for anything.
asio::awaitable<Result<HttpResponse>> ProxyManager::serve_file_from_sandbox(sandbox::SandboxManager& manager,
                                                                           std::string sandbox_id,
                                                                           models::LinkConfig config) {
  if (!config.file_path) co_return std::unexpected(AppError::invalid_link_config("file_path not specified"));
  if (!config.mount_path) co_return std::unexpected(AppError::invalid_link_config("mount_path not specified"));
  spdlog::info("Serving file from sandbox {}: {} in mount {}", sandbox_id, *config.file_path, *config.mount_path);
  // Streamed from the opened file with its length then: a link has no credentials, so its
  // downloads must not each hold a whole file.
  auto opened = co_await manager.open_file_for_download(sandbox_id, *config.mount_path, *config.file_path);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  HttpResponse resp;
  // The type comes from the file's name alone; its contents are not looked at.
  resp.headers.emplace_back("content-type", std::string(served_file_content_type(*config.file_path)));
  // Set by hand because the body is a stream; the size is the one reported when the file was
  // opened.
  resp.headers.emplace_back("content-length", std::to_string(opened->size));
  // The stream takes over the descriptor, so the file stays open for as long as the answer is
  // being sent.
  resp.stream = std::make_shared<http::FileBodyStream>(std::move(opened->fd));
  co_return resp;
}

}  // namespace kel_ctrl::proxy
