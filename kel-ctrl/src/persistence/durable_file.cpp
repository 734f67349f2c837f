#include "persistence/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kel_ctrl::persistence {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec = ::fsync(fd) == 0 ? std::error_code{} : last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

}  // namespace

std::expected<void, std::error_code> write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };
  if (auto ec = write_all(fd, bytes)) return fail(ec);
  if (::fsync(fd) != 0) return fail(last_error());
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(last_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
  if (auto ec = sync_directory(dir)) return std::unexpected(ec);
  return {};
}

std::error_code create_private_directories(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto ec = create_private_directories(dir.parent_path())) return ec;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    err = errno;
  }
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  return {err, std::generic_category()};
}

}  // namespace kel_ctrl::persistence
