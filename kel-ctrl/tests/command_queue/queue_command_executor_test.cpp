// The sandbox manager as the command queue's executor: image downloads into the cache, archive
// sources, and the tracker and usage updates that must be done when the call returns.
#include "sandbox/command_executor.hpp"
#include "sandbox/cloud_image.hpp"

#include <fstream>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "logging.hpp"
#include "sandbox/make_manager.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "support/tar_archive.hpp"

namespace kel_ctrl::sandbox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// An object store that serves downloads by writing a small file, after an optional pause.
class FakeStore final : public ObjectStorage {
 public:
  // Filled before the pause and the failure check, so failed attempts are counted too.
  std::vector<std::string> files;     // "<key> -> <path>"
  std::vector<std::string> archives;  // "<key> -> <dest>"
  // Applies to each file download until reset; archive calls ignore it.
  std::optional<AppError> failure;
  std::chrono::milliseconds pause{0};

  const std::string& bucket() const override { return bucket_; }

  asio::awaitable<Result<void>> download_to_file(std::string key, fs::path path) override {
    files.push_back(key + " -> " + path.string());
    if (pause.count() > 0) {
      // Waits on a timer without blocking the thread, so other coroutines on the same io_context
      // can run and reach the download lock meanwhile.
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Checked before the write, so a failed download leaves no file that could later pass for a
    // cached one.
    if (failure) co_return std::unexpected(*failure);
    // An ofstream creates no folders, so the file appears only if the caller has made the parent
    // first. The temporary stream closes at the end of the statement, before success is returned.
    std::ofstream(path) << "image";
    co_return ok();
  }
  asio::awaitable<Result<void>> download_and_extract_archive(std::string key, fs::path dest) override {
    // Only the request is noted and nothing is unpacked, so tests of this route check the call,
    // not files in `dest`.
    archives.push_back(key + " -> " + dest.string());
    co_return ok();
  }

 private:
  std::string bucket_ = "bucket";
};

class StoreServices final : public StorageServices {
 public:
  explicit StoreServices(std::shared_ptr<FakeStore> store) : store_(std::move(store)) {}
  // Hands out the same store whatever the argument, so the fixture's `store` sees each request the
  // manager makes.
  asio::awaitable<std::shared_ptr<ObjectStorage>> open(std::string) override { co_return store_; }

 private:
  std::shared_ptr<FakeStore> store_;
};

// Member order matters. The folders come before the environment entries that use their paths, and
// `io` and `store` come before the manager and executor, which are destroyed first.
class ManagerExecutorTest : public ::testing::Test {
 protected:
  test::TempDir data;
  test::TempDir archives;
  test::ScopedEnv data_env{"KEL_DATA_DIR", data.path().c_str()};
  test::ScopedEnv archives_env{"CLOUD_LOCAL_STORAGE_PATH", archives.path().c_str()};
  test::ScopedEnv usage{"USAGE_NATS_URL", ""};
  test::ScopedEnv bucket{"S3_BUCKET", "bucket"};
  asio::io_context io;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::optional<SandboxManager> manager;
  std::shared_ptr<command_queue::CommandExecutor> executor;

  // A manager without back ends, with object storage on or off.
  void open(bool s3) {
    // This object lives only until `open` returns, so the setting is there for make_manager to
    // read while it builds the manager.
    test::ScopedEnv enabled{"S3_ENABLED", s3 ? "1" : nullptr};
    ManagerOptions options;
    options.registry = driver::BackendRegistry::with_backends({});
    options.seams.storage = std::make_shared<StoreServices>(store);
    auto made = test::make_manager(io, false, std::move(options));
    ASSERT_TRUE(made) << made.error().joined();
    // The manager is moved to its final place before the executor is made from it. Building the
    // executor from the local `made` would tie it to an object that ends with this function.
    manager.emplace(std::move(*made));
    executor = make_command_executor(*manager, std::make_shared<asio::thread_pool>(1));
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // Returns only when `op` has finished, so calls made through it never overlap. Tests of
    // concurrent downloads use co_spawn instead.
    return test::run_awaitable(io, std::move(op));
  }

  void put_archive(const std::string& key) {
    // A key may contain folders: "team/app.tar.gz" needs "team" to exist before the stream can
    // create the file.
    fs::create_directories((archives.path() / key).parent_path());
    std::ofstream(archives.path() / key, std::ios::binary) << test::make_tar({{.name = "f.txt", .data = "local"}});
  }
};

TEST_F(ManagerExecutorTest, WithoutObjectStorage) {
  open(false);
  const AppError off = AppError::s3_config_error("S3 storage is not configured; cannot download cloud image");
  auto image = run(executor->download_s3_image("pub/img", "img"));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), off);
  auto libvirt = run(executor->download_s3_libvirt_image("pub/img", "img", "qcow2"));
  ASSERT_FALSE(libvirt);
  EXPECT_EQ(libvirt.error(), off);
  // The refusal comes before any folder is made for the image.
  EXPECT_FALSE(fs::exists(data.path() / "images"));

  // Archives come from the local store only; its failure is the answer.
  put_archive("here.tar.gz");
  ASSERT_TRUE(run(executor->extract_cloud_archive("here.tar.gz", data.path() / "a")));
  EXPECT_TRUE(fs::is_regular_file(data.path() / "a" / "f.txt"));
  auto missing = run(executor->extract_cloud_archive("gone.tar.gz", data.path() / "b"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::S3Error);
  EXPECT_TRUE(missing.error().text().starts_with("Failed to read local cloud archive ")) << missing.error().text();
  // A key that climbs out of the store is an invalid request, unlike the missing file above, which
  // is a storage error.
  auto refused = run(executor->extract_cloud_archive("../up.tar.gz", data.path() / "c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::invalid_request("Invalid archive storage key: ../up.tar.gz"));
}

TEST_F(ManagerExecutorTest, ImagesAreDownloadedOnceIntoTheCache) {
  open(true);
  logging::LogCapture logs;
  // The image name, not the storage key, decides the cached path: "node" gives
  // images/firecracker/node.ext4 although the key is "pub/node". Libvirt images sit directly in
  // images, with the format as their extension.
  const fs::path firecracker = data.path() / "images" / "firecracker" / "node.ext4";
  auto first = run(executor->download_s3_image("pub/node", "node"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, firecracker.string());
  EXPECT_TRUE(fs::is_regular_file(firecracker));
  auto again = run(executor->download_s3_image("pub/node", "node"));
  ASSERT_TRUE(again);
  // One entry after two calls shows that the second was answered from the file on disk.
  EXPECT_EQ(store->files, (std::vector<std::string>{"pub/node -> " + firecracker.string()}));
  EXPECT_EQ(logs.count(spdlog::level::info, "Firecracker image already cached at \"" + firecracker.string() + "\""), 1u);

  auto libvirt = run(executor->download_s3_libvirt_image("pub/ubu", "ubuntu", "raw"));
  ASSERT_TRUE(libvirt);
  EXPECT_EQ(*libvirt, (data.path() / "images" / "ubuntu.raw").string());

  // A failed download answers its error and leaves the lock free for the next try.
  store->failure = AppError::s3_error("no such key");
  auto failed = run(executor->download_s3_image("pub/nope", "nope"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *store->failure);
  store->failure.reset();
  // Uses the same name as the failed call, so it needs the same lock and must not find a leftover
  // file.
  EXPECT_TRUE(run(executor->download_s3_image("pub/nope", "nope")));

  // Names that would put the file elsewhere are refused before anything is fetched.
  store->files.clear();
  // The explicit length keeps the NUL byte and the "b" after it; without it the string would end
  // at "a" and be an ordinary valid name.
  const std::string nul("a\0b", 3);
  for (const std::string& name : {std::string("../x"), std::string(".."), std::string("a/b"), std::string("/abs"), nul}) {
    auto got = run(executor->download_s3_image("k", name));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().kind(), AppError::Kind::InvalidRequest) << name;
    auto lv = run(executor->download_s3_libvirt_image("k", name, "qcow2"));
    ASSERT_FALSE(lv) << name;
    EXPECT_EQ(lv.error().kind(), AppError::Kind::InvalidRequest) << name;
  }
  // The format becomes part of the file name, so it has to pass the same kind of check.
  auto format = run(executor->download_s3_libvirt_image("k", "img", "../../etc/x"));
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error().kind(), AppError::Kind::InvalidRequest);
  // Parts that are harmless alone but compose "." or ".." (the images folder or its parent).
  for (auto [image, fmt] : {std::pair{"", ""}, std::pair{".", ""}}) {
    // Image and format are joined with a dot: two empty parts give ".", and "." with an empty
    // format gives "..". Checking each part alone would miss this, so the joined name has to be
    // checked.
    auto composed = run(executor->download_s3_libvirt_image("k", image, fmt));
    ASSERT_FALSE(composed) << image << "." << fmt;
    EXPECT_EQ(composed.error().kind(), AppError::Kind::InvalidRequest);
  }
  EXPECT_TRUE(store->files.empty());
}

TEST_F(ManagerExecutorTest, CloudPullAndDownloadsOfOneFileShareItsLock) {
  open(true);
  // A cloud catalogue image in ext4 names the same file as the Firecracker S3 image.
  std::ofstream(data.path() / "public_images_cache.json")
      << R"([{"id":"img-9","name":"node","format":"ext4","backend_type":"firecracker","size_bytes":5}])";
  logging::LogCapture logs;
  // Keeps the first download open long enough for the other callers to arrive while its lock is
  // held.
  store->pause = std::chrono::milliseconds(100);
  std::vector<Result<std::string>> results;
  auto call = [&](asio::awaitable<Result<std::string>> op) {
    // Results are collected in order of completion, not of starting. The handler refers to locals
    // of this test, which is why the test waits for all three.
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, Result<std::string> r) { results.push_back(std::move(r)); });
  };
  call(manager->download_s3_image("pub/node", "node"));
  call(manager->download_s3_image("pub/node", "node"));
  call(pull_cloud_image_if_tagged(*manager, "(cloud) node"));
  ASSERT_TRUE(test::run_until(io, [&] { return results.size() == 3; }));
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(store->files.size(), 1u);
  // Just one of the two S3 calls had to wait; the other did the download. The cloud pull reports
  // under its own message, counted below.
  EXPECT_EQ(logs.count(spdlog::level::info, "Firecracker image became cached while waiting at"), 1u);
  // No stored token is needed: the pull found the file once it held the lock.
  EXPECT_EQ(logs.count(spdlog::level::info, "Cloud image 'node' already cached at"), 1u);
  // An entry goes away with its last user, so the map does not grow with each image ever fetched.
  EXPECT_TRUE(manager->state().image_download_locks.empty());
}

TEST_F(ManagerExecutorTest, ConcurrentFetchesOfOneImageDownloadOnce) {
  open(true);
  logging::LogCapture logs;
  store->pause = std::chrono::milliseconds(100);
  // A plain int is enough, since both coroutines run on the one thread that drives `io`.
  int done = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto got = co_await executor->download_s3_libvirt_image("pub/deb", "debian", "qcow2");
          EXPECT_TRUE(got);
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(test::run_until(io, [&] { return done == 2; }));
  // Both callers succeeded, yet the store was asked once: the second checked for the file again
  // after getting the lock.
  EXPECT_EQ(store->files.size(), 1u);
  EXPECT_EQ(logs.count(spdlog::level::info, "Libvirt public image became cached while waiting at"), 1u);
  // The lock is dropped once nobody holds it.
  EXPECT_TRUE(manager->state().image_download_locks.empty());
}

TEST_F(ManagerExecutorTest, ArchivesPreferTheLocalStoreOverObjectStorage) {
  open(true);
  put_archive("team/app.tar.gz");
  ASSERT_TRUE(run(executor->extract_cloud_archive("team/app.tar.gz", data.path() / "local")));
  EXPECT_TRUE(fs::is_regular_file(data.path() / "local" / "f.txt"));
  // Object storage was not even asked, so a local archive wins outright.
  EXPECT_TRUE(store->archives.empty());

  // This key was never put in the local store, so the request moves on to object storage with key
  // and destination unchanged.
  ASSERT_TRUE(run(executor->extract_cloud_archive("team/remote.tar.gz", data.path() / "remote")));
  EXPECT_EQ(store->archives, (std::vector<std::string>{"team/remote.tar.gz -> " + (data.path() / "remote").string()}));
  EXPECT_FALSE(run(executor->extract_cloud_archive("/team/abs.tar.gz", data.path() / "abs")));
  // Still one entry: a refused key ends the call and does not fall through to object storage.
  EXPECT_EQ(store->archives.size(), 1u);
}

// What a caller reads right after the call already holds the change.
TEST_F(ManagerExecutorTest, TrackerAndUsageRecordAreUpdatedWhenTheCallReturns) {
  open(false);
  auto meta = models::SandboxMeta::create("sb-u1", "u", "u", models::SandboxType::Shell, "alpine", {}, 3600,
                                          std::nullopt, driver::BackendType::SandboxExec, std::nullopt, std::nullopt);
  // Stored first, so that record_sandbox_started has a record under "sb-u1" to update.
  run(manager->store_record(meta));
  std::optional<ProvisionState> phase;
  std::optional<models::SandboxMeta> record;
  // Each read follows its update directly in the same coroutine, so an update left to a background
  // task could be missed. The closure is a temporary, but it lives until the end of this
  // statement, and `run` does not return before the coroutine is done.
  run([&]() -> asio::awaitable<void> {
    co_await executor->set_provision_phase("sb-p1", "warming_up");
    phase = co_await manager->get_provision_state("sb-p1");
    command_queue::CommandContext caller{"acct", "user"};
    co_await executor->record_sandbox_started("sb-u1", std::move(caller), models::SizeClass::Mini);
    record = co_await manager->record("sb-u1");
  }());
  ASSERT_TRUE(phase);
  // The phase goes in as text and is read back as an enum value. No record was stored for "sb-p1",
  // so the tracker works without one.
  EXPECT_EQ(phase->phase.kind, RestartPhase::Kind::WarmingUp);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->account_id, "acct");
  EXPECT_EQ(record->user_id, "user");
  EXPECT_EQ(record->size_class, models::SizeClass::Mini);
}

}  // namespace
}  // namespace kel_ctrl::sandbox
