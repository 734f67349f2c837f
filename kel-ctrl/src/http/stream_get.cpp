#include "http/stream_get.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace kel_ctrl::http {
namespace {

// Enough of an error answer's body for a message.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

struct Transfer {
  CURL* curl = nullptr;
  const ChunkSink* sink = nullptr;
  StreamOutcome* out = nullptr;
};

long status_of(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::optional<std::uint64_t> length_of(CURL* h) {
  curl_off_t len = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) return std::nullopt;
  return static_cast<std::uint64_t>(len);
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  const long status = status_of(t.curl);
  if (status < 200 || status >= 300) {
    auto& body = t.out->error_body;
    if (body.size() < kMaxErrorBody) body.append(data, std::min(len, kMaxErrorBody - body.size()));
    return len;
  }
  if (!(*t.sink)(std::string_view(data, len), length_of(t.curl))) {
    t.out->aborted = true;
    return 0;
  }
  return len;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

StreamOutcome stream_get_blocking(const StreamGet& request, const ChunkSink& sink) {
  global_init();
  StreamOutcome out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.transport_error = "could not create a transfer";
    return out;
  }
  CURL* h = curl.get();
  Transfer t{h, &sink, &out};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

  const CURLcode rc = curl_easy_perform(h);
  out.status = static_cast<unsigned>(status_of(h));
  out.content_length = length_of(h);
  if (rc != CURLE_OK && !out.aborted) {
    out.transport_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
  return out;
}

boost::asio::thread_pool& download_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace kel_ctrl::http
