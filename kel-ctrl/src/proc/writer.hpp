#pragma once
// The asynchronous byte sink that command output is copied into.
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kel_ctrl::proc {

// Error code and the number of bytes a write_some took.
using WriteSome = std::tuple<boost::system::error_code, std::size_t>;

class AsyncWriter {
 public:
  virtual ~AsyncWriter() = default;
  // Takes a prefix of `data` and says how much; taking 0 bytes without an error means the sink
  // will take nothing more.
  virtual boost::asio::awaitable<WriteSome> write_some(std::string_view data) = 0;
};

// The error of a write that took no bytes; its message is "write zero".
boost::system::error_code write_zero_error();

// Writes all of `data`, repeating write_some; an empty text causes no write.
boost::asio::awaitable<boost::system::error_code> write_all(AsyncWriter& writer, std::string_view data);

// Appends everything to a string (tests, and callers that want the bytes after all).
class StringWriter final : public AsyncWriter {
 public:
  boost::asio::awaitable<WriteSome> write_some(std::string_view data) override;
  std::string text;
};

}  // namespace kel_ctrl::proc
