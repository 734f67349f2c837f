#include "http/file_body.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "runtime/blocking.hpp"

namespace kel_ctrl::http {

boost::asio::awaitable<std::expected<std::size_t, std::string>> FileBodyStream::read_some(char* buffer,
                                                                                          std::size_t capacity) {
  // Named first: g++ 12 copies a temporary coroutine argument bitwise, which would leave the
  // captured descriptor's count one short.
  auto job = [fd = fd_, buffer, capacity] {
    ssize_t got;
    do {
      got = ::read(fd->get(), buffer, capacity);
    } while (got < 0 && errno == EINTR);
    return std::pair<ssize_t, int>(got, got < 0 ? errno : 0);
  };
  auto [n, err] = co_await runtime::blocking(runtime::shared_pool(), std::move(job));
  if (n < 0) co_return std::unexpected(std::error_code(err, std::generic_category()).message());
  co_return static_cast<std::size_t>(n);
}

boost::asio::awaitable<std::expected<bool, std::string>> FileBodyStream::splice_to(
    boost::asio::ip::tcp::socket& to, std::uint64_t count, std::chrono::milliseconds write_idle) {
  if (count == 0) co_return false;
  auto sent = co_await runtime::send_file_to(fd_, to, count, write_idle);
  if (sent.error) co_return std::unexpected(sent.error.message());
  // Shorter than when it was opened: the answer's length can no longer be met.
  if (sent.moved != count) co_return std::unexpected(std::string("the file ended before its length"));
  co_return true;
}

}  // namespace kel_ctrl::http
