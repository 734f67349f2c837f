// A guest on the Mac platform, one boot: the restore image of the ESP disk is installed onto a
// blank disk, the model's firmware boots it with the aux file as its store, the guest's SMBIOS
// UUID is the machine identifier, and an installation into the running VM is refused.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "guest.hpp"
#include "macos_fixture.hpp"

using namespace vzlink_test;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Shared by the install callback and the test body. The mutex guards the vector, while the two
// atomics are used without it: a report that arrives once returned is set counts as late.
struct Progress {
  std::mutex m;
  std::vector<double> fractions;
  std::atomic<bool> returned{false};
  std::atomic<int> late{0};
  static void on(void* self, double f) {
    auto* p = static_cast<Progress*>(self);
    if (p->returned) ++p->late;
    std::lock_guard lk(p->m);
    p->fractions.push_back(f);
  }
};

TEST(MacGuest, InstalledFromARestoreImageBootsWithItsIdentityAndAuxStore) {
  fs::path dir = fs::temp_directory_path() / ("vzlink-macos-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string image = guest_file("restore.tar");

  // What the image asks for, as a caller would read it first.
  void* restore = nullptr;
  ASSERT_EQ(avf_macos_restore_load(image.c_str(), &restore), 0) << avf_last_error();
  // The call fills at most these 64 bytes and returns the length it used, to which the vector is
  // then cut.
  std::vector<uint8_t> model(64);
  int32_t n = avf_macos_restore_hw_model(restore, model.data(), static_cast<int64_t>(model.size()));
  ASSERT_GT(n, 0);
  model.resize(static_cast<size_t>(n));
  const uint64_t memory = avf_macos_restore_min_memory_bytes(restore);
  const uint32_t cpus = avf_macos_restore_min_cpus(restore);
  avf_macos_restore_free(restore);
  EXPECT_EQ(model, host_model());

  const fs::path aux = dir / "aux.fd", store = dir / "store.fd", disk = dir / "disk.img";
  ASSERT_EQ(avf_macos_aux_create(aux.c_str(), model.data(), n, false), 0) << avf_last_error();
  // Five bytes of known content, so the later match with esp.img shows that the installation
  // replaced both content and size.
  std::ofstream(disk, std::ios::binary) << "blank";
  const auto id = machine_id(0x10);

  void* c = avf_config_create(cpus, memory);
  ASSERT_EQ(avf_config_set_efi_boot(c, store.c_str()), 0);  // the Mac platform wins over it
  ASSERT_EQ(avf_config_use_macos_platform(c, model.data(), n, id.data(), static_cast<int64_t>(id.size()), aux.c_str()), 0)
      << avf_last_error();
  ASSERT_EQ(avf_config_add_disk(c, disk.c_str(), false), 0);
  ASSERT_EQ(avf_config_add_serial_console(c), 0);
  void* vm = nullptr;
  ASSERT_EQ(avf_vm_create(c, &vm), 0) << avf_last_error();
  avf_config_destroy(c);
  // Taken before the installation and the boot, to be compared at the end: the guest's variable
  // must not land in this store.
  const std::string store_before = slurp(store);

  Progress progress;
  ASSERT_EQ(avf_macos_install(vm, image.c_str(), &Progress::on, &progress), 0) << avf_last_error();
  progress.returned = true;
  EXPECT_TRUE(slurp(disk) == slurp(guest_file("esp.img")));
  ASSERT_GE(progress.fractions.size(), 2u);
  EXPECT_EQ(progress.fractions.front(), 0.0);
  EXPECT_EQ(progress.fractions.back(), 1.0);
  // Equal neighbours pass, so a fraction may be reported twice but may not go back.
  for (size_t i = 1; i < progress.fractions.size(); ++i) EXPECT_LE(progress.fractions[i - 1], progress.fractions[i]);

  Console con(vm);
  ASSERT_EQ(avf_vm_start(vm), 0) << avf_last_error();
  ASSERT_TRUE(con.wait_for("READY\n", kBootWait));
  // Checked only after a full boot, which gives a stray callback time to show up.
  EXPECT_EQ(progress.late, 0);

  // The guest is up at this point, so the refusal comes from the VM's state and not from the
  // image, which installed a moment ago.
  EXPECT_EQ(avf_macos_install(vm, image.c_str(), nullptr, nullptr), AVF_ERR_MACOS_INSTALL);
  EXPECT_STREQ(avf_last_error(), "macOS install failed: the virtual machine is not stopped");

  EXPECT_EQ(con.out("cat /sys/class/dmi/id/product_uuid"), uuid_text(id));
  const std::string var = "/sys/firmware/efi/efivars/VzlMac-5a0c1d2e-3f40-4b51-8c62-7d8e9fa0b1c2";
  // efivarfs takes the first four bytes of a write as the attributes, here 7 in little-endian
  // order (non-volatile, boot service and runtime access), and the rest as the value.
  ASSERT_EQ(con.run("printf '\\007\\000\\000\\000in-aux-store' > " + var).rc, 0);
  ASSERT_EQ(avf_vm_stop(vm), 0);
  ASSERT_TRUE(wait_state(vm, AVF_STATE_STOPPED, kCommandWait));
  avf_vm_destroy(vm);

  // The value is looked for as plain bytes in the aux file, once the VM has stopped and been
  // destroyed.
  EXPECT_NE(slurp(aux).find("in-aux-store"), std::string::npos);
  EXPECT_TRUE(slurp(store) == store_before);
  fs::remove_all(dir);
}

}  // namespace
