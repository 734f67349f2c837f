/*
 * Runs one blocking GET through send_blocking and folds its result into a StreamOutcome. Body
 * chunks pass through a lambda to the caller's sink as they arrive; once the call returns, either
 * the error or the answer's status, length and kept error body fill the outcome.
 */
#include "http/stream_get.hpp"

#include <charconv>

namespace kel_ctrl::http {
namespace {

// Enough of an error answer's body for a message.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

std::optional<std::uint64_t> length_header(const Response& r) {
  const std::string* text = r.header("content-length");
  std::uint64_t len = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), len).ec != std::errc{}) return std::nullopt;
  return len;
}

}  // namespace

StreamOutcome stream_get_blocking(const StreamGet& request, const ChunkSink& sink) {
  StreamOutcome out;
  Request req;
  req.url = request.url;
  req.headers = request.headers;
  req.connect_timeout = request.connect_timeout;
  req.total_timeout = request.total_timeout;
  req.max_response_bytes = kMaxErrorBody;
  req.cut_long_error_bodies = true;
  req.body_sink = [&](std::string_view chunk, std::optional<std::uint64_t> length) -> std::expected<void, std::string> {
    out.content_length = length;
    if (!sink(chunk, length)) return std::unexpected(std::string("the sink refused a chunk"));
    return {};
  };
  auto got = send_blocking(req);
  if (!got) {
    out.status = got.error().status;
    out.aborted = got.error().by_caller;
    // A refusal by the sink is told by `aborted` alone, so transport_error stays empty then.
    if (!out.aborted) out.transport_error = std::move(got.error().message);
    return out;
  }
  out.status = got->status;
  // The header's value wins; without a readable one, the length last passed to the sink stays.
  if (auto len = length_header(*got)) out.content_length = len;
  out.error_body = std::move(got->body);  // only a non-2xx answer fills it
  return out;
}

boost::asio::thread_pool& download_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace kel_ctrl::http
