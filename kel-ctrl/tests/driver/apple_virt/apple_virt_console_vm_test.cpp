// The console guest (a shell on hvc0, no network driver, no sshd) through the Apple VM back end:
// start succeeds on the serial console alone and commands run there. Without that shell the
// guest has no control plane at all, and the manager's create gives the sandbox up.
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/apple_virt.hpp"
#include "driver/apple_virt/guest_images.hpp"
#include "driver/apple_virt/guest_mac_disk.hpp"
#include "logging.hpp"
#include "proc/writer.hpp"
#include "sandbox/make_manager.hpp"
#include "support/child_processes.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace av = driver::apple_virt;
using namespace std::chrono_literals;

TEST(AppleVirtConsoleGuest, StartsAndRunsCommandsOverTheSerialConsole) {
  if (!fs::exists("/usr/bin/qemu-system-x86_64")) SKIP_MISSING() << "qemu-system-x86_64 is missing";
  auto images = guest_images();
  ASSERT_TRUE(images) << "tools/build-guest-images failed";
  GuestDataDir data;
  data.add_image(*images, "console", "console");
  // Short console waits: the default 10 s wake-up wait would dominate the run. A TCG guest
  // beside a loaded machine's other tests can be slow to open its console: that wait stays long.
  av::AppleVirtTimings t;
  t.console_wake = 60s;
  t.smoke_timeout = 30s;  // likewise its first answer: it ends as soon as the guest replies
  t.prime_first_wait = 1s;
  t.prime_setup_wait = 500ms;
  t.discovery_give_up = 0s;
  t.provision_pause = 100ms;
  av::AppleVirtBackend::set_timings_for_tests(t);

  boost::asio::io_context io;
  av::AppleVirtBackend backend;
  driver::CreateParams p;
  p.id = "sb-console";
  p.image = "console";
  p.cpus = 1;
  p.memory = 512ull << 20;
  auto created = run_awaitable(io, backend.create_sandbox(p));
  ASSERT_TRUE(created) << created.error().message();
  auto& h = dynamic_cast<av::AppleVirtHandle&>(**created);
  logging::LogCapture logs;
  auto started = run_awaitable(io, h.start());
  ASSERT_TRUE(started) << started.error().message() << "\n" << logs.text();
  EXPECT_FALSE(h.guest_ip());
  EXPECT_TRUE(h.running());
  EXPECT_FALSE(fs::exists(data.path() / "sandboxes" / "sb-console" / "owner.json"));

  auto r = run_awaitable(io, h.execute("echo out; echo err >&2; (exit 3)"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stderr, "");
  EXPECT_NE(r->output.find("out"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("err"), std::string::npos) << r->output;
  EXPECT_EQ(r->exit_code, 3);

  proc::StringWriter out;
  auto ex = run_awaitable(io, h.export_rootfs_tar(out, driver::RootfsExportOpts{}));
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().message(), "Failed to execute command: guest IP not yet available; rootfs export requires SSH");

  EXPECT_TRUE(run_awaitable(io, h.destroy()));
  EXPECT_FALSE(h.running());
  av::AppleVirtBackend::set_timings_for_tests(std::nullopt);
}

TEST(AppleVirtConsoleGuest, ImageWithoutTheBootstrapFailsCreateAndLeavesNoVm) {
  if (!fs::exists("/usr/bin/qemu-system-x86_64")) SKIP_MISSING() << "qemu-system-x86_64 is missing";
  auto images = guest_images();
  ASSERT_TRUE(images) << "tools/build-guest-images failed";
  GuestDataDir data;
  ScopedEnv net("TOVU_APPLE_VIRT_NETWORK", nullptr);
  ScopedEnv usage("USAGE_NATS_URL", "");
  ScopedEnv nats("NATS_URL", nullptr);
  ScopedEnv s3("S3_ENABLED", nullptr);
  // The console image with nothing on hvc0: init runs its set-up and no shell.
  const fs::path bare = data.add_image(*images, "console", "bare");
  std::ofstream(data.path() / "inittab") << "::sysinit:/bin/busybox mount -t proc proc /proc\n";
  ASSERT_EQ(std::system(fmt::format("debugfs -w -R 'rm /etc/inittab' '{0}' >/dev/null 2>&1 && "
                                    "debugfs -w -R 'write {1} /etc/inittab' '{0}' >/dev/null 2>&1",
                                    (bare / "rootfs.img").string(), (data.path() / "inittab").string())
                            .c_str()),
            0);
  av::AppleVirtTimings t;
  t.prime_first_wait = 1s;
  t.prime_wake_wait = 500ms;
  t.prime_login_wait = 500ms;
  t.prime_setup_wait = 500ms;
  t.provision_timeout = 2s;
  t.provision_pause = 100ms;
  t.smoke_timeout = 1s;
  t.discovery_give_up = 0s;
  av::AppleVirtBackend::set_timings_for_tests(t);

  boost::asio::io_context io;
  auto manager = make_manager(io, false);
  ASSERT_TRUE(manager) << manager.error().joined();
  sandbox::CreateArgs args;
  args.id = "sb-bare";
  args.name = "bare";
  args.image = "bare";
  args.cpus = 1;
  args.memory = 256ull << 20;
  args.backend_type = driver::BackendType::AppleVirt;
  auto made = run_awaitable(io, manager->create_with_id(args));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with(fmt::format(
      "Failed to create sandbox: apple_virt: sb-bare booted but never came up on the network: no DHCP lease for "
      "guest MAC {}, and the hvc0 serial console produced no output",
      av::deterministic_apple_virt_guest_mac("sb-bare"))))
      << made.error().message();
  // Destroyed: its engine is gone and no sandbox of that id is known.
  EXPECT_TRUE(children_named("qemu-system").empty());
  EXPECT_FALSE(fs::exists(data.path() / "sandboxes" / "sb-bare" / "owner.json"));
  auto looked = run_awaitable(io, manager->get_sandbox("sb-bare"));
  ASSERT_FALSE(looked);
  EXPECT_TRUE(looked.error().kind() == AppError::Kind::SandboxNotFound ||
              looked.error().kind() == AppError::Kind::SandboxNotFoundInFilesystem)
      << looked.error().message();
  av::AppleVirtBackend::set_timings_for_tests(std::nullopt);
}

}  // namespace
}  // namespace kel_ctrl::test
