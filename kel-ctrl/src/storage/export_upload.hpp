#pragma once
// A sandbox's root file system exported while it is sent: the export writes into a bounded
// pipe, one chunked PUT reads from it on a transfer thread, both awaited in one coroutine.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "proc/writer.hpp"
#include "result.hpp"

namespace kel_ctrl::storage {

// The pipe and the chunk sizes bound what an export holds, whatever its size (with curl's own
// upload buffer, which takes as many waiting chunks as fit in each round of its loop).
struct ExportUploadSettings {
  std::size_t pipe_capacity = 65'536;
  std::size_t chunk_size = 4'096;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(1800)};
};

struct ExportUploadOutcome {
  Result<void> exported;
  http::HttpResult<http::Response> uploaded;
  // The export failed at a write the pipe refused because the upload had already ended.
  bool export_stopped_by_upload = false;
};

// Only http and https URLs are sent to (curl would write a file:// "upload" to disk).
bool is_http_url(std::string_view url);

// Writes the whole archive into the sink it is given (the pipe's writing end), called once.
using ExportWriter = std::function<boost::asio::awaitable<Result<void>>(proc::AsyncWriter& out)>;

// Runs the export into the pipe and the PUT of `url` (Content-Type application/gzip, body of
// unknown length in chunks of at most `chunk_size` bytes, no redirects) until both are done.
// An export that fails aborts the body, so no truncated archive is completed behind the URL.
boost::asio::awaitable<ExportUploadOutcome> export_with_upload(ExportWriter write_export, std::string url,
                                                               ExportUploadSettings settings);

}  // namespace kel_ctrl::storage
