// The handle of a VM another process owns, where no guest is needed: who may be signalled, and
// what a record without an address says.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "sandbox/reattach_handle.hpp"
#include "support/child_processes.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

using driver::apple_virt::OwnerKind;
using driver::apple_virt::OwnerRecord;
using sandbox::ReattachHandle;

// Runs ReattachHandle against hand-made owner records, driving its coroutines to their end on a
// local io_context. A sleeping child stands in for the owner pid, so a wrongly sent signal would
// show as its death, and a pid that no process holds stands for a vanished owner. The last test
// uses the test process itself as a live owner with no guest address, to check what commands and
// checkpoints answer.
TEST(ReattachHandle, SignalsOnlyTheRecordedOwner) {
  TempDir data;
  ScopedEnv d("KEL_DATA_DIR", data.path().c_str());
  boost::asio::io_context io;
  Sleeper sleeper;
  struct Case {
    OwnerKind kind;
    std::uint64_t started_at;
    std::string_view message_start;
  };
  // Embedded owners are never signalled; a pid whose process is younger than the record, or
  // runs another program, is not the owner.
  for (const auto& c : std::vector<Case>{
           {OwnerKind::Embedded, driver::apple_virt::now_secs() + 100, "Invalid request: sandbox sb-r is owned in-process by pid "},
           {OwnerKind::Dedicated, driver::apple_virt::now_secs() - 1000, "Invalid request: sandbox sb-r: pid "},
           {OwnerKind::Dedicated, driver::apple_virt::now_secs() + 100, "Invalid request: sandbox sb-r: pid "}}) {
    // With now + 100 the child is older than the record, which leaves the owner kind or the
    // program as the reason to refuse; with now - 1000 the child is the younger one.
    OwnerRecord rec{.sandbox_id = "sb-r", .owner_pid = static_cast<std::uint32_t>(sleeper.pid), .guest_ip = "127.0.0.1",
                    .ssh_port = 22, .started_at = c.started_at, .owner_kind = c.kind};
    ReattachHandle h(rec, true);
    auto r = run_awaitable(io, h.stop());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
    auto d2 = run_awaitable(io, h.destroy());
    EXPECT_FALSE(d2);
    EXPECT_TRUE(sleeper.alive());
    EXPECT_TRUE(run_awaitable(io, h.start()));
    EXPECT_TRUE(run_awaitable(io, h.get_metrics()).running);
  }
  // A gone owner: stop succeeds, start does not.
  OwnerRecord gone{.sandbox_id = "sb-r", .owner_pid = 0x7ffffff0};
  ReattachHandle h(gone, true);
  EXPECT_TRUE(run_awaitable(io, h.stop()));
  auto s = run_awaitable(io, h.start());
  ASSERT_FALSE(s);
  // 0x7ffffff0 is 2147483632, far above the pids Linux or macOS hand out.
  EXPECT_EQ(s.error().message(), "Internal error: owner pid 2147483632 is gone; cannot start via reattach");
  // The record names no port, so 22 is the default.
  EXPECT_EQ(h.ssh_port(), std::optional<std::uint16_t>(22));
}

TEST(ReattachHandle, NoAddressAndNoLeaseNamesTheAction) {
  TempDir data;
  ScopedEnv d("KEL_DATA_DIR", data.path().c_str());
  boost::asio::io_context io;
  OwnerRecord rec{.sandbox_id = "sb-noip", .owner_pid = static_cast<std::uint32_t>(::getpid()),
                  .started_at = driver::apple_virt::now_secs(), .owner_kind = OwnerKind::Embedded};
  ReattachHandle h(rec, true);
  // The owner is alive, so the failure comes from the missing address: guest_ip is unset and no
  // lease matches the guest.
  auto r = run_awaitable(io, h.execute("true"));
  ASSERT_FALSE(r);
  const std::string m = r.error().message();
  EXPECT_TRUE(m.starts_with("Failed to execute command: apple_virt: cannot exec in sb-noip — the VM is running (owner pid "))
      << m;
  EXPECT_NE(m.find("DHCP lease sample: [no DHCP leases match this guest's MAC]"), std::string::npos) << m;
  EXPECT_FALSE(h.vm_addresses());
  auto cp = run_awaitable(io, h.checkpoint("x", false));
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().message(), "Invalid request: Checkpoint is not supported for detached apple_virt sandboxes");
}

}  // namespace
}  // namespace kel_ctrl::test
