/*
 * Derives a sandbox's MAC address from its id, brings MAC texts into one canonical form so they
 * can be compared, and copies or searches disk files. parse_hex_u64 is the digit reader under
 * normalize_mac_address. A single-file copy goes to a temporary name, is synced and is then
 * renamed, and it needs that order to keep a half-written file from showing under the final name.
 * No state is kept between calls.
 */
#include "driver/apple_virt/guest_mac_disk.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "proc/run_blocking.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::apple_virt {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 1u << 20;
// The limit is 268,435,456 bytes, which is 256 full reads of kChunk.
constexpr std::uint64_t kSearchLimit = 256ull << 20;


// The name stays in the destination's folder because a rename replaces a file in one step only
// within one file system. For "disk.img" it is ".disk.img.", 16 random hex digits and ".partial",
// so two copies to the same destination do not write to one temporary file.
fs::path temporary_beside(const fs::path& dst) {
  std::random_device rd;
  return dst.parent_path() / fmt::format(".{}.{:08x}{:08x}.partial", dst.filename().string(), rd(), rd());
}

std::error_code sync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  // errno is saved before the close, which may overwrite it.
  if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
  ::close(fd);
  return ec;
}

}  // namespace

// "1f" gives 1 * 16 + 15 = 31. An empty text, a lone "+" or any other character gives nothing.
std::optional<std::uint64_t> parse_hex_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // A value above 2^60 - 1 has a bit set in its top four, which the shift would push out. The
    // test must therefore come before the shift; leading zeros never trip it.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

// The first byte 02 marks the address as locally administered and unicast. The same id gives the
// same address on each call, so it can be recomputed instead of stored.
std::string deterministic_apple_virt_guest_mac(std::string_view sandbox_id) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(sandbox_id.data()), sandbox_id.size(), digest.data());
  return fmt::format("02:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", digest[0], digest[1], digest[2], digest[3], digest[4]);
}

// Octets may be written without their leading zero: "1,2:0:a:b:c:d" becomes "02:00:0a:0b:0c:0d".
// An empty octet, one above 255, or a count other than six gives nothing.
std::optional<std::string> normalize_mac_address(std::string_view text) {
  std::string_view s = utils::trim_unicode_space(text);
  if (auto comma = s.rfind(','); comma != std::string_view::npos) s = utils::trim_unicode_space(s.substr(comma + 1));
  std::array<unsigned, 6> octets{};
  std::size_t count = 0;
  while (true) {
    auto colon = s.find(':');
    auto part = s.substr(0, colon);
    // This comes before the store below, so a seventh part is refused and never written past the
    // array.
    if (count == 6) return std::nullopt;
    auto value = parse_hex_u64(part);
    if (!value || *value > 255) return std::nullopt;
    octets[count++] = static_cast<unsigned>(*value);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  if (count != 6) return std::nullopt;
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", octets[0], octets[1], octets[2], octets[3],
                     octets[4], octets[5]);
}

Result<void> cow_clone_or_copy(const fs::path& src, const fs::path& dst) {
  const fs::path tmp = temporary_beside(dst);
  // The removal has its own error code, so the message still tells the failure that led here.
  auto fail = [&](const std::error_code& ec) -> Result<void> {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(
        AppError::sandbox_creation_failed(fmt::format("Failed to copy {} -> {}: {}", src.string(), dst.string(), ec.message())));
  };
  // GNU cp clones where the filesystem can (reflink) and copies elsewhere; its failure falls
  // back to the copy below, which gives the same result.
  proc::Command cp{.program = "cp", .args = {"--reflink=auto", src.string(), tmp.string()}, .inherit_env = true,
                   .out = proc::Stdio::Inherit, .err = proc::Stdio::Inherit};
  auto ran = proc::run_blocking(cp);
  // This covers both a cp that could not be run and one that exited with an error. Whatever it
  // left behind is removed before the second attempt.
  if (!ran || !ran->status.success()) {
    std::error_code ec;
    fs::remove(tmp, ec);
    // copy_file can return false without setting a code; io_error then stands in, so the message
    // has a cause.
    if (!fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec)) return fail(ec ? ec : std::make_error_code(std::errc::io_error));
    fs::permissions(tmp, fs::status(src).permissions(), ec);
    if (ec) return fail(ec);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file with missing contents.
  if (auto ec = sync_path(tmp, O_RDONLY)) return fail(ec);
  std::error_code ec;
  // Once this succeeds the copy counts as done. The folder sync after it makes the new name
  // durable, and its result is dropped.
  fs::rename(tmp, dst, ec);
  if (ec) return fail(ec);
  (void)sync_path(dst.parent_path().empty() ? fs::path(".") : dst.parent_path(), O_RDONLY | O_DIRECTORY);
  return ok();
}

// Merges into an existing destination: files of the same name are overwritten, others stay. It
// stops at the first error and leaves what was copied so far.
std::error_code copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return ec;
  fs::directory_iterator it(src, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    const fs::path from = it->path();
    const fs::path to = dst / from.filename();
    // A failed lookup also answers false here; copy_file then meets the same entry and reports its
    // own error.
    if (fs::is_directory(from, ec)) {
      if (auto sub = copy_dir_recursive(from, to)) return sub;
    } else {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return ec;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and its error
  // is returned here. After a full walk the code is clear.
  return ec;
}

Result<bool> rootfs_contains_bytes(const fs::path& path, std::string_view needle) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(AppError::sandbox_creation_failed(
        fmt::format("Failed to open {}: {}", path.string(), std::error_code(errno, std::generic_category()).message())));
  }
  // An empty needle counts as found once the file has opened. It must leave here, as needle.size()
  // - 1 below would wrap around on zero.
  if (needle.empty()) {
    ::close(fd);
    return true;
  }
  std::vector<char> window;
  // The window holds at most needle.size() - 1 kept bytes plus one chunk, so it does not
  // reallocate.
  window.reserve(kChunk + needle.size());
  std::vector<char> chunk(kChunk);
  std::uint64_t total = 0;
  bool found = false;
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  while (total < kSearchLimit) {
    // The last read is cut to the limit, so a match that runs past it is not found.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kSearchLimit - total));
    ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(
          AppError::sandbox_creation_failed(fmt::format("Failed to read {}: {}", path.string(), ec.message())));
    }
    // Only a read of zero bytes is the end of the file; a short read just continues the loop.
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    window.insert(window.end(), chunk.begin(), chunk.begin() + n);
    if (std::search(window.begin(), window.end(), searcher) != window.end()) {
      found = true;
      break;
    }
    // Keep the tail a match straddling two chunks needs.
    const std::size_t keep = std::min(window.size(), needle.size() - 1);
    // With a 5-byte needle the last 4 bytes stay: enough to complete a match begun in this chunk,
    // too few to hold a whole one. A window shorter than that stays whole.
    window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
  }
  ::close(fd);
  return found;
}

}  // namespace kel_ctrl::driver::apple_virt
