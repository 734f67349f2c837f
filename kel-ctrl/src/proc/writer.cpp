/*
 * Repeats a sink's partial writes until the text is used up, and turns a write of zero bytes into
 * an error.
 */
#include "proc/writer.hpp"

#include <string>

namespace kel_ctrl::proc {
namespace {

class WriteZeroCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kel_ctrl.proc.write"; }
  std::string message(int) const override { return "write zero"; }
};

}  // namespace

boost::system::error_code write_zero_error() {
  // Static because an error_code holds only a pointer to its category.
  static const WriteZeroCategory category;
  return {1, category};
}

boost::asio::awaitable<boost::system::error_code> write_all(AsyncWriter& writer, std::string_view data) {
  while (!data.empty()) {
    auto [ec, n] = co_await writer.write_some(data);
    if (ec) co_return ec;
    // Without this a sink that takes nothing would keep the loop going for ever.
    if (n == 0) co_return write_zero_error();
    // remove_prefix past the end is undefined, so a larger count is capped.
    data.remove_prefix(std::min(n, data.size()));
  }
  co_return boost::system::error_code{};
}

boost::asio::awaitable<WriteSome> StringWriter::write_some(std::string_view data) {
  text.append(data);
  co_return WriteSome{boost::system::error_code{}, data.size()};
}

}  // namespace kel_ctrl::proc
