// A macOS sandbox on vzlink's Mac platform, inside tools/guest-net: the image is installed from
// a restore image, create clones its disk and auxiliary storage and writes the bootstrap disc,
// the guest boots through the model's firmware with that storage as its variable store, runs
// the disc's setup script as its admin user would, takes a lease on the bridge, and is reached
// over SSH at the leased address as that user (found by the first command when the lease came
// after start stopped looking).
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/apple_virt.hpp"
#include "driver/apple_virt/guest_images.hpp"
#include "driver/apple_virt/guest_network.hpp"
#include "driver/apple_virt/owner_record.hpp"
#include "logging.hpp"
#include "support/child_processes.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "utils/base64.hpp"
#include "vzlink.h"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace av = driver::apple_virt;
using namespace std::chrono_literals;

constexpr const char* kMacId = "sb-macos";

// What the image builder does with a restore image: the model's fresh auxiliary storage, the
// payload installed onto a blank disk of a VM on that model, and the image's meta.json.
std::string install_macos_image(const fs::path& restore_tar, const fs::path& dir) {
  fs::create_directories(dir);
  void* restore = nullptr;
  if (avf_macos_restore_load(restore_tar.c_str(), &restore) != 0) return avf_last_error();
  std::vector<std::uint8_t> model(256);
  const int32_t n = avf_macos_restore_hw_model(restore, model.data(), static_cast<int64_t>(model.size()));
  const std::uint32_t cpus = avf_macos_restore_min_cpus(restore);
  const std::uint64_t memory = avf_macos_restore_min_memory_bytes(restore);
  char build[64] = "", version[64] = "";
  avf_macos_restore_build(restore, build, sizeof build);
  avf_macos_restore_version(restore, version, sizeof version);
  avf_macos_restore_free(restore);
  if (n <= 0) return "no hardware model";
  model.resize(static_cast<std::size_t>(n));
  const fs::path aux = dir / "aux.bin", disk = dir / "disk.img";
  if (avf_macos_aux_create(aux.c_str(), model.data(), n, false) != 0) return avf_last_error();
  std::ofstream(disk, std::ios::binary).flush();
  void* c = avf_config_create(cpus, memory);
  if (avf_config_use_macos_platform(c, model.data(), n, nullptr, 0, aux.c_str()) != 0 ||
      avf_config_add_disk(c, disk.c_str(), false) != 0) {
    std::string e = avf_last_error();
    avf_config_destroy(c);
    return e;
  }
  void* vm = nullptr;
  const int32_t made = avf_vm_create(c, &vm);
  avf_config_destroy(c);
  if (made != 0) return avf_last_error();
  const int32_t installed = avf_macos_install(vm, restore_tar.c_str(), nullptr, nullptr);
  std::string error = installed == 0 ? "" : avf_last_error();
  avf_vm_destroy(vm);
  if (!error.empty()) return error;
  nlohmann::ordered_json meta{{"kind", "macos"},
                              {"schema_version", 1},
                              {"image_name", dir.filename().string()},
                              {"os_version", version},
                              {"build", build},
                              {"hardware_model_b64", utils::base64_encode({reinterpret_cast<char*>(model.data()), model.size()})},
                              {"min_cpus", cpus},
                              {"min_memory_bytes", memory},
                              {"disk_size_bytes", fs::file_size(disk)},
                              {"created_at", "2026-12-16T00:00:00Z"}};
  std::ofstream(dir / "meta.json") << meta.dump();
  return "";
}

// The command line of this process's one engine child.
std::string engine_argv() {
  auto pids = children_named("qemu-system");
  if (pids.size() != 1) return "";
  std::string raw = read_text(fmt::format("/proc/{}/cmdline", pids.front()));
  for (auto& ch : raw) {
    if (ch == '\0') ch = ' ';
  }
  return raw;
}

void mac_in_guest_net() {
  auto images = guest_images();
  ASSERT_TRUE(images) << "tools/build-guest-images failed";
  GuestDataDir data;
  VirtualNetworkEnv vnet;
  const fs::path image = data.path() / "images" / "apple_virt" / "macos-26";
  ASSERT_EQ(install_macos_image(*images / "macos" / "restore.tar", image), "");

  boost::asio::io_context io;
  av::AppleVirtBackend backend;
  driver::CreateParams p;
  p.id = kMacId;
  p.image = "macos-26";
  p.memory = 512ull << 20;
  p.mounts.push_back({.host_path = data.path().string(), .sandbox_path = "/data", .read_only = true});
  logging::LogCapture logs;
  auto created = run_awaitable(io, backend.create_sandbox(p));
  ASSERT_TRUE(created) << created.error().message();
  auto& h = dynamic_cast<av::AppleVirtHandle&>(**created);
  EXPECT_TRUE(logs.contains("ignoring 1 mount(s)")) << logs.text();
  // The image's minimum CPU count is below the default of 2.
  EXPECT_TRUE(logs.contains("(cpus=2, memory=512MB, image=macos-26)")) << logs.text();

  // The sandbox's own platform files: private copies of the image's disk and auxiliary storage,
  // and the bootstrap disc.
  const fs::path dir = data.path() / "sandboxes" / kMacId;
  for (const char* f : {"disk.img", "aux.bin"}) {
    ASSERT_TRUE(fs::is_regular_file(dir / f)) << f;
    EXPECT_FALSE(fs::equivalent(dir / f, image / f)) << f;
    EXPECT_EQ(fs::file_size(dir / f), fs::file_size(image / f)) << f;
  }
  ASSERT_TRUE(fs::is_regular_file(dir / "tovvm-bootstrap.iso"));

  // Start looks for the lease for five seconds; firmware, GRUB and the kernel under TCG take
  // longer, so the address is normally found by the first command after the lease appears.
  auto started = run_awaitable(io, h.start());
  ASSERT_TRUE(started) << started.error().message();

  // The engine runs the model's firmware with the sandbox's aux.bin as its variable store, a
  // fresh machine identifier as the SMBIOS UUID, the disc on USB and the display.
  const std::string argv = engine_argv();
  EXPECT_NE(argv.find("OVMF_CODE_4M.fd"), std::string::npos) << argv;
  EXPECT_NE(argv.find((dir / "aux.bin").string()), std::string::npos) << argv;
  EXPECT_NE(argv.find("-uuid "), std::string::npos) << argv;
  EXPECT_NE(argv.find("usb-storage"), std::string::npos) << argv;
  EXPECT_NE(argv.find((dir / "tovvm-bootstrap.iso").string()), std::string::npos) << argv;
  EXPECT_NE(argv.find("\"xres\":2560"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("virtconsole"), std::string::npos) << argv;

  // Commands reach the guest once it has leased an address and sshd is up, after the setup script ran.
  Result<models::ExecuteCommandResponse> r = std::unexpected(AppError::internal_error("not tried"));
  for (auto until = std::chrono::steady_clock::now() + 8min; std::chrono::steady_clock::now() < until;) {
    r = run_awaitable(io, h.execute("id -un; cat /etc/tovvm-bootstrap-user; tail -n 1 /var/log/tovvm-bootstrap.log; "
                                    "echo oops >&2; exit 3"));
    if (r) break;
    std::this_thread::sleep_for(2s);
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout, "tovu\ntovu\n==> bootstrap complete\n");
  EXPECT_EQ(r->stderr, "oops");
  EXPECT_EQ(r->exit_code, 3);
  // The address is the guest MAC's lease on the bridge.
  auto lease = run_awaitable(io, av::refresh_guest_ip_for_sandbox(kMacId));
  ASSERT_TRUE(lease);
  ASSERT_TRUE(h.guest_ip());
  EXPECT_EQ(*h.guest_ip(), lease->to_string());
  EXPECT_TRUE(h.guest_ip()->starts_with("192.168.64."));
  EXPECT_TRUE(logs.contains(fmt::format("{} macOS guest IP {} discovered via DHCP lease", kMacId, *h.guest_ip())));
  // No owner record for macOS guests.
  auto rec = driver::apple_virt::read_owner_json(data.path() / "sandboxes", kMacId);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(*rec);

  // The Mac platform has no serial console.
  auto console = run_awaitable(io, h.execute_via_serial_with_timeout("true", 3s));
  ASSERT_FALSE(console);
  EXPECT_NE(console.error().message().find("serial console is not available on macOS guests"), std::string::npos)
      << console.error().message();

  EXPECT_TRUE(run_awaitable(io, h.stop()));
  EXPECT_TRUE(children_named("qemu-system").empty());
  EXPECT_FALSE(h.running());
  created->reset();

  // A second create of the id keeps the clones (the guest's disk and firmware variables) and
  // rewrites only the disc; destroying it before a start leaves no engine either.
  logging::LogCapture second;
  auto again = run_awaitable(io, backend.create_sandbox(p));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(second.contains("created per-sandbox macOS")) << second.text();
  EXPECT_TRUE(second.contains("wrote bootstrap iso")) << second.text();
  EXPECT_TRUE(run_awaitable(io, (*again)->destroy()));
  again->reset();
  EXPECT_TRUE(children_named("qemu-system").empty());
  EXPECT_TRUE(fs::is_regular_file(dir / "aux.bin"));
}

TEST(InGuestNet, MacGuestFromARestoreImage) { run_in_guest_net(mac_in_guest_net); }

}  // namespace
}  // namespace kel_ctrl::test
