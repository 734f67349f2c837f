#pragma once
// An opened file sent as an answer's body: memory stays one buffer whatever the file's size.
#include <memory>

#include "http_stream.hpp"
#include "runtime/splice.hpp"
#include "utils/fd_io.hpp"

namespace kel_ctrl::http {

// Reads run on the blocking pool, never on the I/O thread; the descriptor outlives a read still
// there when the client leaves. A counted answer goes out with sendfile instead: no copy of the
// bytes through our memory at all.
class FileBodyStream final : public BodyStream, public runtime::SpliceSource {
 public:
  explicit FileBodyStream(utils::OwnedFd fd) : fd_(std::make_shared<utils::OwnedFd>(std::move(fd))) {}

  boost::asio::awaitable<std::expected<std::size_t, std::string>> read_some(char* buffer,
                                                                             std::size_t capacity) override;

  boost::asio::awaitable<std::expected<bool, std::string>> splice_to(boost::asio::ip::tcp::socket& to,
                                                                     std::uint64_t count,
                                                                     std::chrono::milliseconds write_idle) override;

 private:
  std::shared_ptr<utils::OwnedFd> fd_;
};

}  // namespace kel_ctrl::http
