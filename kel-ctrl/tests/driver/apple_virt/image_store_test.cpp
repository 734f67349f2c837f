// Apple VM images: download from a loopback store, validation, resolution, and the helpers
// they rest on.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "driver/apple_virt/guest_mac_disk.hpp"
#include "driver/apple_virt/image_download.hpp"
#include "driver/apple_virt/image_store.hpp"
#include "support/file_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace av = driver::apple_virt;

// Creates the parent folders and replaces older content. The stream is a temporary, so the file is
// closed before the function returns and a command run next sees all the bytes.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A failed ASSERT here returns from this helper alone; the caller goes on with the failure
// recorded.
void must_run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Quotes a path for the shell; the path itself must hold no single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Gives 64 lower-case hex digits, two for each of the 32 digest bytes.
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// A 64 MiB ext4 image made by mke2fs from a folder, holding `marker` (if any) as a file.
void make_rootfs(const fs::path& img, std::string_view marker = {}, std::uint64_t bytes = 64ull << 20) {
  TempDir content;
  write_file(content.path() / "etc" / "hostname", "guest\n");
  // The marker goes inside the file system and not beside the image, so validation has to find it
  // in the image's own bytes.
  if (!marker.empty()) write_file(content.path() / "etc" / "marker.conf", marker);
  fs::create_directories(img.parent_path());
  // truncate sets the size first, and mke2fs, given none, fills the file it finds. -F lets it work
  // on a regular file without asking. The default of 67108864 bytes is also the smallest size
  // validation accepts.
  must_run(fmt::format("truncate -s {} {} && mke2fs -q -F -t ext4 -d {} {} >/dev/null 2>&1", bytes, quoted(img),
                 quoted(content.path()), quoted(img)));
}

boost::asio::io_context& io() {
  // Made on first use and kept for the whole process, so operations of different tests run on the
  // same context.
  static boost::asio::io_context ctx;
  return ctx;
}

template <class T>
T run_on_io(boost::asio::awaitable<T> op) {
  return run_awaitable(io(), std::move(op));
}

// The image store on loopback and a data directory, shared by the tests of this file; one good
// rootfs is made once and copied into archives.
class ImageStore : public ::testing::Test {
 public:
  // Runs once, before any fixture object exists. That order matters: `base_env_` reads the
  // server's address from `shared_` while the fixture is being constructed.
  static void SetUpTestSuite() {
    shared_ = new Shared;
    make_rootfs(shared_->work.path() / "good" / "rootfs.img");
    write_file(shared_->work.path() / "good" / "vmlinuz", "KERNEL");
    shared_->server = FileServer::start(shared_->store.path());
    ASSERT_TRUE(shared_->server);
  }
  static void TearDownTestSuite() {
    // Deleted by hand so that the server stops and the folders go when the suite ends, not at
    // process exit.
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    // Has to come before the calls to store(), which dereference `shared_`. If it fails, the test
    // body does not run.
    ASSERT_TRUE(shared_ && shared_->server);
    // Starts each test with an empty store while the one server keeps running on the same path.
    fs::remove_all(store());
    fs::create_directories(store());
  }

  static fs::path store() { return shared_->store.path(); }
  // Has to match the place where the code under test looks below KEL_DATA_DIR, since resolve_image
  // is given a name and no folder.
  fs::path cache() const { return data_.path() / "images" / "apple_virt"; }
  fs::path name_base(std::string_view name) const { return store() / "images" / name; }

  // A gzip tar of the good image, at the archive root or under `folder/`.
  std::string archive(std::string_view folder = {}) {
    TempDir t;
    // The content is staged under `x` so that the archive, written beside it, does not end up
    // inside itself.
    const fs::path root = folder.empty() ? t.path() / "x" : t.path() / "x" / folder;
    fs::create_directories(root);
    fs::copy(shared_->work.path() / "good", root, fs::copy_options::recursive);
    const fs::path out = t.path() / "a.tar.gz";
    // With -C and "." the entries are relative to `x`: "./vmlinuz", or "./img/vmlinuz" when a
    // folder is given.
    std::system(fmt::format("tar -czf {} -C {} .", quoted(out), quoted(t.path() / "x")).c_str());
    return read_text(out);
  }
  // Writes the text as given, so a test can add a leading v, spaces or a line end that the reader
  // has to strip.
  void publish_version(std::string_view name, std::string_view text) {
    write_file(name_base(name) / "latest" / "macos-arm64" / "version.txt", text);
  }
  // Takes the version without its v, which the folder name adds: "3" gives
  // v3/apple-virt-3-macos-arm64.tar.gz. A missing checksum means the right one; a given one is
  // written as is, wrong or empty.
  void publish_versioned(std::string_view name, std::string_view version, const std::string& bytes,
                         std::optional<std::string> checksum = std::nullopt) {
    const fs::path d = name_base(name) / fmt::format("v{}", version);
    write_file(d / fmt::format("apple-virt-{}-macos-arm64.tar.gz", version), bytes);
    write_file(d / "sha256.txt", checksum.value_or(sha256_hex(bytes) + "\n"));
  }
  void publish_latest(std::string_view name, const std::string& bytes, std::optional<std::string> checksum = std::nullopt) {
    const fs::path d = name_base(name) / "latest" / "macos-arm64";
    write_file(d / "images.tar.gz", bytes);
    // No line end here, unlike the versioned checksum, so both forms get read.
    write_file(d / "sha256.txt", checksum.value_or(sha256_hex(bytes)));
  }
  // Nothing but installed images in the cache: every temporary folder went away.
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a cache folder that does not exist yields an empty list instead of an
    // exception.
    for (auto& e : fs::directory_iterator(cache(), ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order: the server stops before the folder it serves is
  // removed.
  struct Shared {
    TempDir work;
    TempDir store;
    std::unique_ptr<FileServer> server;
  };
  static inline Shared* shared_ = nullptr;

  // Must be declared before `data_env_`, which takes its path. On destruction the variable is
  // restored first and the folder removed after.
  TempDir data_;
  ScopedEnv data_env_{"KEL_DATA_DIR", data_.path().c_str()};
  // The extra slashes make each test of the fixture depend on their being trimmed; the expected
  // URLs below are built without them. The null check covers a suite whose set-up did not get as
  // far as `shared_`.
  ScopedEnv base_env_{"TOVU_APPLE_VIRT_IMAGE_BASE_URL", (shared_ ? shared_->server->url() + "//" : std::string())};
};

TEST_F(ImageStore, VersionedInstallPrintsTheStepsAndLeavesOnlyTheImage) {
  // The v and the line end must be stripped, as the archive is published under 1.4.0; otherwise
  // the path would ask for vv1.4.0.
  publish_version("alpine-3.21", "v1.4.0\n");
  publish_versioned("alpine-3.21", "1.4.0", archive());
  ::testing::internal::CaptureStdout();
  auto done = run_on_io(av::ensure_image("alpine-3.21", cache() / "alpine-3.21"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().message();
  // The whole output is compared, so one more progress or fallback line would fail the test.
  EXPECT_EQ(out, fmt::format("Downloading Apple Virtualization image 'alpine-3.21' (v1.4.0) for macos-arm64...\n"
                             "Apple Virtualization image 'alpine-3.21' ready at {}\n",
                             (cache() / "alpine-3.21").string()));
  EXPECT_EQ(read_text(cache() / "alpine-3.21" / "vmlinuz"), "KERNEL");
  EXPECT_TRUE(av::validate_apple_virt_image_dir(cache() / "alpine-3.21"));
  EXPECT_EQ(cache_entries(), std::vector<std::string>{"alpine-3.21"});
}

TEST_F(ImageStore, VersionedNotFoundFallsBackToLatest) {
  // Announces version 2 without publishing its archive, so the versioned request gets the 404 that
  // starts the fallback.
  publish_version("img", "2\n");
  // The files sit under `img/` here, so this run also covers an archive with a folder named after
  // the image.
  publish_latest("img", archive("img"));
  ::testing::internal::CaptureStdout();
  auto done = run_on_io(av::ensure_image("img", cache() / "img"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_NE(out.find("Versioned download failed: Failed to create sandbox: Failed to download Apple Virtualization "
                     "image from " +
                     shared_->server->url() + "/images/img/v2/apple-virt-2-macos-arm64.tar.gz: HTTP 404 Not Found\n"
                                              "Falling back to latest alias...\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(read_text(cache() / "img" / "vmlinuz"), "KERNEL");
}

// Failures that must leave an existing target as it was and no temporary folder behind.
TEST_F(ImageStore, FailuresLeaveTargetAndCacheUntouched) {
  const std::string good = archive();
  struct Case {
    std::string what;
    // Fills the store for one row, after SetUp() has emptied it.
    std::function<void(ImageStore&)> publish;
    std::string message;  // a part of the error's text
  };
  const std::string url = shared_->server->url();
  // No row publishes a latest archive. With both missing, the error names the latest URL, the last
  // one tried. A checksum error, in contrast, is reported as itself and not as a 404 of the alias,
  // so a bad checksum does not start the fallback. The checksum file must hold the digest alone,
  // and " vvv " is empty once spaces and each leading v are gone.
  std::vector<Case> cases = {
      {"both archives missing", [](ImageStore& s) { s.publish_version("img", "3"); },
       "Failed to download Apple Virtualization image from " + url + "/images/img/latest/macos-arm64/images.tar.gz: HTTP 404 Not Found"},
      {"checksum mismatch",
       [&](ImageStore& s) { s.publish_version("img", "3"); s.publish_versioned("img", "3", good, std::string(64, 'a')); },
       "Apple Virtualization image checksum mismatch: expected " + std::string(64, 'a') + ", got " + sha256_hex(good)},
      {"digest and file name",
       [&](ImageStore& s) { s.publish_version("img", "3"); s.publish_versioned("img", "3", good, sha256_hex(good) + "  images.tar.gz"); },
       "Apple Virtualization image checksum mismatch"},
      {"empty checksum refused",
       [&](ImageStore& s) { s.publish_version("img", "3"); s.publish_versioned("img", "3", good, " \n"); },
       "Apple Virtualization image checksum missing at " + url + "/images/img/v3/sha256.txt"},
      {"image folder named otherwise",
       [&](ImageStore& s) { s.publish_version("img", "3"); s.publish_versioned("img", "3", archive("other")); },
       "Downloaded archive for Apple Virtualization image `img` must contain image files at the archive root or in a `img/` directory"},
      {"empty version", [](ImageStore& s) { s.publish_version("img", " vvv \n"); },
       "Apple Virtualization image manifest did not contain a version"},
      {"no version file", [](ImageStore&) {},
       "Failed to fetch Apple Virtualization image metadata from " + url + "/images/img/latest/macos-arm64/version.txt: HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    // Called by hand to clear the last row's files from the store. The cache is not cleared, so a
    // folder left by one row would still show up in the next.
    SetUp();
    // Stands for an image installed earlier, which a failed download must not replace or remove.
    write_file(cache() / "img" / "sentinel", "old");
    c.publish(*this);
    ::testing::internal::CaptureStdout();
    auto done = run_on_io(av::ensure_image("img", cache() / "img"));
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().kind(), AppError::Kind::SandboxCreationFailed) << c.what;
    EXPECT_NE(done.error().text().find(c.message), std::string::npos) << c.what << ": " << done.error().text();
    EXPECT_EQ(read_text(cache() / "img" / "sentinel"), "old") << c.what;
    EXPECT_EQ(cache_entries(), std::vector<std::string>{"img"}) << c.what;
  }
}

TEST_F(ImageStore, UpperCaseChecksumPasses) {
  const std::string good = archive();
  std::string upper = sha256_hex(good);
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  publish_version("img", "5");
  // Adds spaces and a line end around the digest too, so both trimming and case are covered.
  publish_versioned("img", "5", good, "  " + upper + "\n");
  ::testing::internal::CaptureStdout();
  auto done = run_on_io(av::ensure_image("img", cache() / "img"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(done) << done.error().message();
}

TEST(ImageUrls, TemplatesAndTrailingSlashes) {
  auto urls = av::per_name_image_urls("https://s", "alpine-3.21", "1.4.0");
  EXPECT_EQ(urls.version_url, "https://s/images/alpine-3.21/latest/macos-arm64/version.txt");
  EXPECT_EQ(urls.versioned_archive_url, "https://s/images/alpine-3.21/v1.4.0/apple-virt-1.4.0-macos-arm64.tar.gz");
  EXPECT_EQ(urls.versioned_checksum_url, "https://s/images/alpine-3.21/v1.4.0/sha256.txt");
  EXPECT_EQ(urls.latest_archive_url, "https://s/images/alpine-3.21/latest/macos-arm64/images.tar.gz");
  EXPECT_EQ(urls.latest_checksum_url, "https://s/images/alpine-3.21/latest/macos-arm64/sha256.txt");
  // Without a version there is no versioned archive to try, and the field stays empty.
  EXPECT_FALSE(av::per_name_image_urls("https://s", "x", std::nullopt).versioned_archive_url);
  // All trailing slashes go, not just one.
  for (const char* base : {"https://s", "https://s/", "https://s///"}) {
    ScopedEnv env("TOVU_APPLE_VIRT_IMAGE_BASE_URL", base);
    EXPECT_EQ(av::image_base_url(), "https://s") << base;
  }
}

TEST(ImageProgress, LongAndShortForms) {
  // 12 of 48 MiB is 25%, and 12 MiB in 2 seconds is 6 MiB/s, so the remaining 36 MiB take 6
  // seconds.
  EXPECT_EQ(av::download_progress_line(12u << 20, 48u << 20, std::chrono::seconds(2)),
            "  downloading: 12.0 MiB / 48.0 MiB ( 25.0%, 6.0 MiB/s, ETA 6s)");
  // Without a total size there is neither a percentage nor a remaining time to work out.
  EXPECT_EQ(av::download_progress_line(3u << 20, std::nullopt, std::chrono::seconds(1)), "  downloading: 3.0 MiB (3.0 MiB/s)");
}

TEST(FindImageDir, SparseArtifactsMovedUpAndResourceForksRemoved) {
  TempDir t;
  write_file(t.path() / "img" / "vmlinuz", "K");
  write_file(t.path() / "img" / "rootfs.img", "stale");
  // Some extractions leave a sparse file in such a folder beside its intended place. The copy in
  // it must win over the "stale" file already there.
  write_file(t.path() / "img" / "GNUSparseFile.1234" / "rootfs.img", "sparse-restored");
  // macOS tar stores resource forks as files with the prefix "._"; they are no part of the image.
  write_file(t.path() / "img" / "._vmlinuz", "fork");
  auto dir = av::find_image_dir_in_extract(t.path(), "img");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, t.path() / "img");
  EXPECT_EQ(read_text(*dir / "rootfs.img"), "sparse-restored");
  EXPECT_FALSE(fs::exists(*dir / "GNUSparseFile.1234"));
  EXPECT_FALSE(fs::exists(*dir / "._vmlinuz"));
  EXPECT_EQ(read_text(*dir / "vmlinuz"), "K");
}

TEST(FindImageDir, LinkedKernelDoesNotCount) {
  TempDir t;
  write_file(t.path() / "elsewhere" / "vmlinuz", "K");
  // Here the folder is the link and the kernel inside it is a real file; that must not count
  // either.
  fs::create_directory_symlink(t.path() / "elsewhere", t.path() / "img");
  EXPECT_FALSE(av::find_image_dir_in_extract(t.path(), "img"));
  // Removes the link itself and not the folder it points to, so the kernel is still there for the
  // second case.
  fs::remove(t.path() / "img");
  fs::create_symlink(t.path() / "elsewhere" / "vmlinuz", t.path() / "vmlinuz");
  EXPECT_FALSE(av::find_image_dir_in_extract(t.path(), "img"));
}

TEST(ValidateImage, SizeMagicAndMarkerRules) {
  // The tail shared by the Ubuntu messages; it begins with a space because it follows straight
  // after a full stop.
  const std::string hint =
      " Rebuild it with install/build-apple-virt-ubuntu-images.sh, or delete the cached image directory to force a "
      "re-download from S3, before use";
  struct Case {
    std::string marker;
    std::string message;  // empty: valid
  };
  // Some rows differ only by one line, to pin the combination: the autologin marker is refused
  // alone, passes with the hvc0 service named beside it, and is refused again once the login
  // bootstrap is added. The eth0 rule needs the whole block, so the same settings without the
  // [Match] header pass.
  const std::vector<Case> cases = {
      {"", ""},
      {"::sysinit:/sbin/openrc sysinit", "uses the old OpenRC inittab; rebuild it with install/build-apple-virt-image.sh before use"},
      {"::wait:/sbin/openrc default", "uses the old OpenRC inittab; rebuild it with install/build-apple-virt-image.sh before use"},
      {"--autologin root --keep-baud",
       "ships the old Ubuntu serial-getty@hvc0 autologin override without tovvm-hvc0-shell.service \xE2\x80\x94 the "
       "serial-console marker protocol times out against this image." + hint},
      {"--autologin root --keep-baud\ntovvm-hvc0-shell.service", ""},
      {"--autologin root --keep-baud\ntovvm-hvc0-shell.service\nExecStart=-/bin/login -f root",
       "ships the intermediate Ubuntu hvc0 login bootstrap." + hint},
      {"ExecStart=-/bin/bash --norc --noprofile -i", "ships the old Ubuntu hvc0 bash bootstrap." + hint},
      {"ExecStart=-/sbin/agetty --autologin root", "ships the intermediate Ubuntu hvc0 agetty bootstrap." + hint},
      {"ConditionPathExists=/dev/hvc0", "ships the skipped hvc0 shell service." + hint},
      {"ExecStart=-/usr/local/bin/tovvm-hvc0-shell", "ships the direct hvc0 shell service." + hint},
      {"[Match]\nName=eth0\n\n[Network]\nDHCP=yes\n", "still hardcodes DHCP to eth0." + hint},
      {"Name=eth0\n[Network]\nDHCP=yes\n", ""},
  };
  for (const auto& c : cases) {
    TempDir t;
    make_rootfs(t.path() / "rootfs.img", c.marker);
    auto valid = av::validate_apple_virt_image_dir(t.path());
    const std::string rootfs = (t.path() / "rootfs.img").string();
    if (c.message.empty()) {
      EXPECT_TRUE(valid) << c.marker << ": " << valid.error().message();
    } else {
      ASSERT_FALSE(valid) << c.marker;
      EXPECT_EQ(valid.error().text(), "Apple Virtualization rootfs at " + rootfs + " " + c.message);
    }
  }
  TempDir t;
  const fs::path rootfs = t.path() / "rootfs.img";
  auto message = [&] {
    auto v = av::validate_apple_virt_image_dir(t.path());
    return v ? std::string() : v.error().text();
  };
  // rfind with position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(message().rfind("Apple Virtualization rootfs missing at " + rootfs.string() + ": ", 0), 0u);
  // One byte less than 64 MiB, 64 * 1024 * 1024 - 1.
  must_run("truncate -s 67108863 " + quoted(rootfs));
  EXPECT_EQ(message(), "Apple Virtualization rootfs at " + rootfs.string() + " is too small (67108863 bytes)");
  // Exactly 64 MiB passes the size check, so the file, all zeros, now fails at the next one, the
  // file system's magic.
  must_run("truncate -s 67108864 " + quoted(rootfs));
  EXPECT_EQ(message(), "Apple Virtualization rootfs at " + rootfs.string() + " is not an ext filesystem");
  fs::remove(rootfs);
  make_rootfs(t.path() / "real.img");
  // The target is a good image, yet the link is refused: the check looks at the entry itself and
  // does not follow it.
  fs::create_symlink(t.path() / "real.img", rootfs);
  EXPECT_EQ(message(), "Apple Virtualization rootfs at " + rootfs.string() + " is not a regular file");
}

TEST_F(ImageStore, LookupNamesOrderAndDefaultFetch) {
  // All these spellings mean the default image and give the same list, in the order in which the
  // names are tried.
  for (const char* n : {"", "  ", "ALPINE", "alpine-3.21", "Alpine:3.21", " default ", "rerovozazuzi/python"}) {
    EXPECT_EQ(av::apple_virt_image_lookup_names(n),
              (std::vector<std::string>{"alpine-3.21", "alpine", "alpine:3.21", "default"}))
        << n;
  }
  // Any other name is only trimmed and has no aliases.
  EXPECT_EQ(av::apple_virt_image_lookup_names("  ubuntu "), std::vector<std::string>{"ubuntu"});

  // "alpine" is cached but stale: deleted; "alpine:3.21" lacks rootfs.img: left alone;
  // "alpine-3.21" is fetched.
  make_rootfs(cache() / "alpine" / "rootfs.img", "ConditionPathExists=/dev/hvc0");
  write_file(cache() / "alpine" / "vmlinuz", "OLD");
  write_file(cache() / "alpine:3.21" / "vmlinuz", "ONLY-KERNEL");
  publish_version("alpine-3.21", "7");
  publish_versioned("alpine-3.21", "7", archive());
  ::testing::internal::CaptureStdout();
  auto got = run_on_io(av::resolve_image("Default"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got) << got.error().message();
  // The result is a variant: a folder for a Linux image, a MacOsImage for a macOS one.
  ASSERT_TRUE(std::holds_alternative<fs::path>(*got));
  EXPECT_EQ(std::get<fs::path>(*got), cache() / "alpine-3.21");
  EXPECT_FALSE(fs::exists(cache() / "alpine"));
  EXPECT_EQ(read_text(cache() / "alpine:3.21" / "vmlinuz"), "ONLY-KERNEL");

  // A valid cached image is used without asking the store.
  fs::remove_all(store());
  auto again = run_on_io(av::resolve_image("alpine"));
  ASSERT_TRUE(again) << again.error().message();
  // The name asked for is "alpine", but the answer is the folder that holds a valid image under
  // another of its aliases.
  EXPECT_EQ(std::get<fs::path>(*again), cache() / "alpine-3.21");
  // The request's default image is the default image here too.
  auto request_default = run_on_io(av::resolve_image("rerovozazuzi/python"));
  ASSERT_TRUE(request_default) << request_default.error().message();
  EXPECT_EQ(std::get<fs::path>(*request_default), cache() / "alpine-3.21");

  // Neither cached nor in the store: the answer names the command that installs the images.
  auto missing = run_on_io(av::resolve_image("ubuntu"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(fmt::format("no Apple Virtualization image 'ubuntu' in {}: "
                                                       "scripts/install-guest-images.sh builds the guest images",
                                                       cache().string())),
            std::string::npos)
      << missing.error().message();
}

TEST_F(ImageStore, NamesOutsideTheCacheAreRefused) {
  // Both files are present and the rootfs is not ext, so a lookup that followed one of these names
  // would find a stale image, the kind resolve_image deletes from the cache.
  TempDir outside;
  write_file(outside.path() / "sentinel" / "vmlinuz", "K");
  write_file(outside.path() / "sentinel" / "rootfs.img", "not ext");
  fs::create_directories(cache());
  // The absolute path needs its own case: joining it to the cache folder with `/` drops the left
  // side, so the result would be the outside folder itself.
  for (std::string name : {std::string("../x"), outside.path().string() + "/sentinel", std::string(".."), std::string("a/b")}) {
    auto got = run_on_io(av::resolve_image(name));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "Failed to create sandbox: Invalid Apple Virtualization image name '" + name + "'");
  }
  EXPECT_EQ(read_text(outside.path() / "sentinel" / "rootfs.img"), "not ext");
}

TEST_F(ImageStore, MacOsImagesByMeta) {
  // Holds a field named "extra", which the reader must ignore instead of refusing.
  const std::string meta =
      R"({"kind":"macos","schema_version":1,"image_name":"macos-15","os_version":"15.1","build":"24B83",)"
      R"("hardware_model_b64":"AAAA","min_cpus":4,"min_memory_bytes":8589934592,"disk_size_bytes":1,"created_at":"now","extra":1})";
  write_file(cache() / "macos-15" / "meta.json", meta);
  write_file(cache() / "macos-15" / "disk.img", "D");
  // Once the metadata says macOS, a missing file is an error and not the empty answer that stands
  // for some other kind of image.
  auto missing_aux = av::try_resolve_macos_image(cache(), "macos-15");
  ASSERT_FALSE(missing_aux);
  EXPECT_EQ(missing_aux.error().text(), "macOS image " + (cache() / "macos-15").string() + " is missing aux.bin");
  write_file(cache() / "macos-15" / "aux.bin", "A");
  auto got = run_on_io(av::resolve_image("macos-15"));
  ASSERT_TRUE(got) << got.error().message();
  const auto& image = std::get<av::MacOsImage>(*got);
  // This is 2^33, which does not fit in 32 bits.
  EXPECT_EQ(image.meta.min_memory_bytes, 8589934592u);
  EXPECT_EQ(image.disk, cache() / "macos-15" / "disk.img");

  struct Case {
    std::string text;
    std::string error;  // "": not a macOS image
  };
  // The kind is compared with its case, so "macOS" is no macOS image, and neither is metadata
  // without a kind. With "macos" the other fields become binding. Text that is not JSON is an
  // error too, and the message names the file.
  const std::vector<Case> cases = {
      {R"({"kind":"macOS"})", ""},
      {R"({"other":1})", ""},
      {R"({"kind":"macos","schema_version":1})", "missing field `image_name`"},
      {R"({"kind":"macos","kind":"macos"})", "duplicate field `kind`"},
      {R"({"kind":"macos","schema_version":-1})", "invalid"},
      {"not json", "parse " + (cache() / "m" / "meta.json").string() + ": "},
  };
  for (const auto& c : cases) {
    write_file(cache() / "m" / "meta.json", c.text);
    auto r = av::try_resolve_macos_image(cache(), "m");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text;
      // The call succeeds and the optional inside it is empty, so both levels are checked.
      EXPECT_FALSE(*r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.text << ": " << r.error().text();
    }
  }
}

TEST(HostHelpers, MacosMajorVersionFromSwVers) {
  // Puts tools/bin first, so that its sw_vers is found ahead of any other. PATH must be set,
  // because getenv's result is appended without a null check.
  ScopedEnv path("PATH", std::string(TOVVM_SOURCE_DIR "/tools/bin:") + std::getenv("PATH"));
  struct Case {
    std::optional<std::string> version;
    std::optional<std::uint32_t> want;
  };
  // Only the part before the first dot counts, and a plus sign is accepted. 99999999999 is above
  // 4294967295, the largest 32-bit value, and gives no version instead of a wrapped one.
  for (const auto& c : std::vector<Case>{{std::nullopt, 26}, {"26.1", 26}, {"15", 15}, {"+14.2", 14}, {"abc", std::nullopt},
                                         {"", std::nullopt}, {"99999999999.1", std::nullopt}}) {
    ScopedEnv v("TOVU_SW_VERS_PRODUCT_VERSION", c.version);
    EXPECT_EQ(av::macos_major_version(), c.want) << c.version.value_or("(unset)");
  }
  // Now no sw_vers can be found at all, which gives an empty answer like unreadable output does.
  ScopedEnv none("PATH", "/nonexistent");
  EXPECT_EQ(av::macos_major_version(), std::nullopt);
}

TEST(HostHelpers, ExpandTilde) {
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(av::expand_tilde("~"), "/home/u");
  EXPECT_EQ(av::expand_tilde("~/a/b"), "/home/u/a/b");
  // Only a lone "~" or a leading "~/" is expanded; another user's home is left as written.
  EXPECT_EQ(av::expand_tilde("~other/a"), "~other/a");
  EXPECT_EQ(av::expand_tilde("/x/~"), "/x/~");
  // Without HOME the path comes back unchanged. The two guards on the same variable end in reverse
  // order, so the value from before the test is the one restored last.
  ScopedEnv unset("HOME", nullptr);
  EXPECT_EQ(av::expand_tilde("~/a"), "~/a");
}

}  // namespace
}  // namespace kel_ctrl::test
