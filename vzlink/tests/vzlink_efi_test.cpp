// EFI guests through the wrapper, as the Apple VM back end builds them: OVMF boots GRUB from
// the ESP (GRUB needs more than 256 MiB of guest memory to load the kernel), and the variable
// store keeps what the guest wrote across a restart.
#include <unistd.h>

#include <filesystem>

#include "guest.hpp"
#include "vm.hpp"

using namespace vzlink_test;
namespace fs = std::filesystem;
using vzlink::config::VmConfig;
using vzlink::vm::VirtualMachine;

namespace {

Console wrap(VirtualMachine& vm) {
  return Console([&vm](uint8_t* b, size_t n) -> int64_t {
                   auto r = vm.read_console(std::span<uint8_t>(b, n));
                   return r ? static_cast<int64_t>(*r) : -1;
                 },
                 [&vm](const uint8_t* b, size_t n) -> int64_t {
                   auto r = vm.write_console(std::span<const uint8_t>(b, n));
                   return r ? static_cast<int64_t>(*r) : -1;
                 });
}

TEST(Efi, AWrapperChainBootsTheEspAndVariablesSurviveARestart) {
  fs::path dir = fs::temp_directory_path() / ("vzlink-efi-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path store = dir / "vars.fd";

  // Each step consumes the configuration; a failure has already released it.
  VmConfig::Step cfg = VmConfig::create(1, 512ull << 20).efi_boot(store);
  auto step = [&](auto&& fn) {
    if (cfg) cfg = fn(std::move(*cfg));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string();
  };
  step([&](VmConfig c) { return std::move(c).add_disk(guest_file("esp.img"), true); });
  step([&](VmConfig c) { return std::move(c).add_nat_network_with_mac("02:00:00:00:00:2a"); });
  step([&](VmConfig c) { return std::move(c).add_serial_console(); });
  step([&](VmConfig c) { return std::move(c).add_entropy_device(); });
  step([&](VmConfig c) { return std::move(c).add_memory_balloon(); });
  ASSERT_TRUE(fs::exists(store));
  auto vm = VirtualMachine::create(std::move(*cfg));
  ASSERT_TRUE(vm.has_value()) << vm.error().to_string();
  Console con = wrap(*vm);

  ASSERT_TRUE(vm->start().has_value());
  ASSERT_TRUE(con.wait_for("READY\n", kBootWait));
  EXPECT_EQ(con.run("[ -d /sys/firmware/efi ]").rc, 0);
  const std::string var = "/sys/firmware/efi/efivars/VzlTest-5a0c1d2e-3f40-4b51-8c62-7d8e9fa0b1c2";
  ASSERT_EQ(con.run("printf '\\007\\000\\000\\000kept' > " + var).rc, 0);
  ASSERT_TRUE(vm->stop().has_value());
  auto end = std::chrono::steady_clock::now() + kCommandWait;
  while (vm->state() != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(vm->state(), 0);

  ASSERT_TRUE(vm->start().has_value());
  ASSERT_TRUE(con.wait_for("READY\n", kBootWait));
  EXPECT_EQ(con.out("tail -c 4 " + var), "kept");
  fs::remove_all(dir);
}

}  // namespace
