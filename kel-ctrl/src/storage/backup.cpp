#include "storage/backup.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "utils/fd_io.hpp"

namespace kel_ctrl::storage {
namespace {

using utils::OwnedFd;
using Packed = std::expected<void, std::string>;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Where libarchive's output goes: the file, with its size and digest counted on the way.
struct Sink {
  int fd;
  std::uint64_t size = 0;
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest{EVP_MD_CTX_new()};
};

la_ssize_t sink_write(archive* a, void* user, const void* buf, size_t len) {
  auto* sink = static_cast<Sink*>(user);
  if (auto e = utils::write_all(sink->fd, std::string_view(static_cast<const char*>(buf), len))) {
    archive_set_error(a, e.value(), "%s", e.message().c_str());
    return -1;
  }
  EVP_DigestUpdate(sink->digest.get(), buf, len);
  sink->size += len;
  return static_cast<la_ssize_t>(len);
}

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

class Packer {
 public:
  explicit Packer(archive* out) : out_(out) {}

  // The entry `name` of the directory `parent_fd`, stored as `path`.
  Packed add(int parent_fd, const char* name, const std::string& path) {
    struct stat st{};
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(path, errno);
    if (S_ISDIR(st.st_mode)) return add_directory(OwnedFd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), path);
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1);
      ssize_t n = ::readlinkat(parent_fd, name, target.data(), target.size());
      if (n < 0) return fail(path, errno);
      return header(st, path, std::string(target.data(), static_cast<std::size_t>(n)));
    }
    if (S_ISREG(st.st_mode)) {
      // O_NONBLOCK: a file swapped for a FIFO meanwhile must not hang the walk.
      OwnedFd fd(::openat(parent_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() < 0) return fail(path, errno);
      if (::fstat(fd.get(), &st) != 0) return fail(path, errno);
      if (!S_ISREG(st.st_mode)) return header(st, path);
      return add_file(fd.get(), st, path);
    }
    return header(st, path);  // FIFOs, sockets, devices: never opened
  }

  Packed add_directory(OwnedFd fd, const std::string& path) {
    if (fd.get() < 0) return fail(path, errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(path, errno);
    if (auto done = header(st, path); !done) return done;
    const int dup = ::dup(fd.get());
    if (dup < 0) return fail(path, errno);
    struct DirClose {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(dup));
    if (!dir) {
      const int err = errno;
      ::close(dup);
      return fail(path, err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) return fail(path, errno);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto done = add(fd.get(), n.c_str(), path + "/" + n); !done) return done;
    }
    return {};
  }

 private:
  Packed fail(const std::string& path, int err) const {
    return std::unexpected(fmt::format("{}: {}", path, errno_text(err)));
  }

  Packed header(const struct stat& st, const std::string& path, const std::string& link_target = {}) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_set_pathname(entry.get(), path.c_str());
    if (S_ISLNK(st.st_mode)) archive_entry_set_symlink(entry.get(), link_target.c_str());
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(entry.get(), 0);
    if (archive_write_header(out_, entry.get()) < ARCHIVE_WARN) return std::unexpected(error_of(out_));
    return {};
  }

  Packed add_file(int fd, const struct stat& st, const std::string& path) {
    if (auto done = header(st, path); !done) return done;
    // Exactly the announced size goes in: a file that grows is cut, one that shrinks is padded.
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
      ssize_t n = ::read(fd, buf_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(path, errno);
      if (n == 0) break;
      if (archive_write_data(out_, buf_.data(), static_cast<std::size_t>(n)) < 0) return std::unexpected(error_of(out_));
      left -= static_cast<std::uint64_t>(n);
    }
    if (archive_write_finish_entry(out_) < ARCHIVE_WARN) return std::unexpected(error_of(out_));
    return {};
  }

  archive* out_;
  std::array<char, 64 * 1024> buf_;
};

}  // namespace

Result<WrittenArchive> write_backup_archive(const std::filesystem::path& mount_dir, int out_fd) {
  auto failed = [](std::string_view step, const std::string& why) {
    return std::unexpected(AppError::s3_error(fmt::format("{}: {}", step, why)));
  };
  Sink sink{out_fd};
  EVP_DigestInit_ex(sink.digest.get(), EVP_sha256(), nullptr);
  std::unique_ptr<archive, WriterFree> out(archive_write_new());
  archive_write_set_format_gnutar(out.get());
  archive_write_add_filter_gzip(out.get());
  archive_write_set_filter_option(out.get(), "gzip", "compression-level", "6");
  // No padding after the gzip trailer: the object ends where the stream does.
  archive_write_set_bytes_in_last_block(out.get(), 1);
  if (archive_write_open(out.get(), &sink, nullptr, sink_write, nullptr) != ARCHIVE_OK)
    return failed("Failed to create tar archive", error_of(out.get()));

  // The mount directory itself may be reached through a link (it is the daemon's own path);
  // nothing below it is.
  OwnedFd root(::open(mount_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return failed("Failed to create tar archive", fmt::format("{}: {}", mount_dir.string(), errno_text(errno)));
  Packer packer(out.get());
  if (auto done = packer.add_directory(std::move(root), "workspace"); !done)
    return failed("Failed to create tar archive", done.error());
  // Closing writes the tar's end blocks and then the gzip trailer; libarchive reports both as
  // one step.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return failed("Failed to finish tar archive", error_of(out.get()));

  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(sink.digest.get(), md.data(), &md_len);
  WrittenArchive written{sink.size, {}};
  for (unsigned int i = 0; i < md_len; ++i) written.sha256_hex += fmt::format("{:02x}", md[i]);
  return written;
}

}  // namespace kel_ctrl::storage
