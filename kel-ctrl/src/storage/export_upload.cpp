#include "storage/export_upload.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/pipe_body.hpp"
#include "runtime/blocking.hpp"

namespace kel_ctrl::storage {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using http::PipeBody;

// Uploads last as long as their exports: they get threads of their own, apart from the pool of
// short requests.
boost::asio::thread_pool& upload_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

boost::asio::awaitable<Result<void>> run_export(ExportWriter write_export, std::shared_ptr<PipeBody> pipe) {
  auto done = co_await write_export(*pipe);
  if (done) {
    pipe->finish();
  } else {
    pipe->abort(done.error().message());
  }
  co_return done;
}

boost::asio::awaitable<http::HttpResult<http::Response>> run_upload(http::Request request,
                                                                    std::shared_ptr<PipeBody> pipe) {
  auto answer = co_await runtime::blocking(upload_pool(), [&] { return http::send_blocking(request); });
  pipe->close_reader();
  co_return answer;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

bool is_http_url(std::string_view url) { return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://"); }

boost::asio::awaitable<ExportUploadOutcome> export_with_upload(ExportWriter write_export, std::string url,
                                                               ExportUploadSettings settings) {
  auto pipe = std::make_shared<PipeBody>(settings.pipe_capacity);
  pipe->set_deadline(std::chrono::steady_clock::now() + settings.total_timeout);
  http::Request put;
  put.method = "PUT";
  put.url = std::move(url);
  put.headers = {{"Content-Type", "application/gzip"}};
  put.connect_timeout = settings.connect_timeout;
  put.total_timeout = settings.total_timeout;
  put.chunked_body = true;
  // The body is read from the pipe a chunk at a time, but curl sends what one call gives it
  // as one write: the chunks already waiting go out together while they fit its buffer.
  put.body_source = [pipe, chunk = settings.chunk_size](char* buffer,
                                                         std::size_t capacity) -> std::expected<std::size_t, std::string> {
    auto first = pipe->read(buffer, std::min(capacity, chunk));
    if (!first || *first == 0) return first;
    std::size_t total = *first;
    while (capacity - total >= chunk) {
      std::size_t n = pipe->read_now(buffer + total, chunk);
      if (n == 0) break;
      total += n;
    }
    return total;
  };
  auto both = co_await (run_export(std::move(write_export), pipe) &&
                        run_upload(std::move(put), pipe));
  ExportUploadOutcome out{std::move(std::get<0>(both)), std::move(std::get<1>(both)), false};
  out.export_stopped_by_upload = !out.exported && pipe->write_refused();
  co_return out;
}

}  // namespace kel_ctrl::storage
