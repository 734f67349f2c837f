/*
 * Packs small directory trees with write_backup_archive and reads the result back through
 * libarchive, comparing entry names, types, link targets and data with what was put on disk. pack
 * opens the output file and returns the call's result together with the file's bytes, and
 * list_archive turns those bytes into a map keyed by entry name. One test covers a tree with links
 * and a FIFO, the other an empty directory, a missing one and an output file that cannot grow.
 * That last case changes a process-wide limit and signal disposition, which must be put back
 * before anything else writes a file.
 */
#include "storage/backup.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "utils/read_file.hpp"

namespace kel_ctrl::storage {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Listed {
  mode_t type;
  std::string link;
  std::string data;
};

// The archive's entries by name, read back with libarchive as any gzip tar reader would.
std::map<std::string, Listed> list_archive(const std::string& bytes) {
  std::map<std::string, Listed> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // archive_entry_symlink returns null for an entry that is not a symlink, and std::string
    // cannot be built from null.
    Listed l{archive_entry_filetype(e), archive_entry_symlink(e) ? archive_entry_symlink(e) : "", {}};
    char buf[4096];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) l.data.append(buf, static_cast<size_t>(n));
    out[archive_entry_pathname(e)] = l;
  }
  // libarchive reads an uncompressed tar just as readily, so the filter code is what proves the
  // gzip layer. It has to be asked before the reader is freed.
  EXPECT_EQ(archive_filter_code(a, 0), ARCHIVE_FILTER_GZIP);
  archive_read_free(a);
  return out;
}

struct Packed {
  Result<WrittenArchive> written;
  std::string bytes;
};

Packed pack(const fs::path& dir, const fs::path& out) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto written = write_backup_archive(dir, fd);
  ::close(fd);
  return {std::move(written), utils::read_file_bytes(out).value_or("")};
}

TEST(BackupArchive, TreeUnderWorkspaceWithLinksAsLinks) {
  TempDir tmp;
  const fs::path mount = tmp.path() / "mount";
  fs::create_directories(mount / "src/deep");
  std::ofstream(mount / "src/deep/main.py") << "print(1)\n";
  std::ofstream(mount / ".hidden") << "h";
  std::ofstream(tmp.path() / "secret") << "outside";
  fs::create_symlink(tmp.path() / "secret", mount / "to-secret");
  fs::create_directory_symlink("/etc", mount / "etc-link");
  ASSERT_EQ(::mkfifo((mount / "pipe").c_str(), 0644), 0);  // planted: must not hang the walk

  // The output lies beside the mount, not in it, so the walk cannot meet the archive it is
  // writing.
  auto [written, bytes] = pack(mount, tmp.path() / "out.tar.gz");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->size, bytes.size());
  unsigned char md[SHA256_DIGEST_LENGTH];
  // Hashing the finished file means the reported digest must cover the bytes up to the end of the
  // gzip stream.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string hex;
  for (unsigned char c : md) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(written->sha256_hex, hex);

  auto entries = list_archive(bytes);
  EXPECT_EQ(entries.begin()->first, "workspace/");
  // operator[] inserts a blank Listed for an absent name, so a missing entry shows as a mismatch.
  EXPECT_EQ(entries["workspace/src/deep/main.py"].data, "print(1)\n");
  EXPECT_EQ(entries["workspace/.hidden"].data, "h");
  EXPECT_EQ(entries["workspace/to-secret"].type, AE_IFLNK);
  EXPECT_EQ(entries["workspace/to-secret"].link, (tmp.path() / "secret").string());
  EXPECT_EQ(entries["workspace/etc-link"].type, AE_IFLNK);
  // count is used here because operator[] would create the very name that must be absent.
  EXPECT_EQ(entries.count("workspace/etc-link/passwd"), 0u);
  EXPECT_EQ(entries["workspace/pipe"].type, AE_IFIFO);
  for (const auto& [name, e] : entries) EXPECT_TRUE(name.starts_with("workspace/")) << name;
}

TEST(BackupArchive, EmptyAndMissingDirectories) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "empty");
  auto empty = pack(tmp.path() / "empty", tmp.path() / "e.tar.gz");
  ASSERT_TRUE(empty.written);
  auto entries = list_archive(empty.bytes);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, "workspace/");

  auto missing = pack(tmp.path() / "nope", tmp.path() / "m.tar.gz");
  ASSERT_FALSE(missing.written);
  EXPECT_EQ(missing.written.error().kind(), AppError::Kind::S3Error);
  EXPECT_TRUE(missing.written.error().text().starts_with("Failed to create tar archive: ")) << missing.written.error().text();

  // A small tree stays inside the compressor (after its 10-byte gzip header) until the stream is
  // finished: a file that takes no byte past the header fails at the gzip's end, and says so.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which kills the process by default. With the signal
  // ignored, the write fails with an error instead.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  // Lowering just the soft limit lets an unprivileged process raise it again afterwards.
  tiny.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const int capped = ::open((tmp.path() / "capped.tar.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto refused = write_backup_archive(tmp.path() / "empty", capped);
  ::close(capped);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // The result is judged after the limit and handler are restored, because a failing ASSERT
  // returns from the test at once.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::S3Error);
  EXPECT_TRUE(refused.error().text().starts_with("Failed to finish gzip compression: ")) << refused.error().text();
}

}  // namespace
}  // namespace kel_ctrl::storage
