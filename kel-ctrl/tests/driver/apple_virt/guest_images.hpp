#pragma once
// The guest images that tools/build-guest-images makes (built once, then cached).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "driver/apple_virt.hpp"
#include "support/scoped_env.hpp"
#include "support/inner_run.hpp"
#include "support/prerequisite.hpp"

namespace kel_ctrl::test {

// The folder the script prints, or nothing when it failed.
inline std::optional<std::filesystem::path> guest_images() {
  TempDir t;
  const auto out = t.path() / "out";
  if (std::system(fmt::format("'{}/tools/build-guest-images' > '{}'", TOVVM_SOURCE_DIR, out.string()).c_str()) != 0) {
    return std::nullopt;
  }
  std::string dir = read_text(out);
  while (!dir.empty() && dir.back() == '\n') dir.pop_back();
  return std::filesystem::path(dir);
}

// Inside tools/guest-net (GUEST_NET_INSIDE=1) runs `body`; outside, runs the running test again
// in there and reports how that went. Needs root (and QEMU, when the body boots a guest).
inline void run_in_guest_net(const std::function<void()>& body, bool needs_qemu = true) {
  if (const char* inside = std::getenv("GUEST_NET_INSIDE"); inside && std::string_view(inside) == "1") {
    body();
    return;
  }
  if (::geteuid() != 0) SKIP_MISSING() << "network namespaces need root";
  if (needs_qemu && !std::filesystem::exists("/usr/bin/qemu-system-x86_64"))
    SKIP_MISSING() << "qemu-system-x86_64 is missing";
  // The images are built out here: in there no package can be downloaded.
  if (needs_qemu) {
    ASSERT_TRUE(guest_images()) << "tools/build-guest-images failed";
  }
  expect_inner_run_passed(run_inner(this_test_filter(), [](const std::string& args) {
    return fmt::format("'{}/tools/guest-net' /proc/{}/exe {}", TOVVM_SOURCE_DIR, ::getpid(), args);
  }));
}

// Inside a network namespace with only loopback up (LOOPBACK_NET_INSIDE=1) runs `body`;
// outside, runs the running test again in there and reports how that went. A dial to any
// address but loopback fails at once in there. Needs root and QEMU.
inline void run_in_loopback_net(const std::function<void()>& body) {
  if (const char* inside = std::getenv("LOOPBACK_NET_INSIDE"); inside && std::string_view(inside) == "1") {
    body();
    return;
  }
  if (::geteuid() != 0) SKIP_MISSING() << "network namespaces need root";
  if (!std::filesystem::exists("/usr/bin/qemu-system-x86_64")) SKIP_MISSING() << "qemu-system-x86_64 is missing";
  ASSERT_TRUE(guest_images()) << "tools/build-guest-images failed (it runs out here: in there no package can be downloaded)";
  expect_inner_run_passed(run_inner(this_test_filter(), [](const std::string& args) {
    return fmt::format("LOOPBACK_NET_INSIDE=1 unshare --net --fork sh -c 'ip link set lo up && exec \"$0\" \"$@\"' "
                       "/proc/{}/exe {}",
                       ::getpid(), args);
  }));
}

// A data directory of a test's own (KEL_DATA_DIR and HOME point at it) with an image store.
class GuestDataDir {
 public:
  GuestDataDir() : data_env_("KEL_DATA_DIR", data_.path().c_str()), home_env_("HOME", data_.path().c_str()) {}
  const std::filesystem::path& path() const { return data_.path(); }
  // Copies the built image `name` from `images` into the store as `as`; gives its folder there.
  std::filesystem::path add_image(const std::filesystem::path& images, std::string_view name, std::string_view as) {
    const auto dir = data_.path() / "images" / "apple_virt" / as;
    std::filesystem::create_directories(dir.parent_path());
    std::filesystem::copy(images / name, dir, std::filesystem::copy_options::recursive);
    return dir;
  }

 private:
  TempDir data_;
  ScopedEnv data_env_, home_env_;
};

// What an in-process daemon of Apple VMs alone needs, on the built-in NAT road, with no outside
// service: the settings, and console waits shortened (the default 10 s wake-up wait would
// dominate a run; a TCG guest beside a loaded machine's other tests can be slow to open its
// console, so that wait stays long). Undone at the end of its scope.
struct AppleVirtDaemonEnv {
  StandaloneDaemonEnv standalone;
  ScopedEnv backends{"KEL_BACKENDS", "apple_virt"};
  ScopedEnv net{"TOVU_APPLE_VIRT_NETWORK", nullptr};
  AppleVirtDaemonEnv() {
    driver::apple_virt::AppleVirtTimings t;
    t.console_wake = std::chrono::seconds(60);
    t.prime_first_wait = std::chrono::seconds(2);
    t.prime_setup_wait = std::chrono::milliseconds(500);
    driver::apple_virt::AppleVirtBackend::set_timings_for_tests(t);
  }
  ~AppleVirtDaemonEnv() { driver::apple_virt::AppleVirtBackend::set_timings_for_tests(std::nullopt); }
};

// The daemon's settings for the bridge of tools/guest-net, on a host whose sw_vers says 26.
struct VirtualNetworkEnv {
  ScopedEnv net{"TOVU_APPLE_VIRT_NETWORK", "tovvm0"};
  ScopedEnv addr{"TOVU_APPLE_VIRT_NETWORK_ADDRESS", "192.168.64.1"};
  ScopedEnv mask{"TOVU_APPLE_VIRT_NETWORK_NETMASK", "255.255.255.0"};
  ScopedEnv vers{"TOVU_SW_VERS_PRODUCT_VERSION", "26.0"};
};

}  // namespace kel_ctrl::test
