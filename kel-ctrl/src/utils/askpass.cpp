/*
 * Gives ssh the guest login password through a helper script that prints an environment variable
 * and holds no password itself. write_askpass_script opens or creates a per-user folder, writes
 * the script under a temporary name and renames it to the fixed one. Creation, rename and cleanup
 * go through the descriptor of the checked folder, so replacing the folder's path in between does
 * not redirect them.
 */
#include "utils/askpass.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "utils/fd_io.hpp"

namespace kel_ctrl::utils {
namespace {

constexpr std::string_view kScriptName = ".tovu_askpass";
constexpr std::string_view kDefaultGuestPassword = "Qz8w";

AppError askpass_error(std::string_view what, int err) {
  return AppError::internal_error(
      fmt::format("Failed to write askpass script: {}: {}", what, std::strerror(err)));
}

std::string script_text() {
  // printf, not echo: sh's echo would rewrite backslashes in the password.
  return fmt::format("#!/bin/sh\nprintf '%s\\n' \"${}\"\n", kAskpassPasswordEnv);
}

// Opens the folder, creating it 0700 if missing, and checks that it is ours alone: a folder
// someone else made (or can write into) could hold their own helper under our name.
Result<int> open_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(askpass_error(dir.string(), errno));
  // O_NOFOLLOW refuses a symbolic link under the folder's name, and O_DIRECTORY refuses a plain
  // file.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(askpass_error(dir.string(), errno));
  struct stat st {};
  // Group and other must have no bits: mode 0750 leaves 050 under the mask and is refused, 0700
  // leaves 0.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return std::unexpected(
        AppError::internal_error(fmt::format("Askpass folder {} is not a private folder of this user", dir.string())));
  }
  return fd;
}

}  // namespace

std::string guest_login_password() {
  const char* value = std::getenv("TOVU_GUEST_PASSWORD");
  // A variable that is set but empty counts as an empty password; only an unset one selects the
  // default.
  return value ? std::string(value) : std::string(kDefaultGuestPassword);
}

Result<std::filesystem::path> write_askpass_script() {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(askpass_error("temporary directory", ec.value()));
  const std::filesystem::path dir = tmp / fmt::format("tovu-askpass-{}", ::geteuid());
  const OwnedFd dir_fd(TRY(open_private_dir(dir)));

  // The process id separates processes and the counter separates calls within one, so concurrent
  // writers get different temporary names.
  static std::atomic<unsigned> counter{0};
  const std::string temp_name = fmt::format("{}.{}.{}", kScriptName, ::getpid(), counter++);
  const OwnedFd file(::openat(dir_fd.get(), temp_name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (file.get() < 0) return std::unexpected(askpass_error(temp_name, errno));
  Result<void> written;
  if (auto ec = write_all(file.get(), script_text())) written = std::unexpected(askpass_error("write", ec.value()));
  // The umask can take bits from the mode given to openat: 0177 would leave 0600, which cannot be
  // executed.
  if (written && ::fchmod(file.get(), 0700) != 0) written = std::unexpected(askpass_error("chmod", errno));
  // Renaming comes last, so the fixed name never shows a script with partial text or the wrong
  // mode.
  if (written && ::renameat(dir_fd.get(), temp_name.c_str(), dir_fd.get(), std::string(kScriptName).c_str()) != 0) {
    written = std::unexpected(askpass_error("rename", errno));
  }
  if (!written) {
    ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
    return std::unexpected(std::move(written).error());
  }
  return dir / kScriptName;
}

}  // namespace kel_ctrl::utils
