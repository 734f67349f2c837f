#pragma once
// Moving bytes from one socket to another inside the kernel (splice through a pipe), so that a
// relay never copies them through its own memory.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "utils/fd_io.hpp"

namespace kel_ctrl::runtime {

struct SpliceOutcome {
  std::uint64_t moved = 0;          // bytes written to `to`
  bool source_ended = false;        // `from` reached its end of stream
  boost::system::error_code error;  // a failure of either side, or the write time-out
};

// Moves `limit` bytes from `from` to `to`, or everything up to the end of `from` when there is no
// limit. A write that makes no progress for `write_idle` fails with `timed_out` (zero: no limit).
// Both sockets are put in non-blocking mode. Cancelling the task ends it with the waits' error.
boost::asio::awaitable<SpliceOutcome> splice_between(boost::asio::ip::tcp::socket& from,
                                                     boost::asio::ip::tcp::socket& to,
                                                     std::optional<std::uint64_t> limit,
                                                     std::chrono::milliseconds write_idle);

// Sends the next `count` bytes of `file`, from its current position (which moves past them),
// to `to` with sendfile: the page cache's pages go out without a copy through our memory. The
// file is read on the shared blocking pool, so a file that is not cached never stalls the
// caller's thread; `to` is waited for on the caller's. `source_ended`: the file ended first.
// A write that makes no progress for `write_idle` fails with `timed_out` (zero: no limit).
boost::asio::awaitable<SpliceOutcome> send_file_to(std::shared_ptr<const utils::OwnedFd> file,
                                                   boost::asio::ip::tcp::socket& to, std::uint64_t count,
                                                   std::chrono::milliseconds write_idle);

// A streamed body that can have the kernel move its next bytes straight to the client's socket.
// Streams offer it beside `BodyStream::read_some`; the server asks for it by `dynamic_cast`.
class SpliceSource {
 public:
  virtual ~SpliceSource() = default;
  // Moves the next `count` bytes of the body to `to`: true once all of them went out, false
  // when this body cannot right now (nothing was moved: read on with `read_some`), an error
  // when the answer broke off.
  virtual boost::asio::awaitable<std::expected<bool, std::string>> splice_to(boost::asio::ip::tcp::socket& to,
                                                                             std::uint64_t count,
                                                                             std::chrono::milliseconds write_idle) = 0;
};

}  // namespace kel_ctrl::runtime
