#pragma once
// A sandbox's root file system exported while it is sent: the export writes into a bounded
// pipe, one chunked PUT reads from it on a transfer thread, both awaited in one coroutine.
#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "driver/guest_command.hpp"
#include "http/client.hpp"
#include "result.hpp"

namespace kel_ctrl::sandbox {
class SandboxManager;
}

namespace kel_ctrl::storage {

// The pipe and the chunks are sized for throughput at a bounded cost (about 1.3 MiB with curl's
// buffer, whatever the size of the export): with 64 KiB and 4 KiB, a chunk per round of curl's
// loop and a hand-over per 32 KiB took four times as long as sending the same bytes from a file.
struct ExportUploadSettings {
  std::size_t pipe_capacity = 1 << 20;
  std::size_t chunk_size = 256 << 10;  // the HTTP client's buffer for streamed bodies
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

// Runs the export into the pipe and the PUT of `url` (Content-Type application/gzip, body of
// unknown length in chunks of at most `chunk_size` bytes, no redirects) until both are done.
// An export that fails aborts the body, so no truncated archive is completed behind the URL.
boost::asio::awaitable<ExportUploadOutcome> export_with_upload(sandbox::SandboxManager& manager, std::string sandbox_id,
                                                               driver::RootfsExportOpts opts, std::string url,
                                                               ExportUploadSettings settings);

}  // namespace kel_ctrl::storage
