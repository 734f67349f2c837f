#include "storage/backup.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "storage/archive_handles.hpp"
#include "utils/fd_io.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::storage {
namespace {

using utils::OwnedFd;
using Packed = std::expected<void, std::string>;

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Where libarchive's tar goes: compressed here (gzip, level 6) and written to the file, with
// the written size and digest counted on the way. The compression is ours rather than
// libarchive's filter, so that finishing the tar and finishing the gzip stream fail apart.
struct Sink {
  int fd;
  std::uint64_t size = 0;
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest{EVP_MD_CTX_new()};
  z_stream z{};
  bool z_open = false;
  std::array<unsigned char, 64 * 1024> out{};

  ~Sink() {
    if (z_open) deflateEnd(&z);
  }

  std::string open_gzip() {
    // windowBits 15 + 16: a gzip wrapper.
    const int rc = deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return fmt::format("zlib error {}", rc);
    z_open = true;
    return {};
  }

  // Compresses `len` bytes (Z_NO_FLUSH), or the rest of the stream (Z_FINISH), and writes what
  // comes out; the failure's text.
  std::string deflate_and_write(const void* buf, std::size_t len, int flush) {
    z.next_in = static_cast<Bytef*>(const_cast<void*>(buf));
    z.avail_in = static_cast<uInt>(len);
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return z.msg ? z.msg : "zlib stream error";
      const std::size_t produced = out.size() - z.avail_out;
      if (produced > 0) {
        if (auto e = utils::write_all(fd, std::string_view(reinterpret_cast<const char*>(out.data()), produced)))
          return e.message();
        EVP_DigestUpdate(digest.get(), out.data(), produced);
        size += produced;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
      if (rc == Z_BUF_ERROR && z.avail_out != 0) return "zlib made no progress";
    }
  }
};

la_ssize_t sink_write(archive* a, void* user, const void* buf, size_t len) {
  auto* sink = static_cast<Sink*>(user);
  if (auto why = sink->deflate_and_write(buf, len, Z_NO_FLUSH); !why.empty()) {
    archive_set_error(a, EIO, "%s", why.c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(len);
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
    return std::unexpected(fmt::format("{}: {}", path, utils::errno_text(err)));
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
  if (auto why = sink.open_gzip(); !why.empty()) return failed("Failed to create tar archive", why);
  std::unique_ptr<archive, WriterFree> out(archive_write_new());
  archive_write_set_format_gnutar(out.get());
  // No padding after the tar's end blocks: the object ends where the stream does.
  archive_write_set_bytes_in_last_block(out.get(), 1);
  if (archive_write_open(out.get(), &sink, nullptr, sink_write, nullptr) != ARCHIVE_OK)
    return failed("Failed to create tar archive", error_of(out.get()));

  // The mount directory itself may be reached through a link (it is the daemon's own path);
  // nothing below it is.
  OwnedFd root(::open(mount_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return failed("Failed to create tar archive", fmt::format("{}: {}", mount_dir.string(), utils::errno_text(errno)));
  Packer packer(out.get());
  if (auto done = packer.add_directory(std::move(root), "workspace"); !done)
    return failed("Failed to create tar archive", done.error());
  // Closing writes the tar's end blocks; the gzip stream's rest and trailer follow.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return failed("Failed to finish tar archive", error_of(out.get()));
  if (auto why = sink.deflate_and_write(nullptr, 0, Z_FINISH); !why.empty())
    return failed("Failed to finish gzip compression", why);

  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(sink.digest.get(), md.data(), &md_len);
  WrittenArchive written{sink.size, {}};
  for (unsigned int i = 0; i < md_len; ++i) written.sha256_hex += fmt::format("{:02x}", md[i]);
  return written;
}

}  // namespace kel_ctrl::storage
