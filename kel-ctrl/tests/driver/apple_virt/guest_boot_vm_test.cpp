// The console guest fixture, installed from a loopback image store, boots from our EFI boot disk
// under plain QEMU (TCG, OVMF) to a shell on hvc0.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/apple_virt/efi_boot_disk.hpp"
#include "driver/apple_virt/image_download.hpp"
#include "driver/apple_virt/guest_images.hpp"
#include "support/file_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"

// Boots a guest from a downloaded image and proves that its shell runs commands. The image comes
// from a local file server into a private data directory; the boot disk, firmware variables and
// root disk are then gathered in a sandbox folder that QEMU is started on. The guest's console is
// a Unix socket, over which the test waits for a prompt, sends one command and looks for its
// computed answer. The environment declared here is handed on to QEMU.
extern char** environ;

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace av = driver::apple_virt;
using namespace std::chrono_literals;

constexpr const char* kOvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
constexpr const char* kOvmfVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";

TEST(GuestBoot, ConsoleImageBootsToHvc0Shell) {
  for (const char* tool : {kOvmfCode, kOvmfVars, "/usr/bin/qemu-system-x86_64"}) {
    if (!fs::exists(tool)) SKIP_MISSING() << tool << " is missing";
  }
  auto images = guest_images();
  ASSERT_TRUE(images) << "tools/build-guest-images failed";

  TempDir data;
  ScopedEnv data_env("KEL_DATA_DIR", data.path().c_str());
  auto server = FileServer::start(*images / "store");
  ASSERT_TRUE(server);
  // Must be set before ensure_image runs, so that the download goes to the local server.
  ScopedEnv base("TOVU_APPLE_VIRT_IMAGE_BASE_URL", server->url());
  const fs::path image = data.path() / "images" / "apple_virt" / "console";
  boost::asio::io_context io;
  ::testing::internal::CaptureStdout();
  auto installed = run_awaitable(io, av::ensure_image("console", image));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(installed) << installed.error().message();

  const fs::path sb = data.path() / "sandboxes" / "sb-boot";
  fs::create_directories(sb);
  auto esp = av::build_efi_boot_disk(image / "vmlinuz", std::nullopt, sb / "efi_vars.fd");
  ASSERT_TRUE(esp) << esp.error().message();
  // The guest may write to its variable store and its root disk, so both are copied; the firmware
  // code is shared from its system path and attached read-only.
  fs::copy_file(kOvmfVars, sb / "efi_vars.fd");
  fs::copy_file(image / "rootfs.img", sb / "rootfs.img");
  const fs::path sock = sb / "console.sock";

  // The first serial port goes to null, so what arrives on the socket comes from the virtio
  // console alone. With wait=off QEMU boots without a client, and with -no-reboot a guest that
  // resets ends the process instead of looping until the deadline.
  std::vector<std::string> args = {"qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-display", "none", "-no-reboot",
                                   "-serial", "null", "-monitor", "none",
                                   "-drive", fmt::format("if=pflash,format=raw,readonly=on,file={}", kOvmfCode),
                                   "-drive", fmt::format("if=pflash,format=raw,file={}", (sb / "efi_vars.fd").string()),
                                   "-drive", fmt::format("file={},format=raw,if=virtio", esp->string()),
                                   "-drive", fmt::format("file={},format=raw,if=virtio", (sb / "rootfs.img").string()),
                                   "-device", "virtio-serial-pci",
                                   "-chardev", fmt::format("socket,id=c0,path={},server=on,wait=off", sock.string()),
                                   "-device", "virtconsole,chardev=c0"};
  // These pointers reach into the strings of args, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t qemu = -1;
  ASSERT_EQ(::posix_spawnp(&qemu, "qemu-system-x86_64", nullptr, nullptr, argv.data(), environ), 0);
  // A failed ASSERT returns from the test early, so the cleanup sits in a destructor. The kill
  // comes first, as waitpid would otherwise block on a running guest. Being declared after data,
  // it runs before the directory with the disks is removed.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{qemu};

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array; snprintf cuts a longer path off instead of writing past its
  // end.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  bool connected = false;
  // QEMU creates the socket some time after the spawn returns, so early connects fail. 100 tries
  // with 100 ms pauses allow about 10 seconds.
  for (int i = 0; i < 100 && !connected; ++i) {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(connected);
  // With a one-second limit recv returns -1 on a silent console, which lets the loop check its
  // deadline and send a newline.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Output is gathered over all reads, since a prompt or the answer may be split between two of
  // them.
  std::string seen;
  bool asked = false;
  // Bounds a failing boot only; TCG boots take some tens of seconds.
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (std::chrono::steady_clock::now() < deadline && seen.find("READY-42") == std::string::npos) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      seen.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // Zero bytes mean that QEMU closed its end, so no more output can come.
      break;
    } else {
      (void)::send(fd, "\n", 1, MSG_NOSIGNAL);  // wakes the shell prompt once the console is up
    }
    // The command goes out once, at the first root prompt; asked stays false after a failed or
    // short send, so the next round tries again.
    if (!asked && seen.find("# ") != std::string::npos) {
      // The terminal may echo the command back, but that echo reads READY-$((6*7)). Only a shell
      // that evaluated it prints READY-42, so the search cannot match the test's own input.
      const std::string cmd = "echo READY-$((6*7))\n";
      asked = ::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(cmd.size());
    }
  }
  ::close(fd);
  // On failure only the last 3000 bytes of the console are shown.
  EXPECT_NE(seen.find("READY-42"), std::string::npos) << seen.substr(seen.size() > 3000 ? seen.size() - 3000 : 0);
}

}  // namespace
}  // namespace kel_ctrl::test
