/*
 * Runs the helpers that move, copy, open up and swap directory trees against real temporary
 * directories, and checks names, contents, modes and link targets afterwards. fill_unpacked builds
 * a standard tree and expect_moved_into checks that it arrived whole, whether by rename or by
 * copy. The failure cases also look at what was left behind: the source, the files outside the
 * tree and the old content of a swapped directory. Two tests need /dev/shm to be a different file
 * system from the temporary directory, and they run that part last so the earlier checks still
 * count without it.
 */
#include "storage/placement.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "utils/read_file.hpp"
#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"

namespace kel_ctrl::storage {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets the mode explicitly after writing, so the umask has no say in it. The temporary stream is
// closed at the end of its statement, so the text is on file before the mode changes.
void put_file(const fs::path& p, std::string_view text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// The marker text tells an unreadable file apart from an empty one.
std::string file_text(const fs::path& p) { return utils::read_file_bytes(p).value_or("<missing>"); }

// lstat reports on a link itself, not its target. The mask keeps the permission, setuid, setgid
// and sticky bits, and a failed lstat gives 0, which no expected mode here equals.
mode_t file_mode(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Lists one level, dot files included. Directory order is unspecified, so the names are sorted
// before they are compared.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// An unpacked archive: a file, a nested file, and a link pointing outside the tree.
void fill_unpacked(const fs::path& root) {
  // 0640 here and 0751 below differ from put_file's default 0644, so a mode lost on the way shows
  // up.
  put_file(root / "README", "readme", fs::perms(0640));
  put_file(root / "src/a.txt", "a", fs::perms(0751));
  fs::create_symlink("/nonexistent/outside", root / "ln");
}

void expect_moved_into(const fs::path& mount) {
  EXPECT_EQ(file_text(mount / "README"), "readme");
  EXPECT_EQ(file_mode(mount / "README"), 0640u);
  EXPECT_EQ(file_text(mount / "src/a.txt"), "a");
  EXPECT_EQ(file_mode(mount / "src/a.txt"), 0751u);
  EXPECT_EQ(fs::read_symlink(mount / "ln"), "/nonexistent/outside");
}

TEST(MoveRootArchiveContents, SkipsTheEntryHoldingTheMount) {
  // mount_path is the path as configured, in absolute or dotted form; mount_rel is where that
  // mount really sits under root. root_left names what must remain in root after the move.
  struct Case { fs::path mount_path; fs::path mount_rel; std::vector<std::string> root_left; };
  const std::vector<Case> cases = {
      {"workspace", "workspace", {"workspace"}},
      {"/workspace", "workspace", {"workspace"}},
      {"./workspace/app", "workspace/app", {"workspace"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path root = tmp.path() / "sandbox";
    fill_unpacked(root);
    fs::create_directories(root / c.mount_rel);
    // A directory cannot be moved into itself, so the entry containing the mount has to stay. With
    // "./workspace/app" the whole of workspace is skipped, and own.txt, a sibling of app, must not
    // be pulled into the mount.
    put_file(root / "workspace/own.txt", "own");
    ASSERT_TRUE(move_root_archive_contents_into_mount(root, root / c.mount_rel, c.mount_path)) << c.mount_path;
    expect_moved_into(root / c.mount_rel);
    EXPECT_EQ(names_in(root), c.root_left) << c.mount_path;
    EXPECT_EQ(file_text(root / "workspace/own.txt"), "own");
  }
  // Without an ordinary component nothing is skipped.
  TempDir tmp;
  fill_unpacked(tmp.path() / "root");
  fs::create_directories(tmp.path() / "mount");
  // The path "/" has no component that could match an entry, and the mount lies outside root, so
  // root ends up empty.
  ASSERT_TRUE(move_root_archive_contents_into_mount(tmp.path() / "root", tmp.path() / "mount", "/"));
  expect_moved_into(tmp.path() / "mount");
  EXPECT_TRUE(names_in(tmp.path() / "root").empty());
}

TEST(MoveRootArchiveContents, CopiesWhenRenameFails) {
  // A rename onto a non-empty directory fails, so does one across file systems.
  TempDir tmp;
  const fs::path root = tmp.path() / "root", mount = tmp.path() / "mount";
  fill_unpacked(root);
  // This makes mount/src non-empty, so src cannot simply be renamed over it. The two directories
  // have to merge, with old.txt kept beside the incoming a.txt.
  put_file(mount / "src/old.txt", "old");
  ASSERT_TRUE(move_root_archive_contents_into_mount(root, mount, "workspace"));
  expect_moved_into(mount);
  EXPECT_EQ(file_text(mount / "src/old.txt"), "old");
  // The copy fallback must still behave as a move, so the source entries are gone afterwards.
  EXPECT_TRUE(names_in(root).empty());

  struct stat shm{}, here{};
  // rename works within one file system only. If both paths report the same st_dev, the
  // cross-device path cannot be provoked.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    SKIP_MISSING() << "no second file system for the cross-device case";
  }
  // mkdtemp writes the final name over the X characters, so the pattern must be a writable array.
  char pattern[] = "/dev/shm/kel-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path other = pattern;
  fill_unpacked(other);
  const fs::path mount2 = tmp.path() / "mount2";
  fs::create_directories(mount2);
  auto moved = move_root_archive_contents_into_mount(other, mount2, "workspace");
  // EXPECT lets the test run on after a failure and reach the remove_all below; this directory
  // lies outside what TempDir covers.
  EXPECT_TRUE(moved) << moved.error().message();
  expect_moved_into(mount2);
  EXPECT_TRUE(names_in(other).empty());
  fs::remove_all(other);
}

TEST(MoveRootArchiveContents, Failures) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root", mount = tmp.path() / "mount";
  // Neither root nor mount exists yet, and the error names root, the directory that had to be
  // read.
  auto missing = move_root_archive_contents_into_mount(root, mount, "workspace");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::sandbox_creation_failed(
                                 "Failed to read extracted archive directory \"" + root.string() +
                                 "\": No such file or directory"));

  // A file cannot replace a non-empty directory, by rename or by copy: both errors are told.
  put_file(root / "conf", "file");
  put_file(mount / "conf/inner", "x");
  auto clash = move_root_archive_contents_into_mount(root, mount, "workspace");
  ASSERT_FALSE(clash);
  // The copy error comes first and the rename error follows in parentheses. Both are "Is a
  // directory", since a plain file meets a directory in each attempt.
  EXPECT_EQ(clash.error(), AppError::internal_error("Failed to copy " + (root / "conf").string() + " -> " +
                                                    (mount / "conf").string() +
                                                    ": Is a directory (rename failed: Is a directory)"));
  // A failed move must not cost the source file.
  EXPECT_EQ(file_text(root / "conf"), "file");
}

TEST(CopyDirRecursive, CopiesLinksAsLinks) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src", dst = tmp.path() / "a/b/dst";
  fill_unpacked(src);
  // A link to its own directory would make a walk that follows links descend without end.
  fs::create_symlink(".", src / "src/loop");
  ASSERT_TRUE(copy_dir_recursive(src, dst));
  expect_moved_into(dst);
  EXPECT_EQ(fs::read_symlink(dst / "src/loop"), ".");
  EXPECT_EQ(file_text(src / "README"), "readme");  // a copy leaves the source
}

TEST(CopyDirRecursive, NeverWritesThroughLinks) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src", outside = tmp.path() / "outside";
  put_file(src / "victim", "archive text");
  put_file(src / "dir/file", "archive text");
  put_file(outside / "victim", "original");

  const fs::path at_file = tmp.path() / "dst1";
  fs::create_directories(at_file);
  // The destination already holds a link under the name of an incoming file. Opening it for
  // writing in the usual way would overwrite outside/victim.
  fs::create_symlink(outside / "victim", at_file / "victim");
  auto through_file = copy_dir_recursive(src, at_file);
  ASSERT_FALSE(through_file);
  EXPECT_TRUE(through_file.error().message().starts_with("Internal error: Failed to copy ")) << through_file.error().message();

  const fs::path at_dir = tmp.path() / "dst2";
  fs::create_directories(at_dir);
  // Here the link stands where a directory is needed. Accepting it as an existing directory would
  // put dir/file into outside, so the copy must stop with "File exists".
  fs::create_symlink(outside, at_dir / "dir");
  auto through_dir = copy_dir_recursive(src, at_dir);
  ASSERT_FALSE(through_dir);
  EXPECT_EQ(through_dir.error(),
            AppError::internal_error("Failed to create dir " + (at_dir / "dir").string() + ": File exists"));

  EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim"});
  EXPECT_EQ(file_text(outside / "victim"), "original");

  auto missing = copy_dir_recursive(tmp.path() / "none", tmp.path() / "dst3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::internal_error("Failed to read dir " + (tmp.path() / "none").string() +
                                                      ": No such file or directory"));
}

TEST(FixPermissions, OpensTheTreeAndLeavesLinks) {
  // Both functions must meet the same expectations, so the body runs once for each on a fresh
  // tree.
  for (auto fix : {&fix_permissions_recursive, &fix_perms}) {
    TempDir tmp;
    const fs::path tree = tmp.path() / "tree", outside = tmp.path() / "outside";
    put_file(tree / "secret", "s", fs::perms(0600));
    put_file(tree / "dir/inner", "i", fs::perms(0640));
    fs::permissions(tree / "dir", fs::perms(0700));
    put_file(outside / "file", "o", fs::perms(0600));
    fs::permissions(outside, fs::perms(0700));
    fs::create_symlink(outside / "file", tree / "to_file");
    fs::create_symlink(outside, tree / "to_dir");
    // A link back to the parent would trap a walk that follows links.
    fs::create_symlink("..", tree / "dir/cycle");

    fix(tree);
    // The empty name stands for the tree's own root, which must be opened up too.
    for (const char* p : {"", "secret", "dir", "dir/inner"}) {
      EXPECT_EQ(file_mode(tree / p), 0777u) << p;
      // Changing a file's owner needs root, so an ordinary user's run checks the modes alone.
      if (::geteuid() == 0) {
        struct stat st{};
        ::lstat((tree / p).c_str(), &st);
        EXPECT_EQ(st.st_uid, 1000u) << p;
        EXPECT_EQ(st.st_gid, 1000u) << p;
      }
    }
    // chmod on a link's path changes the target, so these unchanged modes show that the links were
    // passed over.
    EXPECT_EQ(file_mode(outside / "file"), 0600u);
    EXPECT_EQ(file_mode(outside), 0700u);
    struct stat link{};
    ::lstat((tree / "to_file").c_str(), &link);
    // The link still belongs to whoever created it. When run as root, that is 0 rather than the
    // 1000 given to the tree.
    EXPECT_EQ(link.st_uid, ::geteuid());
  }
}

TEST(ReplaceDirectoryContent, SwapsOrBringsTheOldContentBack) {
  TempDir tmp;
  // The aside directory is a sibling of host, so both are under the same temporary directory. It
  // must not exist after a swap, whether the swap worked or not.
  const fs::path host = tmp.path() / "host", aside = tmp.path() / ".aside";
  put_file(host / "old.txt", "old");
  put_file(host / ".hidden/deep.txt", "deep");
  const fs::path fresh = tmp.path() / "fresh";
  put_file(fresh / "new.txt", "new");
  put_file(fresh / "dir/x", "x");
  ASSERT_TRUE(replace_directory_content(host, fresh, aside));
  EXPECT_EQ(names_in(host), (std::vector<std::string>{"dir", "new.txt"}));
  EXPECT_EQ(file_text(host / "dir/x"), "x");
  EXPECT_FALSE(fs::exists(aside));

  // Across file systems every entry is copied; a FIFO cannot be, and the swap is undone.
  struct stat shm{}, here{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    SKIP_MISSING() << "no second file system for the failing fill";
  }
  char pattern[] = "/dev/shm/kel-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path other = pattern;
  put_file(other / "a.txt", "a");
  put_file(other / "z.txt", "z");
  // The FIFO sorts between a.txt and z.txt, but directory order is unspecified, so either file may
  // already have been copied when it stops the fill.
  ASSERT_EQ(::mkfifo((other / "m-fifo").c_str(), 0644), 0);
  auto failed = replace_directory_content(host, other, aside);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::InternalError);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to copy " + (other / "m-fifo").string() + ": "))
      << failed.error().text();
  // The exact list matters: the content from the first swap is back, and no partly copied a.txt or
  // z.txt remains among it.
  EXPECT_EQ(names_in(host), (std::vector<std::string>{"dir", "new.txt"}));
  EXPECT_EQ(file_text(host / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(aside));
  fs::remove_all(other);
}

}  // namespace
}  // namespace kel_ctrl::storage
