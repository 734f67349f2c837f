// The console guest (a shell on hvc0, no network driver, no sshd) through the Apple VM back end:
// start succeeds on the serial console alone and commands run there.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "driver/apple_virt.hpp"
#include "driver/apple_virt/guest_images.hpp"
#include "logging.hpp"
#include "proc/writer.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace av = driver::apple_virt;
using namespace std::chrono_literals;

TEST(AppleVirtConsoleGuest, StartsAndRunsCommandsOverTheSerialConsole) {
  if (!fs::exists("/usr/bin/qemu-system-x86_64")) GTEST_SKIP() << "qemu-system-x86_64 is missing";
  auto images = guest_images();
  ASSERT_TRUE(images) << "tools/build-guest-images failed";
  TempDir data;
  ScopedEnv d("KEL_DATA_DIR", data.path().c_str());
  ScopedEnv home("HOME", data.path().c_str());
  fs::create_directories(data.path() / "images" / "apple_virt");
  fs::copy(*images / "console", data.path() / "images" / "apple_virt" / "console", fs::copy_options::recursive);
  // Short console waits: the default 10 s wake-up wait would dominate the run.
  av::AppleVirtTimings t;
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

}  // namespace
}  // namespace kel_ctrl::test
