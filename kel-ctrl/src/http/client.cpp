/*
 * Runs one HTTP request on a libcurl easy handle in the calling thread, with an awaitable form
 * that hops to a small thread pool and back. During the transfer libcurl calls on_header to
 * collect headers, on_body to store or stream the answer, and on_read to fetch a streamed upload.
 * A callback can only tell libcurl to stop, so it leaves the reason in Sink or Source, where
 * send_blocking looks before it turns to libcurl's own result code.
 */
#include "http/client.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

namespace kel_ctrl::http {
namespace {

constexpr std::size_t kStreamBuffer = 256 << 10;

// Four transfers started through send can run at once; a fifth waits for a thread, and a long
// stream holds its thread to the end.
boost::asio::thread_pool& transfer_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

// libcurl's global set-up must come before the first handle, and the once flag keeps two first
// requests on different threads from both running it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What on_body needs and what it reports back. It lives on send_blocking's stack, and the pointers
// in it are borrowed for the length of the transfer.
struct Sink {
  std::string* body;
  std::size_t limit;
  CURL* curl = nullptr;
  const Request* req = nullptr;
  bool overflow = false;
  std::optional<std::string> caller_error;
};

bool status_is_success(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

// libcurl gives -1 when the answer named no length; that becomes nullopt, so an announced length
// of 0 stays distinct.
std::optional<std::uint64_t> announced_length(CURL* h) {
  curl_off_t len = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) return std::nullopt;
  return static_cast<std::uint64_t>(len);
}

// Returning fewer bytes than were handed over makes libcurl end the transfer, so 0 is the stop
// signal here and len means carry on, even for bytes that are dropped.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  const bool success = status_is_success(sink->curl);
  if (sink->req->body_sink && success) {
    if (auto fed = sink->req->body_sink(std::string_view(data, len), announced_length(sink->curl)); !fed) {
      sink->caller_error = std::move(fed).error();
      return 0;
    }
    return len;
  }
  // With a limit of 100 and 90 bytes stored, a chunk of 20 overflows. If the error body may be
  // cut, 10 bytes are added and later chunks add none. The stored size never passes the limit, so
  // the subtraction cannot wrap.
  if (sink->body->size() + len > sink->limit) {
    if (!success && sink->req->cut_long_error_bodies) {
      sink->body->append(data, sink->limit - sink->body->size());
      return len;
    }
    sink->overflow = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

// libcurl passes one whole header line per call, status line included. The blank line that ends
// the head has no colon and is skipped.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();  // a new answer after a 100-continue or redirect
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  resp->headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

struct Source {
  const Request* req;
  std::optional<std::string> caller_error;
};

// A result of 0 tells libcurl that the upload is finished, so a source must not return it while
// more data is to come.
size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* source = static_cast<Source*>(user);
  auto got = source->req->body_source(buffer, size * n);
  if (!got) {
    source->caller_error = std::move(got).error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

}  // namespace

// Gives the first match, ignoring case, or null. The pointer leads into headers and holds only
// while that list is unchanged.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
      return &v;
  }
  return nullptr;
}

HttpResult<Response> send_blocking(const Request& req) {
  global_init();
  using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
  // A pooled request runs on this thread's long-lived handle, whose connection cache outlives
  // the request; reset clears the options but keeps the cache.
  thread_local Easy pooled_handle(nullptr, curl_easy_cleanup);
  Easy own(nullptr, curl_easy_cleanup);
  CURL* h = nullptr;
  if (req.pooled) {
    if (!pooled_handle) pooled_handle.reset(curl_easy_init());
    h = pooled_handle.get();
    // The previous request's options still point at locals of a call that has returned, so they
    // must be cleared before this one sets its own.
    if (h) curl_easy_reset(h);
  } else {
    own.reset(curl_easy_init());
    h = own.get();
  }
  if (!h) return std::unexpected(TransportError{"could not create an HTTP transfer"});
  Response resp;
  Sink sink{&resp.body, req.max_response_bytes, h, &req};
  Source source{&req, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // A custom method name changes only the request line; without NOBODY libcurl would wait for a
  // body that a HEAD answer does not send.
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (req.body_source) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, req.chunked_body ? curl_off_t{-1} : static_cast<curl_off_t>(req.body_size));
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
    // transfer ends. The explicit size lets a body with NUL bytes go out whole, and an empty POST
    // still states its length.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // curl would otherwise add "Expect: 100-continue" to larger bodies.
  list = curl_slist_append(list, "Expect:");
  // libcurl uses the list in place, so this owner must outlive the perform call below.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.stall_timeout) {
    // Less than one byte per second over the whole stall time ends the transfer. No total limit is
    // set on this branch, so a stream may run for as long as it keeps moving.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_timeout->count()));
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  }
  // Streamed bodies move through a 256 KiB buffer instead of curl's 16 KiB (down) and 64 KiB
  // (up): a write to the sink, a read from the source and a chunk per 256 KiB.
  if (req.body_sink) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamBuffer));
  if (req.body_source) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kStreamBuffer));
  if (req.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Small chunks of a long stream go out in full segments rather than one packet each.
  if (req.chunked_body) curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 0L);
  // Signal-based time-outs are unfit for a process with several threads, so libcurl is told not to
  // use signals.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // A URL with another scheme, such as file, fails the transfer.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (req.pooled) {
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 16L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 60L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const auto got_status = static_cast<unsigned>(status);
  // Recorded reasons come first: a callback's stop also sets rc, whose general text would hide the
  // real cause. The status goes along because the head may have arrived before the break.
  if (sink.caller_error) return std::unexpected(TransportError{std::move(*sink.caller_error), got_status, true});
  if (source.caller_error) return std::unexpected(TransportError{std::move(*source.caller_error), got_status, true});
  if (sink.overflow)
    return std::unexpected(
        TransportError{fmt::format("answer larger than {} bytes", req.max_response_bytes), got_status});
  if (rc != CURLE_OK)
    return std::unexpected(
        TransportError{errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)), got_status});
  resp.status = static_cast<unsigned>(status);
  return resp;
}

// The request is taken by value, so the coroutine keeps it alive across the thread changes.
boost::asio::awaitable<HttpResult<Response>> send(Request request) {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(transfer_pool().get_executor(), boost::asio::use_awaitable);
  auto result = send_blocking(request);
  // Without this hop the awaiting code would resume on a transfer thread and could hold up other
  // transfers.
  co_await boost::asio::post(home, boost::asio::use_awaitable);
  co_return result;
}

// Cutting at the query or fragment first keeps an @ in there from being taken for the end of a
// login: u:p@host/a?t=1 becomes u:p@host/a, then host/a.
std::string redact_url(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  auto scheme = out.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = out.find('@', start);
  auto slash = out.find('/', start);
  // An @ counts only before the first slash after the scheme; in host/a@b it belongs to the path
  // and stays.
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) out.erase(start, at + 1 - start);
  return out;
}

}  // namespace kel_ctrl::http
