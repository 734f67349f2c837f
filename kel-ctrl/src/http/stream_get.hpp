#pragma once
// One streaming GET for large downloads, over the HTTP client: the body goes to a sink chunk by chunk,
// so memory does not grow with the file. Blocking; run it on download_pool().
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "http/client.hpp"

namespace kel_ctrl::http {

struct StreamGet {
  std::string url;
  Headers headers;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(600)};
};

// Called for each body chunk of a 2xx answer with the announced length, if any; false aborts.
using ChunkSink = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> content_length)>;

struct StreamOutcome {
  unsigned status = 0;  // 0 when no answer arrived
  std::optional<std::uint64_t> content_length;
  std::string error_body;                      // the start of a non-2xx answer's body
  std::optional<std::string> transport_error;  // the transfer broke (before or during the body)
  bool aborted = false;                        // the sink refused a chunk

  bool success() const { return status >= 200 && status < 300; }
};

StreamOutcome stream_get_blocking(const StreamGet& request, const ChunkSink& sink);

// Two threads for downloads (images, cloud images), apart from the request pool: a long transfer
// never delays a small call.
boost::asio::thread_pool& download_pool();

}  // namespace kel_ctrl::http
