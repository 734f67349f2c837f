/*
 * Fetches Linux guest images over HTTP, unpacks them and decides whether an image folder is fit to
 * boot. ensure_image drives the chain: version text, archive, digest check, extraction, folder
 * search, validation, sync and rename into place. A failed step ends the chain, except that a
 * failed versioned archive download falls back to the latest one. The archive and the unpacked
 * tree live in TempDir folders inside the image cache, so an early return removes them and the
 * last step can be a plain rename. The archive download and tar run on http::download_pool() while
 * the coroutine waits for them. The folder validation also works alone, for images that are
 * already in the cache.
 */
#include "driver/apple_virt/image_download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/apple_virt/guest_mac_disk.hpp"
#include "http/client.hpp"
#include "http/stream_get.hpp"
#include "persistence/durable_file.hpp"
#include "proc/run_blocking.hpp"
#include "runtime/blocking.hpp"
#include "utils/text.hpp"
#include "utils/data_dir.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::apple_virt {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kMetadataTimeout = std::chrono::seconds(120);
// Limits the whole archive transfer, not one read, so a link too slow to deliver the archive
// within 30 minutes fails even while bytes still arrive.
constexpr auto kArchiveTimeout = std::chrono::seconds(1800);
// 64 MiB. A rootfs of exactly this size passes, one byte less is refused.
constexpr std::uint64_t kMinRootfsBytes = 67'108'864;
// Starts with a space because it is appended straight after a rule's message, which ends in a full
// stop.
constexpr std::string_view kRebuildHint =
    " Rebuild it with install/build-apple-virt-ubuntu-images.sh, or delete the cached image directory to force a "
    "re-download from S3, before use";

AppError creation_failed(std::string text) { return AppError::sandbox_creation_failed(std::move(text)); }

// Takes the error number as an argument so that callers can save errno before a cleanup call such
// as close() overwrites it.
std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Looks at the entry itself, so a link to a regular file gives false. A missing path or a failed
// lookup gives false too, since the reported type is then not `regular`.
bool is_regular_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// A fresh folder inside `parent`, removed with its contents when this goes away.
class TempDir {
 public:
  // mkdtemp rewrites the six X characters in place, which is why the pattern is a mutable string:
  // the path kept in the object is the real folder name, not the template.
  static std::expected<TempDir, std::error_code> make(const fs::path& parent, std::string_view tag) {
    std::string pattern = (parent / fmt::format(".tmp-{}-XXXXXX", tag)).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
    return TempDir(pattern);
  }
  // The source must end up empty, because its destructor still runs and would otherwise delete the
  // folder the new object now owns. This happens on the way out of make(), where the object is
  // moved into the std::expected.
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  // Removal errors are dropped, as nobody is left to report them to. A path that has already been
  // renamed away is simply not found, which is what happens after ensure_image installs the folder
  // itself.
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// The extracted files reach the disk before the rename that makes them the cached image.
void sync_tree(const fs::path& dir) {
  std::error_code ec;
  // The error_code overloads keep the walk from throwing. An iteration error ends the walk early,
  // and the sync stays a best effort that reports nothing to the caller.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    // Links and special files are skipped: opening a FIFO, for one, could block until a writer
    // appears.
    if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    (void)::fsync(fd);
    ::close(fd);
  }
  // The recursive walk yields only what lies below `dir`, so the folder's own entries need this
  // separate fsync.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// One sign of an outdated image, looked for as raw bytes in the rootfs. A rule fires when `needle`
// or a non-empty `alternative` is found and a non-empty `unless` is not. An image with the
// autologin override passes that rule if it also contains "tovvm-hvc0-shell.service", and fails it
// otherwise.
struct MarkerRule {
  std::string_view needle;
  std::string_view alternative;  // searched when `needle` is absent
  std::string_view unless;       // the rule does not fire when this is present too
  std::string_view message;
  // Adds kRebuildHint to the message. It is false for the OpenRC rule, whose message already names
  // a different build script.
  bool hint;
};

// The length covers the whole text: 9 characters, 2 newlines, 9 characters, 1 newline and 8
// characters make 29. It must be changed together with the text, or the search looks for a cut-off
// or overlong pattern.
constexpr std::string_view kEth0Dhcp{"Name=eth0\n\n[Network]\nDHCP=yes", 29};

// The order matters to the user: validation stops at the first rule that fires, so an image with
// several old traits is reported by the topmost one.
constexpr MarkerRule kMarkerRules[] = {
    {"::sysinit:/sbin/openrc sysinit", "::wait:/sbin/openrc default", "",
     "uses the old OpenRC inittab; rebuild it with install/build-apple-virt-image.sh before use", false},
    {"--autologin root --keep-baud", "", "tovvm-hvc0-shell.service",
     "ships the old Ubuntu serial-getty@hvc0 autologin override without tovvm-hvc0-shell.service \xE2\x80\x94 the "
     "serial-console marker protocol times out against this image.",
     true},
    {"ExecStart=-/bin/bash --norc --noprofile -i", "", "", "ships the old Ubuntu hvc0 bash bootstrap.", true},
    {"ExecStart=-/bin/login -f root", "", "", "ships the intermediate Ubuntu hvc0 login bootstrap.", true},
    {"ExecStart=-/sbin/agetty --autologin root", "", "", "ships the intermediate Ubuntu hvc0 agetty bootstrap.", true},
    {"ConditionPathExists=/dev/hvc0", "", "", "ships the skipped hvc0 shell service.", true},
    {"ExecStart=-/usr/local/bin/tovvm-hvc0-shell", "", "", "ships the direct hvc0 shell service.", true},
    {kEth0Dhcp, "", "", "still hardcodes DHCP to eth0.", true},
};

std::string to_hex(const unsigned char* bytes, unsigned len) {
  std::string out;
  out.reserve(len * 2);
  // Two digits for each byte, zero-padded, so byte 0x0a gives "0a" and a 32-byte SHA-256 digest
  // gives 64 characters.
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// Status lines go to stdout and are flushed at once, so they show before a long download starts.
// The progress display uses stderr instead.
void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Streams the body to `dest` and hashes the same bytes on the way, so the file need not be read a
// second time. Must run on a thread that may block. A failure can leave a partial file behind;
// ensure_image keeps `dest` in a TempDir, and a second attempt truncates it.
Result<std::string> download_blocking(const std::string& url, const fs::path& dest) {
  const std::string shown = http::redact_url(url);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  int fd = -1;
  // Set by the lambdas below for local file errors. The stream callback can only answer true or
  // false, so the reason for stopping travels through this variable.
  std::optional<AppError> failure;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  const auto start = steady_clock::now();
  auto last_progress = start;
  const bool interactive = ::isatty(STDERR_FILENO) == 1;
  // Opens the file on first use and does nothing after that, so a request that delivers no body
  // creates no file unless it succeeds. O_TRUNC drops what an earlier failed attempt left at the
  // same path.
  auto open_dest = [&]() -> bool {
    if (fd >= 0) return true;
    fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) failure = creation_failed(fmt::format("Failed to create image file {}: {}", dest.string(), os_error(errno)));
    return fd >= 0;
  };
  http::StreamGet request{.url = url, .connect_timeout = kConnectTimeout, .total_timeout = kArchiveTimeout};
  auto got = http::stream_get_blocking(request, [&](std::string_view chunk, std::optional<std::uint64_t> length) {
    if (!open_dest()) return false;
    total = length;
    // Must come before the write loop, which shrinks `chunk` until nothing is left to hash.
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    downloaded += chunk.size();
    // write() may take only part of the data, so the loop drops the accepted bytes and goes on
    // with the rest. An interrupted call is retried, and a call that accepts nothing is treated as
    // an error, which prevents an endless loop.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = creation_failed(fmt::format("Failed to write image to {}: {}", dest.string(),
                                              n == 0 ? "write accepted no bytes" : os_error(errno)));
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    const auto now = steady_clock::now();
    // At most one progress report a second, however small the chunks are.
    if (now - last_progress >= std::chrono::seconds(1)) {
      print_download_progress(downloaded, total, now - start, interactive);
      last_progress = now;
    }
    return true;
  });
  // Clears `fd` before looking at the result, so the descriptor is closed only once. The result
  // counts because some file systems report a failed write only at close.
  auto close_dest = [&]() -> std::optional<AppError> {
    if (fd < 0) return std::nullopt;
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return creation_failed(fmt::format("Failed to flush image file {}: {}", dest.string(), os_error(errno)));
    return std::nullopt;
  };
  // Checked before the transport result, so that a full disk, for example, is reported as such and
  // not as a broken transfer caused by the callback stopping it.
  if (failure) {
    (void)close_dest();
    return std::unexpected(std::move(*failure));
  }
  if (got.transport_error) {
    (void)close_dest();
    // A success status together with a transport error means the response had begun well and the
    // body then broke off, hence the different wording.
    if (got.success()) {
      return std::unexpected(creation_failed(fmt::format("Failed while downloading Apple Virtualization image: {}", *got.transport_error)));
    }
    return std::unexpected(
        creation_failed(fmt::format("Failed to download Apple Virtualization image from {}: {}", shown, *got.transport_error)));
  }
  if (!got.success()) {
    (void)close_dest();
    return std::unexpected(creation_failed(fmt::format("Failed to download Apple Virtualization image from {}: HTTP {}",
                                                       shown, utils::status_text(got.status))));
  }
  // Covers a successful response with an empty body, where the callback may never have opened the
  // file. The caller then still finds a file, with the digest of zero bytes.
  if (!open_dest()) return std::unexpected(std::move(*failure));
  // One last report, since the one-second limit usually hides the final chunk.
  print_download_progress(downloaded, got.content_length, steady_clock::now() - start, interactive);
  if (interactive) std::fputs("\n", stderr);
  if (auto e = close_dest()) return std::unexpected(std::move(*e));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return to_hex(digest, len);
}

}  // namespace

std::string image_base_url() {
  const char* env = ::getenv("TOVU_APPLE_VIRT_IMAGE_BASE_URL");
  std::string_view base = env ? std::string_view(env) : kDefaultImageBaseUrl;
  return utils::trim_trailing_slashes(base);
}

// Builds the store paths without any request. For the name "alpine" and version "1.2.0" the
// archive is <base>/images/alpine/v1.2.0/apple-virt-1.2.0-macos-arm64.tar.gz. The version must
// come without its "v", which is added here. Without a version the two versioned fields stay empty
// and must not be dereferenced.
ImageUrls per_name_image_urls(std::string_view base_url, std::string_view name, std::optional<std::string_view> version) {
  const std::string b = fmt::format("{}/images/{}", base_url, name);
  ImageUrls urls{
      .version_url = fmt::format("{}/latest/{}/version.txt", b, kImagePlatform),
      .latest_archive_url = fmt::format("{}/latest/{}/images.tar.gz", b, kImagePlatform),
      .latest_checksum_url = fmt::format("{}/latest/{}/sha256.txt", b, kImagePlatform),
  };
  if (version) {
    urls.versioned_archive_url = fmt::format("{}/v{}/apple-virt-{}-{}.tar.gz", b, *version, *version, kImagePlatform);
    urls.versioned_checksum_url = fmt::format("{}/v{}/sha256.txt", b, *version);
  }
  return urls;
}

Result<fs::path> images_base_dir() {
  auto data = utils::get_tovu_data_dir();
  if (!data) return std::unexpected(std::move(data).error());
  return *data / "images" / "apple_virt";
}

// Returns the body as received, including a trailing newline; callers trim it. Only the redacted
// URL goes into error texts.
boost::asio::awaitable<Result<std::string>> fetch_text(std::string url) {
  const std::string shown = http::redact_url(url);
  http::Request request{.url = url, .connect_timeout = kConnectTimeout, .total_timeout = kMetadataTimeout};
  auto got = co_await http::send(std::move(request));
  if (!got) {
    co_return std::unexpected(creation_failed(
        fmt::format("Failed to fetch Apple Virtualization image metadata from {}: {}", shown, got.error().message)));
  }
  if (!got->success()) {
    co_return std::unexpected(creation_failed(fmt::format("Failed to fetch Apple Virtualization image metadata from {}: HTTP {}",
                                                          shown, utils::status_text(got->status))));
  }
  co_return std::move(got->body);
}

// `url` and `dest` are taken by value and so live in the coroutine frame. The references held by
// the lambda stay valid until the pool thread has finished, because the frame is suspended at the
// co_await meanwhile.
boost::asio::awaitable<Result<std::string>> download_to_file_with_sha256(std::string url, fs::path dest) {
  // By reference: g++ 12 mishandles lambdas that own captures inside coroutines.
  auto got = co_await runtime::blocking(http::download_pool(), [&] { return download_blocking(url, dest); });
  co_return got;
}

// With 50 MiB of 200 MiB after 10 seconds, the rate is 5.0 MiB/s, the share is 25.0% and the ETA
// is 150 / 5 = 30s. An absent or zero total gives the short form, with only the amount and the
// rate.
std::string download_progress_line(std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                   std::chrono::duration<double> elapsed) {
  constexpr double kMiB = 1048576.0;
  const double d = static_cast<double>(downloaded) / kMiB;
  // The floor of one millisecond avoids a division by zero when the first report comes at once.
  const double rate = d / std::max(elapsed.count(), 0.001);
  if (total && *total != 0) {
    const double t = static_cast<double>(*total) / kMiB;
    const double pct = static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
    std::uint64_t eta = 0;
    if (rate > 0) {
      // The subtraction is unsigned, so a download larger than the announced total would wrap to a
      // huge number; it counts as nothing left instead.
      const double left = *total > downloaded ? static_cast<double>(*total - downloaded) : 0.0;
      eta = static_cast<std::uint64_t>(left / kMiB / rate);
    }
    return fmt::format("  downloading: {:.1f} MiB / {:.1f} MiB ({:>5.1f}%, {:.1f} MiB/s, ETA {}s)", d, t, pct, rate, eta);
  }
  return fmt::format("  downloading: {:.1f} MiB ({:.1f} MiB/s)", d, rate);
}

void print_download_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total,
                             std::chrono::duration<double> elapsed, bool interactive) {
  const std::string line = download_progress_line(downloaded, total, elapsed);
  if (interactive) {
    // Returns to the line start and erases the line, so each report replaces the last one. When
    // stderr is not a terminal, each report gets its own line and no control characters enter a
    // log.
    std::fprintf(stderr, "\r\x1b[2K%s", line.c_str());
    std::fflush(stderr);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Finds the folder holding vmlinuz and tidies it in place. The archive root wins over the `name`
// folder when both have one. The result lies inside `extract`, or is `extract` itself, and so
// lasts only as long as that folder.
Result<fs::path> find_image_dir_in_extract(const fs::path& extract, std::string_view name) {
  fs::path dir;
  std::error_code ec;
  // Only real files and folders count: a link in the archive could point anywhere on the host.
  if (is_regular_no_follow(extract / "vmlinuz")) {
    dir = extract;
  } else if (fs::symlink_status(extract / name, ec).type() == fs::file_type::directory &&
             is_regular_no_follow(extract / name / "vmlinuz")) {
    dir = extract / name;
  } else {
    return std::unexpected(creation_failed(fmt::format(
        "Downloaded archive for Apple Virtualization image `{}` must contain image files at the archive root or in a "
        "`{}/` directory",
        name, name)));
  }
  // The listing is taken before anything is moved or deleted, because changing a folder during
  // iteration leaves it unspecified which entries the iterator still returns.
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    const std::string fname = entry.filename().string();
    // A tar that does not understand GNU sparse entries can leave the data in such a folder.
    // GNUSparseFile.123/rootfs.img, for example, is moved up to rootfs.img beside vmlinuz.
    if (fname.size() < 14 || !fname.starts_with("GNUSparseFile.")) continue;
    if (fs::symlink_status(entry, ec).type() != fs::file_type::directory) continue;
    std::vector<fs::path> inner;
    for (auto it = fs::directory_iterator(entry, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->symlink_status(ec).type() == fs::file_type::regular) inner.push_back(it->path());
    }
    for (const auto& file : inner) {
      const fs::path to = dir / file.filename();
      std::error_code ignored;
      // An entry already at the destination gives way to the recovered file. If it cannot be
      // removed, the error is ignored here and the rename decides whether the image is usable.
      if (fs::symlink_status(to, ignored).type() != fs::file_type::not_found) fs::remove(to, ignored);
      std::error_code moved;
      fs::rename(file, to, moved);
      if (moved) {
        return std::unexpected(creation_failed(fmt::format("Failed to recover GNU sparse extraction artifact {} -> {}: {}",
                                                           file.string(), to.string(), moved.message())));
      }
    }
    std::error_code ignored;
    fs::remove_all(entry, ignored);
  }
  for (const auto& entry : entries) {
    const std::string fname = entry.filename().string();
    // Names starting with "._" are the side files macOS archives use for extended attributes. They
    // are not part of the image; real folders with such a name are kept.
    if (fname.size() >= 2 && fname.starts_with("._")) {
      std::error_code ignored;
      if (fs::symlink_status(entry, ignored).type() != fs::file_type::directory) fs::remove(entry, ignored);
    }
  }
  return dir;
}

// Runs from cheap to costly: file type, size, two magic bytes, then searches through the image. It
// only reads, so the caller decides what happens to a folder that fails.
Result<void> validate_apple_virt_image_dir(const fs::path& dir) {
  const fs::path rootfs = dir / "rootfs.img";
  const std::string r = rootfs.string();
  struct stat st {};
  if (::lstat(rootfs.c_str(), &st) != 0) {
    return std::unexpected(creation_failed(fmt::format("Apple Virtualization rootfs missing at {}: {}", r, os_error(errno))));
  }
  // A link or device would make the guest's disk something outside the image folder.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(creation_failed(fmt::format("Apple Virtualization rootfs at {} is not a regular file", r)));
  }
  if (static_cast<std::uint64_t>(st.st_size) < kMinRootfsBytes) {
    return std::unexpected(
        creation_failed(fmt::format("Apple Virtualization rootfs at {} is too small ({} bytes)", r, st.st_size)));
  }
  // O_NOFOLLOW repeats the link rule at the open itself, since the path could have changed after
  // lstat.
  int fd = ::open(rootfs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(creation_failed(fmt::format("Failed to open {}: {}", r, os_error(errno))));
  // An ext superblock starts at byte 1024 and its magic lies 56 bytes in, so 1024 + 56 = 1080.
  if (::lseek(fd, 1080, SEEK_SET) != 1080) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(creation_failed(fmt::format("Failed to seek {}: {}", r, os_error(err))));
  }
  unsigned char magic[2] = {0, 0};
  std::size_t got = 0;
  // A read may return one byte, so the loop continues until both are there. Zero means the end of
  // the file and is an error.
  while (got < 2) {
    ssize_t n = ::read(fd, magic + got, 2 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n == 0 ? std::string("failed to fill whole buffer") : os_error(errno);
      ::close(fd);
      return std::unexpected(creation_failed(fmt::format("Failed to read ext4 magic from {}: {}", r, why)));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The magic is stored low byte first: 0x53 and 0xEF combine to 0x53 | 0xEF00 = 0xEF53.
  // Assembling it by hand makes the check independent of the host's byte order.
  if ((magic[0] | (magic[1] << 8)) != 0xEF53) {
    return std::unexpected(creation_failed(fmt::format("Apple Virtualization rootfs at {} is not an ext filesystem", r)));
  }
  for (const auto& rule : kMarkerRules) {
    auto found = rootfs_contains_bytes(rootfs, rule.needle);
    // A failed search ends validation with its error. It must not count as "not found", which
    // would let an unread image pass.
    if (!found) return std::unexpected(std::move(found).error());
    bool fires = *found;
    if (!fires && !rule.alternative.empty()) {
      auto alt = rootfs_contains_bytes(rootfs, rule.alternative);
      if (!alt) return std::unexpected(std::move(alt).error());
      fires = *alt;
    }
    if (fires && !rule.unless.empty()) {
      auto unless = rootfs_contains_bytes(rootfs, rule.unless);
      if (!unless) return std::unexpected(std::move(unless).error());
      fires = !*unless;
    }
    if (fires) {
      return std::unexpected(creation_failed(
          fmt::format("Apple Virtualization rootfs at {} {}{}", r, rule.message, rule.hint ? kRebuildHint : "")));
    }
  }
  return ok();
}

namespace {

// Runs tar on the blocking side; file ownership and modes come from our umask, not the archive.
Result<void> extract_archive(const fs::path& archive, const fs::path& extract) {
  // tar writes straight to our own output streams, so its detailed complaints appear there, while
  // the returned error holds only the exit status.
  proc::Command tar{.program = "tar",
                    .args = {"-xzf", archive.string(), "-C", extract.string(), "--no-same-owner", "--no-same-permissions"},
                    .inherit_env = true,
                    .out = proc::Stdio::Inherit,
                    .err = proc::Stdio::Inherit};
  auto ran = proc::run_blocking(tar);
  if (!ran) {
    return std::unexpected(creation_failed(
        fmt::format("Failed to spawn tar while extracting Apple Virtualization image: {}", ran.error().text())));
  }
  if (!ran->status.success()) {
    return std::unexpected(creation_failed(fmt::format(
        "tar failed while extracting Apple Virtualization image archive with status {}", proc::exit_status_text(ran->status))));
  }
  return ok();
}

}  // namespace

// The parameters are values because the coroutine outlives the call expression that starts it. The
// TempDir locals stay in the frame until the end, so the paths taken from them remain usable
// across each co_await.
boost::asio::awaitable<Result<void>> ensure_image(std::string name, fs::path target) {
  const std::string base = image_base_url();
  ImageUrls urls = per_name_image_urls(base, name, std::nullopt);
  CO_TRY_ASSIGN(text, co_await fetch_text(urls.version_url));
  std::string version(utils::trim_unicode_space(text));
  // Drops every leading "v": "v1.2.0" becomes "1.2.0", and text made only of "v" becomes empty and
  // is refused on the next line.
  version.erase(0, version.find_first_not_of('v') == std::string::npos ? version.size() : version.find_first_not_of('v'));
  if (version.empty()) co_return std::unexpected(creation_failed("Apple Virtualization image manifest did not contain a version"));
  urls = per_name_image_urls(base, name, version);
  say(fmt::format("Downloading Apple Virtualization image '{}' (v{}) for {}...\n", name, version, kImagePlatform));

  CO_TRY_ASSIGN(cache, images_base_dir());
  if (auto ec = persistence::create_directories(cache, 0777)) {
    co_return std::unexpected(creation_failed(fmt::format("Failed to create images directory {}: {}", cache.string(), ec.message())));
  }
  // Placed inside the cache and not in the system's temporary folder, which keeps it on the file
  // system where images are normally installed.
  auto download_dir = TempDir::make(cache, "download");
  if (!download_dir) {
    co_return std::unexpected(
        creation_failed(fmt::format("Failed to create temporary download directory: {}", download_dir.error().message())));
  }
  const fs::path archive = download_dir->path() / "images.tar.gz";

  // Dereferencing is valid here because `urls` was rebuilt with a version.
  std::string checksum_url = *urls.versioned_checksum_url;
  auto sha = co_await download_to_file_with_sha256(*urls.versioned_archive_url, archive);
  if (!sha) {
    say(fmt::format("Versioned download failed: {}\n", sha.error().message()));
    say("Falling back to latest alias...\n");
    // The checksum address must change together with the archive, or the latest archive would be
    // compared with the digest of the versioned one. Only a failed download leads here; a digest
    // mismatch further down is final.
    checksum_url = urls.latest_checksum_url;
    sha = co_await download_to_file_with_sha256(urls.latest_archive_url, archive);
    if (!sha) co_return std::unexpected(std::move(sha).error());
  }
  CO_TRY_ASSIGN(expected_text, co_await fetch_text(checksum_url));
  // The whole trimmed text is the digest, so the checksum file must hold nothing else: a line with
  // a file name after the digest would not match. Letter case is ignored in the comparison.
  const std::string expected(utils::trim_unicode_space(expected_text));
  // Downloaded code is booted: without a digest to compare there is nothing to trust.
  if (expected.empty()) {
    co_return std::unexpected(
        creation_failed(fmt::format("Apple Virtualization image checksum missing at {}", http::redact_url(checksum_url))));
  }
  if (!utils::iequals_ascii(expected, *sha)) {
    co_return std::unexpected(creation_failed(
        fmt::format("Apple Virtualization image checksum mismatch: expected {}, got {}", expected, *sha)));
  }
  auto extract_dir = TempDir::make(cache, "extract");
  if (!extract_dir) {
    co_return std::unexpected(
        creation_failed(fmt::format("Failed to create extraction directory: {}", extract_dir.error().message())));
  }
  const fs::path extract = extract_dir->path();
  // Nothing is unpacked before the digest has matched. The lambda refers to locals of this frame,
  // which stay alive while the pool thread works.
  auto extracted = co_await runtime::blocking(http::download_pool(), [&] { return extract_archive(archive, extract); });
  if (!extracted) co_return std::unexpected(std::move(extracted).error());
  CO_TRY_ASSIGN(found, find_image_dir_in_extract(extract, name));
  if (auto valid = validate_apple_virt_image_dir(found); !valid) {
    co_return std::unexpected(
        creation_failed(fmt::format("Extracted Apple Virtualization image archive is invalid: {}", valid.error().message())));
  }
  sync_tree(found);

  std::error_code ec;
  // A rename cannot replace a folder that has contents, so an existing target goes first. A link
  // at `target` is removed as a link, without touching what it points to.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) fs::remove_all(target, ec);
  (void)persistence::create_directories(target.parent_path(), 0777);
  fs::rename(found, target, ec);
  if (ec) {
    // Renaming fails between file systems, for example when the target's folder is a mount of its
    // own. Copying then takes over, and the source is removed with the TempDir.
    if (auto copied = copy_dir_recursive(found, target)) {
      co_return std::unexpected(
          creation_failed(fmt::format("Failed to install image to {}: {}", target.string(), copied.message())));
    }
  }
  say(fmt::format("Apple Virtualization image '{}' ready at {}\n", name, target.string()));
  co_return ok();
}

}  // namespace kel_ctrl::driver::apple_virt
