// Root file system export through the live handle.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "codec/writer.hpp"
#include "sandbox/manager_fixture.hpp"
#include "sandbox/snapshot_image.hpp"

namespace kel_ctrl::test {
namespace {

using namespace std::chrono_literals;

// A running handle whose export writes a fixed archive, optionally waiting to be let go first.
class ExportingHandle : public CountingHandle {
 public:
  // The hold flag is shared with the test because the handle itself is moved into the manager, and
  // the test still has to release a waiting export afterwards.
  ExportingHandle(std::shared_ptr<BackendCalls> calls, std::shared_ptr<std::atomic<bool>> hold)
      : CountingHandle(std::move(calls), true), hold_(std::move(hold)) {}
  driver::Task<void> export_rootfs_tar(driver::AsyncWriter& out, driver::RootfsExportOpts opts) override {
    // It is raised before the wait, so a test can tell that the export has begun and is being
    // held.
    exporting = true;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    // The wait polls through an asynchronous timer and so gives the io_context back every 5 ms. A
    // blocking wait would stop the lookups that have to run on the same context during an export.
    while (*hold_) {
      t.expires_after(5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    // The two texts differ so that a test can see from the output whether the gzip option reached
    // the handle.
    auto ec = co_await proc::write_all(out, opts.gzip ? "gz-archive" : "tar-archive");
    exporting = false;
    if (ec) co_return std::unexpected(AppError::internal_error(ec.message()));
    co_return Result<void>{};
  }
  std::atomic<bool> exporting{false};

 private:
  std::shared_ptr<std::atomic<bool>> hold_;
};

class ExportTest : public ManagerTest {
 protected:
  // It is false by default, so an export runs straight through unless a test sets it first.
  std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);

  // Stores a record and places the handle in the sandbox's slot. The returned pointer does not own
  // anything: the manager does, and the pointer is good only as long as the manager keeps the
  // handle.
  template <class H>
  H* live(const std::string& id, std::unique_ptr<H> handle) {
    auto* raw = handle.get();
    auto meta = models::SandboxMeta::create(id, "Exp", "exp", models::SandboxType::Shell, "alpine", {}, 3600,
                                            std::nullopt, driver::BackendType::Msb, std::nullopt, std::nullopt);
    run(manager->store_record(meta));
    // This is EXPECT and not ASSERT because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(run(manager->insert_handle_if_vacant(id, std::move(handle))));
    return raw;
  }

  // The sandbox's slot still holds this very handle.
  bool holds(const std::string& id, driver::VmHandle* handle) {
    // Comparing addresses tells the original handle from a rebuilt one that behaves the same. The
    // lease ends on return, so the check does not keep the slot leased.
    auto lease = run(manager->lease_shared(id));
    return lease && &lease->handle() == handle;
  }
};

TEST_F(ExportTest, StreamsFromTheLiveHandleAndKeepsIt) {
  auto* h = live("sb-e0000001", std::make_unique<ExportingHandle>(calls, hold));
  proc::StringWriter out;
  auto done = run(manager->export_rootfs_tar("sb-e0000001", driver::RootfsExportOpts{.gzip = true}, out));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(out.text, "gz-archive");
  EXPECT_TRUE(holds("sb-e0000001", h));
  EXPECT_EQ(calls->released, 0);
}

// The plain CountingHandle refuses the export. The refusal must not cost the sandbox its instance:
// the slot, the Running status and the release count all stay as they were.
TEST_F(ExportTest, RefusingBackEndKeepsItsHandle) {
  auto* h = live("sb-e0000002", std::make_unique<CountingHandle>(calls, true));
  proc::StringWriter out;
  auto refused = run(manager->export_rootfs_tar("sb-e0000002", {}, out));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::InvalidRequest);
  EXPECT_EQ(refused.error().message(), "Invalid request: Rootfs export is not supported for this backend");
  EXPECT_TRUE(out.text.empty());
  EXPECT_TRUE(holds("sb-e0000002", h));
  auto info = run(manager->get_sandbox("sb-e0000002"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, models::SandboxStatus::Running);
  EXPECT_EQ(calls->released, 0);
}

TEST_F(ExportTest, SandboxStaysLiveWhileExporting) {
  *hold = true;
  auto* h = live("sb-e0000003", std::make_unique<ExportingHandle>(calls, hold));
  proc::StringWriter out;
  // The outer optional tells whether the export has finished, the inner Result whether it
  // succeeded.
  std::optional<Result<void>> result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await manager->export_rootfs_tar("sb-e0000003", {}, out);
      },
      boost::asio::detached);
  // Without this wait the checks below could run before the export starts and would prove nothing
  // about an overlap.
  ASSERT_TRUE(run_until(io, [&] { return h->exporting.load(); }));

  // Meanwhile lookups see the running sandbox and nothing builds a second instance.
  auto info = run(manager->get_sandbox("sb-e0000003"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->status, models::SandboxStatus::Running);
  auto exec = run(manager->execute("sb-e0000003", "echo hi"));
  EXPECT_TRUE(exec) << exec.error().message();
  // A zero here means that neither the lookup nor the command made the back end create another
  // instance while the handle was busy.
  EXPECT_EQ(calls->creates, 0);

  *hold = false;
  // The export notices the cleared flag at its next 5 ms poll, so the context has to be driven
  // until the result arrives.
  ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
  ASSERT_TRUE(*result);
  EXPECT_EQ(out.text, "tar-archive");
  EXPECT_TRUE(holds("sb-e0000003", h));
}

TEST_F(ExportTest, UnknownSandboxWritesNothing) {
  proc::StringWriter out;
  EXPECT_FALSE(run(manager->export_rootfs_tar("sb-nobody00", {}, out)));
  EXPECT_TRUE(out.text.empty());
}

TEST(SnapshotImageResult, WritesItsFourKeysInOrder) {
  sandbox::SnapshotImageResult r{"img", "/data/img.ext4", 5, driver::BackendType::SandboxExec};
  // The comparison is on the exact text, so a reordered, renamed or added key fails it, as does
  // another spelling of the back end.
  EXPECT_EQ(codec::to_json_text(r),
            R"({"name":"img","path":"/data/img.ext4","size_bytes":5,"backend_type":"sandboxexec"})");
}

}  // namespace
}  // namespace kel_ctrl::test
