#pragma once
// A download written piece by piece under a unique temporary name beside its target. The target
// appears only complete and synced, through one rename; a part file never committed is removed.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kel_ctrl::utils {

class PartFile {
 public:
  // A new file "<dir>/.<stem>.<random>.partial", created exclusively and never through a link;
  // its mode is `mode` before the umask.
  static std::expected<PartFile, std::error_code> create(const std::filesystem::path& dir, std::string_view stem,
                                                         mode_t mode = 0644);
  PartFile(PartFile&& o) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  std::error_code write(std::string_view bytes);
  // Syncs and closes the file (the error of that step is `sync_error`), renames it over `target`
  // and syncs the folder.
  struct CommitFailure {
    enum class Step { Sync, Rename } step;
    std::error_code error;
  };
  std::expected<void, CommitFailure> commit(const std::filesystem::path& target);

 private:
  PartFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  bool committed_ = false;
};

}  // namespace kel_ctrl::utils
