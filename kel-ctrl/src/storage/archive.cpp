/*
 * Maps storage keys to local files, unpacks gzip-compressed tars into a directory and checks image
 * names. Both unpackers create the destination, open a libarchive reader and pass it to
 * unpack_from, which copies entry by entry into a disk writer. Entry names are split into
 * components and rebuilt under the canonical root, so the writer gets a path made here rather than
 * the archive's own text. The link check runs again for each entry, because an earlier entry may
 * have put a link in the way of a later one. Unpacking errors travel as plain text until
 * extract_local_cloud_archive wraps them in an S3 error.
 */
#include "storage/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "storage/archive_handles.hpp"
#include "utils/data_dir.hpp"
#include "utils/debug_quote.hpp"
#include "utils/fd_io.hpp"
#include "utils/unicode_text.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::storage {
namespace fs = std::filesystem;
namespace {

using Unpacked = std::expected<void, std::string>;

// The normal components of a name from the archive; none when it climbs with "..".
// Leading "/", empty and "." components are dropped.
std::optional<std::vector<std::string>> contained_components(const char* name) {
  // "/a//./b/" gives {a, b}. A null name, "." and "/" give an empty list, which the callers skip
  // just as they skip a refused name.
  std::vector<std::string> parts;
  std::string_view rest = name ? name : "";
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

// Appends the first `count` components, so one list yields each parent directory as well as the
// full path.
fs::path join(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
  fs::path out = root;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

// Refuses a path whose directories below `root` include a symbolic link, so no write (and no
// hard link) can reach outside through one. The last component is left to the caller.
Unpacked check_no_link_on_the_way(const fs::path& root, const std::vector<std::string>& parts) {
  // For a/b/c this looks at root/a and root/a/b. A single component has nothing to check, since
  // unpack_from has already made the root canonical.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    struct stat st{};
    const fs::path dir = join(root, parts, i);
    if (::lstat(dir.c_str(), &st) != 0) return {};  // missing: created as a directory later
    if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("Cannot extract through symlink {}", dir.string()));
  }
  return {};
}

Unpacked copy_data(archive* in, archive* out) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    // The block belongs to the reader and lasts until the next read, so it is written before the
    // loop goes round. Passing the offset on keeps the gaps of a sparse file.
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    // libarchive's codes fall with severity (ARCHIVE_OK is 0, ARCHIVE_WARN -20, ARCHIVE_FATAL
    // -30), so this comparison lets warnings pass and stops on real failures.
    if (r < ARCHIVE_WARN) return std::unexpected(error_of(in));
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return std::unexpected(error_of(out));
  }
}

// Points the hard link at its target inside `root`; none when the entry is to be skipped.
std::expected<bool, std::string> place_hard_link(archive_entry* entry, const fs::path& root) {
  auto target = contained_components(archive_entry_hardlink(entry));
  // A target that climbs or names the root itself skips the entry; a target that fails the checks
  // below ends the whole unpacking.
  if (!target || target->empty()) return false;
  TRY(check_no_link_on_the_way(root, *target));
  const fs::path path = join(root, *target, target->size());
  struct stat st{};
  // lstat does not follow a link in the last component, so a symbolic link is refused as a target
  // even when it points at a regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("Hard link target {} is not a file inside the destination",
                                       archive_entry_hardlink(entry)));
  }
  // The archive names the target relative to its own top, while the writer would resolve a
  // relative name against the working directory; hence the absolute path.
  archive_entry_copy_hardlink(entry, path.c_str());
  return true;
}

}  // namespace

Result<void> validate_storage_key(std::string_view key) {
  // The leading "/" matters because joining an absolute path replaces the root. A NUL would cut
  // the name short once it is passed to the system as a C string.
  bool bad = key.starts_with('/') || key.find('\0') != std::string_view::npos;
  for (std::string_view rest = key; !bad && !rest.empty();) {
    auto slash = rest.find('/');
    // Whole components are compared: "a/../b" and "a/.." are refused, "a..b" passes.
    bad = rest.substr(0, slash) == "..";
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  if (bad) return std::unexpected(AppError::invalid_request(fmt::format("Invalid archive storage key: {}", key)));
  return ok();
}

Result<fs::path> cloud_local_storage_root() {
  if (const char* value = std::getenv("CLOUD_LOCAL_STORAGE_PATH"); value && utils::is_valid_utf8(value)) {
    auto trimmed = utils::trim_unicode_space(value);
    // A blank value falls through to the home directory, as an unset one does.
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  auto home = utils::home_dir();
  if (!home) {
    return std::unexpected(AppError::s3_config_error(
        "Neither S3 storage nor CLOUD_LOCAL_STORAGE_PATH is configured for archive-backed deploys"));
  }
  return *home / ".tovu" / "cloud" / "storage";
}

Result<fs::path> local_cloud_archive_path(std::string_view key) {
  // Must come before the join, which does no checking of its own.
  TRY(validate_storage_key(key));
  return TRY(cloud_local_storage_root()) / fs::path(std::string(key));
}

namespace {

// Unpacks the opened reader into `dest` under the rules of unpack_tar_gz.
Unpacked unpack_from(archive* in, const fs::path& dest) {
  std::error_code ec;
  // A root without links in it, so that every check below sees the real places.
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dest.string(), ec.message()));
  // Filter 0 is the outermost one, already detected when the reader was opened. libarchive also
  // accepts uncompressed input, so a plain tar has to be turned away here.
  if (archive_filter_code(in, 0) != ARCHIVE_FILTER_GZIP) return std::unexpected("invalid gzip header");

  // Paths handed to the writer are absolute (the root joined with the checked name), so the
  // writer's refusal of absolute names cannot be used; the names are made relative above it.
  std::unique_ptr<archive, WriterFree> out(archive_write_disk_new());
  // ARCHIVE_EXTRACT_PERM applies the stored mode without the umask. Ownership is not requested, so
  // the archive's user and group ids are not restored.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(error_of(in));

    const char* name = archive_entry_pathname(entry);
    // The first call gives null when the name cannot be expressed in the current locale. If this
    // one fails too, the null name yields no components and the entry is skipped.
    if (!name) name = archive_entry_pathname_utf8(entry);
    auto parts = contained_components(name);
    // Catches the usual "./" entry, so the destination keeps its own mode and times. The next
    // header read passes over any unread data.
    if (!parts || parts->empty()) continue;
    if (archive_entry_hardlink(entry)) {
      auto placed = TRY(place_hard_link(entry, root));
      if (!placed) continue;
    } else if (auto type = archive_entry_filetype(entry); type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      spdlog::warn("Skipping special file {} in archive", name);
      continue;
    }
    // With "a" unpacked as a link, a later "a/f" fails here and ends the unpacking.
    TRY(check_no_link_on_the_way(root, *parts));
    // This overwrites the entry's stored name, so `name` must not be used from here on.
    archive_entry_copy_pathname(entry, join(root, *parts, parts->size()).c_str());
    // For example, 04755 becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return std::unexpected(error_of(out.get()));
    TRY(copy_data(in, out.get()));
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return std::unexpected(error_of(out.get()));
  }
  // The writer defers modes and times of directories until it closes, so a read-only directory can
  // still be filled, and errors from that step show up here.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return std::unexpected(error_of(out.get()));
  return {};
}

std::unique_ptr<archive, ReaderFree> tar_gz_reader() {
  std::unique_ptr<archive, ReaderFree> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  return in;
}

Unpacked make_dest(const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dest.string(), ec.message()));
  return {};
}

}  // namespace

std::expected<void, std::string> unpack_tar_gz(std::string_view data, const fs::path& dest) {
  TRY(make_dest(dest));
  auto in = tar_gz_reader();
  // The reader uses the caller's bytes without copying them; they need to last until unpack_from
  // returns.
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return std::unexpected(error_of(in.get()));
  }
  return unpack_from(in.get(), dest);
}

std::expected<void, std::string> unpack_tar_gz_fd(int fd, const fs::path& dest) {
  TRY(make_dest(dest));
  auto in = tar_gz_reader();
  // Reading starts at the descriptor's current position, and libarchive does not close it; that
  // stays with the caller.
  if (archive_read_open_fd(in.get(), fd, kArchiveReadBlock) != ARCHIVE_OK) return std::unexpected(error_of(in.get()));
  return unpack_from(in.get(), dest);
}

Result<void> extract_local_cloud_archive(const fs::path& archive_path, const fs::path& dest) {
  // Takes the error number as an argument, so errno is read before the formatting can change it.
  auto read_failed = [&](int err) {
    return std::unexpected(AppError::s3_error(
        fmt::format("Failed to read local cloud archive {}: {}", archive_path.string(), utils::errno_text(err))));
  };
  utils::OwnedFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return read_failed(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return read_failed(errno);
  // A directory opens but cannot be read; the store's root itself is what an empty key names.
  if (S_ISDIR(st.st_mode)) return read_failed(EISDIR);
  spdlog::info("Extracting local cloud archive {} into {}", archive_path.string(), utils::debug_quoted(dest.string()));
  // The destination is created inside this call, so an archive that fails the checks above leaves
  // no new directory behind.
  if (auto done = unpack_tar_gz_fd(fd.get(), dest); !done) {
    return std::unexpected(AppError::s3_error(
        fmt::format("Failed to extract local cloud archive {}: {}", archive_path.string(), done.error())));
  }
  return ok();
}

Result<std::string> validate_snapshot_image_name(std::string_view name) {
  const std::string_view trimmed = utils::trim_unicode_space(name);
  auto refuse = [](std::string_view why) { return std::unexpected(AppError::invalid_request(std::string(why))); };
  // Comes first because front() below needs at least one character.
  if (trimmed.empty()) return refuse("Image name cannot be empty.");
  if (trimmed.size() > 64) return refuse("Image name is too long (max 64 chars).");
  if (trimmed.front() == '-' || trimmed.front() == '.') return refuse("Image name cannot start with '.' or '-'.");
  // With "/" refused here and a leading "." refused above, an accepted name is a single path
  // component and cannot be "..".
  for (char c : trimmed) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.';
    if (!allowed) return refuse("Image name may only contain letters, digits, '-', '_', and '.'.");
  }
  // Callers should use this result rather than their input: " app-1.0 " comes back as "app-1.0".
  return std::string(trimmed);
}

}  // namespace kel_ctrl::storage
