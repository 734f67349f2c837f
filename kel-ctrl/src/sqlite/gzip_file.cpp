/*
 * Compresses one file into another as gzip, and back, through fixed buffers, so memory use does
 * not grow with the file. Both directions loop over read, zlib and write, then free the zlib state
 * and fsync the target before reporting success. A failure ends the work and is returned as the
 * step it happened in plus a reason. The target is truncated when opened and is not removed on
 * failure, so partial output can remain.
 */
#include "sqlite/gzip_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "utils/fd_io.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::sqlite {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

// Mode 0600 counts only when O_CREAT makes the file; an existing target keeps its permissions.
int open_fd(const std::filesystem::path& p, int flags) { return ::open(p.c_str(), flags | O_CLOEXEC, 0600); }

// write may take fewer bytes than offered, so the loop advances by what was taken. On false, errno
// still holds the cause, and callers read it at once.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// May return less than size; 0 means end of file, a negative value an error with errno set.
ssize_t read_some(int fd, unsigned char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// zlib can leave msg null, so the return code then picks the text.
std::string zlib_reason(const z_stream& z, int rc) {
  if (z.msg) return z.msg;
  switch (rc) {
    case Z_BUF_ERROR: return "unexpected end of file";
    case Z_MEM_ERROR: return "out of memory";
    case Z_DATA_ERROR: return "corrupt deflate stream";
    default: return "zlib error " + std::to_string(rc);
  }
}

}  // namespace

std::expected<void, GzipFailure> gzip_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  using S = GzipFailure::Step;
  utils::OwnedFd in(open_fd(source, O_RDONLY));
  if (in.get() < 0) return std::unexpected(GzipFailure{S::Read, utils::errno_text(errno)});
  utils::OwnedFd out(open_fd(target, O_WRONLY | O_CREAT | O_TRUNC));
  if (out.get() < 0) return std::unexpected(GzipFailure{S::Compress, utils::errno_text(errno)});
  z_stream z{};
  // windowBits 15 + 16: a gzip wrapper with zlib's plain header (no name, mtime 0).
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(GzipFailure{S::Compress, "deflateInit2 failed"});
  std::vector<unsigned char> ibuf(kChunk), obuf(kChunk);
  std::expected<void, GzipFailure> result;
  for (bool done = false; !done && result;) {
    ssize_t n = read_some(in.get(), ibuf.data(), ibuf.size());
    if (n < 0) {
      result = std::unexpected(GzipFailure{S::Read, utils::errno_text(errno)});
      break;
    }
    // An empty read is end of file: Z_FINISH makes deflate emit what it still holds and the gzip
    // trailer. An empty source gets here on the first pass and still yields a valid gzip file.
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = ibuf.data();
    z.avail_in = static_cast<uInt>(n);
    // A full obuf means deflate may hold more output, so it is called again; space left over means
    // the input is used up and ibuf can be refilled.
    do {
      z.next_out = obuf.data();
      z.avail_out = static_cast<uInt>(obuf.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        result = std::unexpected(GzipFailure{flush == Z_FINISH ? S::Finish : S::Compress, zlib_reason(z, rc)});
        break;
      }
      const std::size_t have = obuf.size() - z.avail_out;
      if (!write_all(out.get(), obuf.data(), have)) {
        result = std::unexpected(GzipFailure{flush == Z_FINISH ? S::Finish : S::Compress, utils::errno_text(errno)});
        break;
      }
      if (rc == Z_STREAM_END) done = true;
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  if (result && ::fsync(out.get()) != 0) result = std::unexpected(GzipFailure{S::Finish, utils::errno_text(errno)});
  return result;
}

std::expected<void, GzipFailure> gunzip_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  using S = GzipFailure::Step;
  utils::OwnedFd in(open_fd(source, O_RDONLY));
  if (in.get() < 0) return std::unexpected(GzipFailure{S::Read, utils::errno_text(errno)});
  utils::OwnedFd out(open_fd(target, O_WRONLY | O_CREAT | O_TRUNC));
  if (out.get() < 0) return std::unexpected(GzipFailure{S::Write, utils::errno_text(errno)});
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::unexpected(GzipFailure{S::Compress, "inflateInit2 failed"});
  std::vector<unsigned char> ibuf(kChunk), obuf(kChunk);
  std::expected<void, GzipFailure> result;
  bool ended = false;
  while (!ended && result) {
    ssize_t n = read_some(in.get(), ibuf.data(), ibuf.size());
    if (n < 0) {
      result = std::unexpected(GzipFailure{S::Read, utils::errno_text(errno)});
      break;
    }
    // The source ended before the member did, so a truncated or empty source is an error.
    if (n == 0) {
      result = std::unexpected(GzipFailure{S::Compress, "unexpected end of file"});
      break;
    }
    z.next_in = ibuf.data();
    z.avail_in = static_cast<uInt>(n);
    // Testing avail_out too keeps the loop going once the input is consumed, since inflate may
    // hold output that did not fit.
    while (z.avail_in > 0 || z.avail_out == 0) {
      z.next_out = obuf.data();
      z.avail_out = static_cast<uInt>(obuf.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR with no input left only means no progress was possible, as when the last call
      // filled obuf exactly; the next chunk is then read.
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_in == 0)) {
        result = std::unexpected(GzipFailure{S::Compress, zlib_reason(z, rc)});
        break;
      }
      const std::size_t have = obuf.size() - z.avail_out;
      if (!write_all(out.get(), obuf.data(), have)) {
        result = std::unexpected(GzipFailure{S::Write, utils::errno_text(errno)});
        break;
      }
      // The first member ends the file for us; later members are not read.
      if (rc == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (rc == Z_BUF_ERROR) break;
    }
  }
  inflateEnd(&z);
  if (result && ::fsync(out.get()) != 0) result = std::unexpected(GzipFailure{S::Write, utils::errno_text(errno)});
  return result;
}

}  // namespace kel_ctrl::sqlite
