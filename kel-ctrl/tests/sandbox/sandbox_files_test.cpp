// Upload and download through a mount's host directory.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging.hpp"
#include "sandbox/manager_fixture.hpp"
#include "storage/s3/s3_storage.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;

// This is 10 × 1024 × 1024 bytes, the largest upload that is still accepted.
constexpr std::size_t kLimit = 10'485'760;

// Reads the host file directly, so that an upload is checked without relying on the manager's own
// download. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RecordingStorage : public sandbox::ObjectStorage {
 public:
  explicit RecordingStorage(bool fail) : fail_(fail) {}
  const std::string& bucket() const override { return bucket_; }
  boost::asio::awaitable<Result<void>> upload_file(std::string id, std::string mount, std::string file,
                                                   std::string body) override {
    // The key comes from the real key builder, so the tests check the true layout. The put is
    // recorded before the failure is decided, so a failing storage also shows what it was asked to
    // store.
    puts.emplace_back(s3_storage::S3Storage::build_s3_key(id, mount, file), std::move(body));
    if (fail_) co_return std::unexpected(AppError::s3_error("Failed to upload file: connection refused"));
    co_return ok();
  }
  std::vector<std::pair<std::string, std::string>> puts;

 private:
  bool fail_;
  std::string bucket_ = "files";
};

class FilesTest : public ManagerTest {
 protected:
  // The three directories are siblings, and only the first two are mounted. `outside` stands for
  // host files that no sandbox path may reach.
  fs::path mount_dir;
  fs::path ro_dir;
  fs::path outside;

  void SetUp() override {
    // The base set-up goes first, since the lines below use what the base class provides.
    ManagerTest::SetUp();
    mount_dir = dir.path() / "mnt";
    ro_dir = dir.path() / "ro";
    outside = dir.path() / "outside";
    fs::create_directories(mount_dir);
    fs::create_directories(ro_dir);
    fs::create_directories(outside);
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // a test reads them.
    std::ofstream(outside / "secret") << "keep";
    std::ofstream(ro_dir / "r.txt") << "read me";
    auto meta = models::SandboxMeta::create(
        "sb-f11e5000", "files", "files", models::SandboxType::Shell, "alpine",
        {models::MountConfig{.host_path = mount_dir.string(), .sandbox_path = "/workspace", .read_only = false},
         models::MountConfig{.host_path = ro_dir.string(), .sandbox_path = "/ro", .read_only = true}},
        3600, std::nullopt, driver::BackendType::Msb, std::nullopt, std::nullopt);
    // The fixture stores just the record and inserts no handle, so uploads and downloads have to
    // work from the mounts' host paths.
    run(manager->store_record(meta));
  }

  Result<void> upload(std::string file, std::string bytes, std::string mount = "/workspace",
                      std::string id = "sb-f11e5000") {
    return run(manager->upload_file(id, models::FileUploadRequest{.mount_path = mount, .file_path = file},
                                    std::move(bytes)));
  }
  Result<std::string> download(std::string file, std::string mount = "/workspace", std::string id = "sb-f11e5000") {
    return run(manager->download_file(id, mount, file));
  }
};

// Checks both sides of the limit: 10485760 bytes pass and come back whole, 10485761 are refused
// with status 413.
TEST_F(FilesTest, SizeLimitIsTenMebibytes) {
  std::string exact(kLimit, 'x');
  ASSERT_TRUE(upload("big.bin", exact));
  auto back = download("big.bin");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->size(), kLimit);

  // One byte more is refused before any lookup, even for a sandbox nobody knows.
  for (std::string id : {"sb-f11e5000", "sb-unknown"}) {
    auto refused = upload("bigger.bin", std::string(kLimit + 1, 'x'), "/workspace", id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::FileTooLarge);
    EXPECT_EQ(refused.error().status(), 413u);
    EXPECT_EQ(refused.error().message(), "File too large: 10485761 bytes");
  }
  EXPECT_FALSE(fs::exists(mount_dir / "bigger.bin"));
}

TEST_F(FilesTest, WritesNestedReplacesAndReadsBack) {
  // Neither `a` nor `a/b` exists yet, so the upload has to create the parents. The second upload
  // then replaces the content and does not append to it.
  ASSERT_TRUE(upload("a/b/c.txt", "one"));
  ASSERT_TRUE(upload("a/b/c.txt", "two"));
  EXPECT_EQ(slurp(mount_dir / "a/b/c.txt"), "two");
  // Two dots inside a name are not a parent component, so a check that merely searched for ".." in
  // the text would wrongly refuse this file. The empty body must still create a file.
  ASSERT_TRUE(upload("notes..txt", ""));
  EXPECT_TRUE(fs::is_regular_file(mount_dir / "notes..txt"));
  EXPECT_EQ(fs::file_size(mount_dir / "notes..txt"), 0u);

  // A link that stays inside the mount is fine.
  fs::create_directory_symlink("a/b", mount_dir / "inner");
  ASSERT_TRUE(upload("inner/d.txt", "via link"));
  EXPECT_EQ(slurp(mount_dir / "a/b/d.txt"), "via link");
  EXPECT_EQ(download("inner/c.txt").value_or(""), "two");

  // Read-only mounts are read, never written.
  auto ro = upload("new.txt", "x", "/ro");
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().message(), "File upload error: Mount is read-only: /ro");
  EXPECT_FALSE(fs::exists(ro_dir / "new.txt"));
  EXPECT_EQ(download("r.txt", "/ro").value_or(""), "read me");
}

TEST_F(FilesTest, PathsLeavingTheMountAreRefused) {
  fs::create_directory_symlink(outside, mount_dir / "out");
  fs::create_symlink(outside / "secret", mount_dir / "secret-link");
  // The target of this link does not exist. A check that only resolves existing files would miss
  // it, and the write would then create `planted` outside the mount.
  fs::create_symlink(outside / "planted", mount_dir / "dangling");
  // The list mixes paths refused by their form with paths refused for where a link leads. "x/../y"
  // would end inside the mount, yet it is refused because of its parent component, and "/x.txt"
  // because it is absolute.
  for (std::string path : {"../x", "x/../y", "..", "/etc/passwd", "/x.txt", "out/secret", "out/new.txt",
                           "out/deeper/new.txt", "secret-link", "dangling"}) {
    auto up = upload(path, "evil");
    ASSERT_FALSE(up) << path;
    EXPECT_EQ(up.error().kind(), AppError::Kind::PathTraversalError) << path << ": " << up.error().message();
    // The message repeats the path as the caller gave it and does not reveal the host path behind
    // it.
    EXPECT_EQ(up.error().message(), "Path traversal detected: " + path);
    auto down = download(path);
    ASSERT_FALSE(down) << path;
    EXPECT_EQ(down.error().kind(), AppError::Kind::PathTraversalError) << path << ": " << down.error().message();
  }
  EXPECT_EQ(slurp(outside / "secret"), "keep");
  // Only `secret` may be there: one entry proves that neither `new.txt`, `deeper` nor `planted`
  // was created through a link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  // This is where "../x" would have landed.
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST_F(FilesTest, LookupAndReadFailures) {
  fs::create_directories(mount_dir / "folder");
  ASSERT_EQ(::mkfifo((mount_dir / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string id, mount, file;
    AppError::Kind kind;
    std::string message;
  };
  // The mount row shows that mount paths are compared exactly: "/workspace/" does not match
  // "/workspace", and the error lists the available mounts in the order of the record.
  for (const auto& c : std::vector<Case>{
           {"sb-unknown", "/workspace", "a.txt", AppError::Kind::SandboxNotFound, "Sandbox not found: sb-unknown"},
           {"sb-f11e5000", "/workspace/", "a.txt", AppError::Kind::MountNotFound,
            "Mount not found: /workspace/ (available mounts: [\"/workspace\", \"/ro\"])"},
           {"sb-f11e5000", "/workspace", "missing.txt", AppError::Kind::FileNotFound, "File not found: missing.txt"},
           {"sb-f11e5000", "/workspace", "folder", AppError::Kind::FileUploadError,
            "File upload error: Failed to read file: Is a directory"},
           // A FIFO planted by the sandbox neither hangs nor streams forever.
           {"sb-f11e5000", "/workspace", "pipe", AppError::Kind::FileUploadError,
            "File upload error: Failed to read file: Invalid argument"},
       }) {
    auto got = download(c.file, c.mount, c.id);
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
    EXPECT_EQ(got.error().message(), c.message);
    // Only the failures of the sandbox or mount lookup read the same in both directions. Uploading
    // to `missing.txt` would simply create it, and `folder` and `pipe` fail with the text for
    // writing, which is checked after the loop.
    if (c.kind == AppError::Kind::FileNotFound || c.kind == AppError::Kind::FileUploadError) continue;
    auto up = upload(c.file, "x", c.mount, c.id);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(), c.message);
  }
  auto into_dir = upload("folder", "x");
  ASSERT_FALSE(into_dir);
  EXPECT_EQ(into_dir.error().message(), "File upload error: Failed to write file: Is a directory");
  auto into_pipe = upload("pipe", "x");
  ASSERT_FALSE(into_pipe);
  EXPECT_EQ(into_pipe.error().kind(), AppError::Kind::FileUploadError);
  // A regular file sits where the upload needs a directory, so creating the parents must fail.
  std::ofstream(mount_dir / "file") << "f";
  auto under_file = upload("file/x.txt", "x");
  ASSERT_FALSE(under_file);
  // Just the beginning is compared, because the rest is the reason for the failure.
  EXPECT_TRUE(under_file.error().message().starts_with("File upload error: Failed to create directories: "));
}

TEST_F(FilesTest, MirrorsToObjectStorageWhenConfigured) {
  {
    // The capture is confined to this block, so its check covers the upload made without storage
    // and nothing later.
    logging::LogCapture logs;
    ASSERT_TRUE(upload("plain.txt", "p"));
    EXPECT_FALSE(logs.contains("S3"));
  }
  auto storage = std::make_shared<RecordingStorage>(false);
  // The test keeps its own shared pointer, so it can read the recorded puts after the manager has
  // used the storage.
  state().s3_storage = storage;
  ASSERT_TRUE(upload("src/app.py", "print()"));
  ASSERT_EQ(storage->puts.size(), 1u);
  // The key is the sandbox id, the mount path without its leading slash, then the file path,
  // joined by slashes.
  EXPECT_EQ(storage->puts[0].first, "sb-f11e5000/workspace/src/app.py");
  EXPECT_EQ(storage->puts[0].second, "print()");

  auto failing = std::make_shared<RecordingStorage>(true);
  state().s3_storage = failing;
  logging::LogCapture logs;
  // The copy on the host decides the outcome: when the mirror fails, the upload still succeeds and
  // the failure only shows in the log.
  ASSERT_TRUE(upload("kept.txt", "k"));
  EXPECT_EQ(slurp(mount_dir / "kept.txt"), "k");
  EXPECT_TRUE(logs.contains(
      "Failed to sync file to S3 (file still saved locally): S3 error: Failed to upload file: connection refused"));
}

}  // namespace
}  // namespace kel_ctrl::test
