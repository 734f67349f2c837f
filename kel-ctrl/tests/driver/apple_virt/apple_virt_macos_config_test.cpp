// The macOS VM thread when its configuration fails: the failure, in the configuration's order,
// is the reply to Start (so start reports it), and the thread serves the rest without a VM.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include "driver/apple_virt.hpp"
#include "driver/apple_virt_thread.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "utils/base64.hpp"

namespace kel_ctrl::test {
namespace {

namespace av = driver::apple_virt;

// Drives the macOS VM thread through three inputs that each break a different step of its
// configuration, and checks what its handle answers afterwards. The helper builds the encoded
// hardware model: a fixed header, then arch, machine and firmware, each behind a single length
// byte, so "q35" becomes the byte 3 and its three characters. The test passes such a model, a disk
// and auxiliary storage to a spawned thread, then asks for start, state and stop in that order.
std::string model_b64(std::string_view arch, std::string_view machine, std::string_view firmware) {
  std::string bytes = "VZLHWMDL\x01";
  for (auto f : {arch, machine, firmware}) {
    bytes += static_cast<char>(f.size());
    bytes += f;
  }
  return utils::base64_encode(bytes);
}

TEST(MacOsVmThread, ConfigurationFailuresAnswerStart) {
  TempDir dir;
  ScopedEnv data("KEL_DATA_DIR", dir.path().c_str());
  ScopedEnv home("HOME", dir.path().c_str());
  const auto disk = dir.path() / "disk.img";
  const auto aux = dir.path() / "aux.bin";
  std::ofstream(disk) << "disk";
  // All cases share this existing file, so none of them fails for want of auxiliary storage. This
  // overload throws if the source is absent, which ends the test before the first case.
  std::filesystem::copy_file("/usr/share/OVMF/OVMF_VARS_4M.fd", aux);
  struct Case {
    std::string model;
    std::filesystem::path disk;
    std::string want;
  };
  const std::string host = model_b64("x86_64", "q35", "ovmf-4m");
  // The first two cases have a real disk, so only the model can be at fault; the third has a
  // usable model and a missing disk.
  for (const auto& c : std::vector<Case>{
           {"not base64!", disk,
            "macOS VM config failed: Internal error: invalid base64 in macOS image meta hardware_model_b64: "},
           {model_b64("aarch64", "virt", "aavmf"), disk,
            "macOS VM config failed: Failed to create sandbox: use_macos_platform: "},
           {host, dir.path() / "missing.img", "macOS VM config failed: Failed to create sandbox: Failed to add macOS disk: "},
       }) {
    av::MacOsVmInputs in;
    in.meta.hardware_model_b64 = c.model;
    in.disk = c.disk;
    in.aux = aux;
    in.bootstrap_iso = dir.path() / "tovvm-bootstrap.iso";
    in.cpus = 1;
    in.memory = 256ull << 20;
    in.guest_mac = "5a:94:ef:00:00:01";
    av::AppleVirtHandleInit init;
    init.sandbox_id = "sb-mac-config";
    init.is_macos = true;
    // The lambda holds its own copy of the inputs, and mutable lets it move that copy into the
    // thread function.
    auto h = av::AppleVirtHandle::spawn(std::move(init), [in](av::CommandReceiver rx) mutable {
      av::vm_thread_main_macos(std::move(in), std::move(rx));
    });
    ASSERT_TRUE(h);
    boost::asio::io_context io;
    auto started = run_awaitable(io, (*h)->start());
    ASSERT_FALSE(started);
    const std::string msg = started.error().message();
    EXPECT_NE(msg.find("VM start failed after 1 attempt(s): " + c.want), std::string::npos) << msg;
    // The thread must still answer after the failed start: -1 for the state, and success for a
    // stop with nothing to stop.
    EXPECT_EQ(run_awaitable(io, (*h)->vm_state()), -1);
    EXPECT_TRUE(run_awaitable(io, (*h)->stop()));
  }
}

}  // namespace
}  // namespace kel_ctrl::test
