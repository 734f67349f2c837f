/*
 * Checks which archive keys, storage roots and image names are accepted, and then what unpacking a
 * tar.gz leaves on disk. The unpacking tests build archives in memory with make_tar and unpack
 * them below a temporary folder, either from a file through extract_local_cloud_archive, whose
 * failures are AppErrors, or straight from bytes through unpack_tar_gz. The outcome is then read
 * back from the file system: contents, modes, link counts and what lies beside the destination.
 */
#include "storage/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "utils/read_file.hpp"
#include "support/scoped_env.hpp"
#include "support/tar_archive.hpp"

namespace kel_ctrl::storage {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(StorageKey, RelativeKeysOnly) {
  struct Case { std::string key; bool ok; };
  // Two dots matter only as a whole path component: a..b.tar.gz passes, while a/.. is refused. The
  // empty key passes. The key with a zero byte is built with an explicit length, since the literal
  // alone would end after the a.
  const std::vector<Case> cases = {
      {"a/b.tar.gz", true},  {"./a.tar.gz", true},       {"a..b.tar.gz", true},
      {"", true},            {"team/./app.tar.gz", true}, {"/a.tar.gz", false},
      {"../a.tar.gz", false}, {"a/../../b", false},       {"a/..", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto got = validate_storage_key(c.key);
    EXPECT_EQ(got.has_value(), c.ok) << c.key;
    if (!got) {
      EXPECT_EQ(got.error().message(), "Invalid request: Invalid archive storage key: " + c.key);
      EXPECT_EQ(got.error().status(), 400u);
    }
  }
}

TEST(LocalStorageRoot, VariableOrHome) {
  ScopedEnv home("HOME", "/home/someone");
  // Set to show that it has no say here: no expected root lies under it.
  ScopedEnv data("KEL_DATA_DIR", "/elsewhere");
  struct Case { std::optional<std::string> value; fs::path want; };
  // Unset, blank and non-UTF-8 values fall back to the folder under HOME; a usable value loses the
  // whitespace around it.
  const std::vector<Case> cases = {
      {std::nullopt, "/home/someone/.tovu/cloud/storage"},
      {" \t\n", "/home/someone/.tovu/cloud/storage"},
      {"", "/home/someone/.tovu/cloud/storage"},
      {"  /srv/archives \t", "/srv/archives"},
      {"\xff/bad", "/home/someone/.tovu/cloud/storage"},
  };
  for (const auto& c : cases) {
    ScopedEnv var("CLOUD_LOCAL_STORAGE_PATH", c.value);
    auto got = cloud_local_storage_root();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.value.value_or("<unset>");
  }
  ScopedEnv var("CLOUD_LOCAL_STORAGE_PATH", "/srv/archives");
  EXPECT_EQ(*local_cloud_archive_path("team/app.tar.gz"), fs::path("/srv/archives/team/app.tar.gz"));
  EXPECT_FALSE(local_cloud_archive_path("../etc/shadow"));
}

TEST(SnapshotImageName, Rules) {
  struct Case { std::string in; std::optional<std::string> want; std::string_view error; };
  // Exactly 64 characters is still allowed. A dot is barred only as the first character, so a..b
  // passes, and letters means ASCII letters: the two bytes of the accented one are refused.
  const std::vector<Case> cases = {
      {"  base-image \t", "base-image", ""},
      {"_x", "_x", ""},
      {"a..b", "a..b", ""},
      {std::string(64, 'a'), std::string(64, 'a'), ""},
      {"   ", std::nullopt, "Image name cannot be empty."},
      {std::string(65, 'a'), std::nullopt, "Image name is too long (max 64 chars)."},
      {".x", std::nullopt, "Image name cannot start with '.' or '-'."},
      {"-x", std::nullopt, "Image name cannot start with '.' or '-'."},
      {"a b", std::nullopt, "Image name may only contain letters, digits, '-', '_', and '.'."},
      {"m\xc3\xbcller", std::nullopt, "Image name may only contain letters, digits, '-', '_', and '.'."},
  };
  for (const auto& c : cases) {
    auto got = validate_snapshot_image_name(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "Invalid request: " + std::string(c.error));
    }
  }
}

using test::make_tar;
using test::Member;

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) { return utils::read_file_bytes(p).value_or("<missing>"); }

// lstat describes a link itself, not its target, and the 07777 mask keeps the set-id and sticky
// bits that SpecialModeBitsDropped looks for. An absent path gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ExtractLocalCloudArchive, FilesLinksAndModesLand) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "sandbox";
  fs::create_directories(dest);
  write_file(dest / "README", "old");
  const fs::path archive = tmp.path() / "app.tar.gz";
  write_file(archive, make_tar({
                          {.name = "app/", .type = AE_IFDIR, .perm = 0750},
                          {.name = "app/run.sh", .perm = 0755, .data = "echo hi\n"},
                          {.name = "README", .perm = 0640, .data = "new", .mtime = 1'000'000},
                          {.name = "/abs.txt", .data = "abs"},
                          {.name = "./app/link", .type = AE_IFLNK, .perm = 0777, .link = "run.sh"},
                          {.name = "app/again", .hardlink = "app/run.sh"},
                      }));

  logging::LogCapture logs;
  ASSERT_TRUE(extract_local_cloud_archive(archive, dest));
  EXPECT_TRUE(logs.contains("Extracting local cloud archive " + archive.string() + " into \"" + dest.string() + "\""));
  EXPECT_EQ(read(dest / "app/run.sh"), "echo hi\n");
  EXPECT_EQ(mode_of(dest / "app/run.sh"), 0755u);
  EXPECT_EQ(mode_of(dest / "app"), 0750u);
  EXPECT_EQ(read(dest / "README"), "new");
  EXPECT_EQ(mode_of(dest / "README"), 0640u);
  // The file clock may count from another epoch than the system clock, so the expected time is
  // converted before the two are compared.
  EXPECT_EQ(fs::last_write_time(dest / "README").time_since_epoch(),
            (fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1'000'000))
                 .time_since_epoch()));
  EXPECT_EQ(read(dest / "abs.txt"), "abs");
  EXPECT_EQ(fs::read_symlink(dest / "app/link"), "run.sh");
  // Both names must lead to one file; a copy with equal content would not pass.
  EXPECT_TRUE(fs::equivalent(dest / "app/again", dest / "app/run.sh"));
}

TEST(ExtractLocalCloudArchive, HostileEntriesStayInside) {
  struct Case {
    std::string_view what;
    std::vector<Member> members;
    bool ok;
    std::vector<std::string> present;  // paths under the destination afterwards
    std::vector<std::string> absent;
  };
  // A name with dot-dot or a special file is skipped and unpacking goes on, as kept.txt and
  // after.txt show. An entry that reaches through a symbolic link, or a hard link to a system
  // file, fails the whole call; a link unpacked before the failure stays.
  const std::vector<Case> cases = {
      {"dot-dot names are skipped",
       {{.name = "../escape.txt", .data = "x"}, {.name = "a/../../escape2.txt", .data = "x"},
        {.name = "kept.txt", .data = "k"}},
       true, {"kept.txt"}, {}},
      {"a file through a link", {{.name = "out", .type = AE_IFLNK, .link = "OUTSIDE"}, {.name = "out/x.txt", .data = "x"}},
       false, {"out"}, {}},
      {"a directory through a link",
       {{.name = "out", .type = AE_IFLNK, .link = "OUTSIDE"}, {.name = "out/sub/", .type = AE_IFDIR}},
       false, {"out"}, {}},
      {"a hard link to a system file", {{.name = "pw", .hardlink = "/etc/passwd"}}, false, {}, {"pw"}},
      {"a hard link through a link",
       {{.name = "out", .type = AE_IFLNK, .link = "OUTSIDE"}, {.name = "h", .data = "pwned", .hardlink = "out/victim"}},
       false, {"out"}, {"h"}},
      {"special files are skipped",
       {{.name = "fifo", .type = AE_IFIFO}, {.name = "tty", .type = AE_IFCHR}, {.name = "blk", .type = AE_IFBLK},
        {.name = "after.txt", .data = "a"}},
       true, {"after.txt"}, {"fifo", "tty", "blk"}},
      {"a link then a file of the same name replaces the link",
       {{.name = "victim", .type = AE_IFLNK, .link = "OUTSIDE/victim"}, {.name = "victim", .data = "mine"}},
       true, {"victim"}, {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path outside = tmp.path() / "outside";
    const fs::path dest = tmp.path() / "dest";
    fs::create_directories(outside);
    write_file(outside / "victim", "original");
    std::vector<Member> members = c.members;
    for (auto& m : members) {
      // The outside folder is known only at run time, so the seven letters of OUTSIDE are swapped
      // for its path: OUTSIDE/victim becomes that path plus /victim.
      if (m.link.starts_with("OUTSIDE")) m.link = outside.string() + m.link.substr(7);
    }
    struct stat passwd_before{};
    ::stat("/etc/passwd", &passwd_before);

    // The destination is not made beforehand, yet the listing below expects it in every case, so
    // unpacking creates it even when it then fails.
    auto got = unpack_tar_gz(make_tar(members), dest);
    EXPECT_EQ(got.has_value(), c.ok) << c.what << ": " << (got ? "" : got.error());
    std::vector<fs::path> left;
    // A file such as ../escape.txt would land here, beside dest. Directory order is unspecified,
    // hence the sort.
    for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{"dest", "outside"})) << c.what;
    std::vector<fs::path> outside_now;
    for (const auto& e : fs::directory_iterator(outside)) outside_now.push_back(e.path().filename());
    EXPECT_EQ(outside_now, std::vector<fs::path>{"victim"}) << c.what;
    EXPECT_EQ(read(outside / "victim"), "original") << c.what;
    // A hard link made to victim would raise this to 2 even with its content untouched; the link
    // count of /etc/passwd is compared for the same reason.
    EXPECT_EQ(fs::hard_link_count(outside / "victim"), 1u) << c.what;
    struct stat passwd_after{};
    ::stat("/etc/passwd", &passwd_after);
    EXPECT_EQ(passwd_after.st_nlink, passwd_before.st_nlink) << c.what;
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(fs::symlink_status(dest / p))) << c.what << ": " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(dest / p))) << c.what << ": " << p;
  }
}

TEST(ExtractLocalCloudArchive, SpecialModeBitsDropped) {
  TempDir tmp;
  // 06755 loses its 06000 part and lands as 0755; 01777 loses 01000 and lands as 0777. The full
  // 0777 also means that a usual umask such as 022 must not narrow the stored mode.
  ASSERT_TRUE(unpack_tar_gz(make_tar({{.name = "suid", .perm = 06755, .data = "#!/bin/sh\n"},
                                      {.name = "shared/", .type = AE_IFDIR, .perm = 01777}}),
                            tmp.path()));
  EXPECT_EQ(mode_of(tmp.path() / "suid"), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "shared"), 0777u);
}

TEST(ExtractLocalCloudArchive, Failures) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "dest";
  struct Case { std::string_view file; std::optional<std::string> bytes; std::string_view prefix; };
  // Pseudo-random bytes hardly compress, so second.bin fills nearly the whole archive and cutting
  // off the last 5000 bytes falls inside it, well after first.txt. The fixed seed gives the same
  // bytes on each run.
  std::string noise(400000, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);
  const std::string good = make_tar({{.name = "first.txt", .data = "1"}, {.name = "second.bin", .data = noise}});
  fs::create_directories(tmp.path() / "a-folder");
  // Without bytes no file is written, so the first two cases fail at reading. The others are read
  // but cannot be unpacked: plain text, a tar that was never compressed, and the first ten bytes
  // of a real gzip stream followed by garbage.
  for (auto [file, bytes, prefix] : std::array<Case, 5>{{
           {"missing.tar.gz", std::nullopt, "Failed to read local cloud archive "},
           // An empty key names the store's root: a folder is no archive.
           {"a-folder", std::nullopt, "Failed to read local cloud archive "},
           {"text.tar.gz", "this is not gzip data", "Failed to extract local cloud archive "},
           {"plain.tar", make_tar({{.name = "a", .data = "a"}}, false), "Failed to extract local cloud archive "},
           {"gzip-of-text.gz", make_tar({}).substr(0, 10) + "garbage", "Failed to extract local cloud archive "},
       }}) {
    const fs::path path = tmp.path() / file;
    if (bytes) write_file(path, *bytes);
    auto got = extract_local_cloud_archive(path, dest);
    ASSERT_FALSE(got) << file;
    EXPECT_EQ(got.error().kind(), AppError::Kind::S3Error);
    EXPECT_EQ(got.error().status(), 500u);
    EXPECT_TRUE(got.error().message().starts_with("S3 error: " + std::string(prefix) + path.string() + ": "))
        << got.error().message();
  }
  // A stream cut short keeps what was unpacked before the cut.
  const fs::path cut = tmp.path() / "cut.tar.gz";
  write_file(cut, good.substr(0, good.size() - 5000));
  EXPECT_FALSE(extract_local_cloud_archive(cut, dest));
  EXPECT_EQ(read(dest / "first.txt"), "1");
}

}  // namespace
}  // namespace kel_ctrl::storage
