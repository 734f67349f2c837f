/*
 * Works out the daemon's directories from the environment and the account database. The getters
 * build on one another and only compute paths, while private_work_dir also creates its folder and
 * checks who may enter it.
 */
#include "utils/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "utils/unicode_text.hpp"

namespace kel_ctrl::utils {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  std::vector<char> buf(4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit, so the buffer doubles from 4096 bytes up to 1 MiB; if that
  // is still too small, no home is returned.
  while ((rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  // pw_dir points into buf, so the path must copy it before buf goes away.
  return std::filesystem::path(found->pw_dir);
}

Result<std::filesystem::path> get_tovu_data_dir() {
  if (const char* dir = std::getenv("KEL_DATA_DIR"); dir && is_valid_utf8(dir)) {
    return std::filesystem::path(dir);
  }
  auto home = home_dir();
  if (!home) return std::unexpected(AppError::internal_error("Could not determine home directory"));
  return *home / ".tovu";
}

Result<std::filesystem::path> get_firecracker_images_dir() {
  return TRY(get_tovu_data_dir()) / "images" / "firecracker";
}

std::expected<std::filesystem::path, std::error_code> private_work_dir() {
  auto data = get_tovu_data_dir();
  if (!data) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  std::filesystem::create_directories(*data, ec);
  if (ec) return std::unexpected(ec);
  const auto dir = *data / "work";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  // mkdir leaves an existing entry as it is, so type, owner and mode are checked here. lstat does
  // not follow a link; a mode of 0750 fails because 0750 & 077 is 050.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  return dir;
}

}  // namespace kel_ctrl::utils
