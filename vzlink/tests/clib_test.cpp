// The library without a guest: last errors, text out, configuration checks and engine options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal.hpp"
#include "vzlink.h"

namespace fs = std::filesystem;

namespace {

// A scratch directory for one test, removed with its contents on destruction. The process id and
// the object's own address keep the names of concurrent runs and of objects alive together apart.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vzlink-clib-" + std::to_string(getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, so a filesystem error does not
    // throw out of the destructor.
    fs::remove_all(path, ec);
  }
};

std::string last() { return avf_last_error(); }

// Turns the opaque handle back into the builder behind it and takes the engine arguments, so
// options can be checked without starting a guest.
std::vector<std::string> plan_of(void* c) {
  return static_cast<vzl::ConfigBuilder*>(c)->finalize().args;
}

// Each argument ends in a newline, so a search for "-smp\n1\n" matches the option with its whole
// value and not "-smp\n12\n".
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& a : v) s += a + "\n";
  return s;
}

// With its defaults this passes validation: one CPU, 256 MiB and a kernel as boot loader. The
// caller destroys the handle.
void* kernel_config(uint32_t cpus = 1, uint64_t mem = 256ull << 20) {
  void* c = avf_config_create(cpus, mem);
  avf_config_set_kernel(c, "/boot/vmlinux");
  return c;
}

// Two threads fail in different ways and each copies its own text before it ends. If the error
// were shared between threads, one text could replace the other.
TEST(LastError, IsPerThreadEmptyAtFirstAndSurvivesSuccesses) {
  // A thread that has made no call yet reads an empty string, not a null pointer.
  std::thread([] { EXPECT_STREQ(avf_last_error(), ""); }).join();

  std::string a, b;
  std::thread ta([&] {
    void* c = avf_config_create(1, 0);
    EXPECT_EQ(avf_config_add_nat_network_with_mac(c, "thread-a"), AVF_ERR_NETWORK);
    EXPECT_EQ(avf_config_add_entropy_device(c), 0);  // a success keeps the failure's text
    a = last();
    avf_config_destroy(c);
  });
  std::thread tb([&] {
    void* c = avf_config_create(1, 0);
    EXPECT_EQ(avf_config_validate(c), AVF_ERR_CONFIG);
    b = last();
    avf_config_destroy(c);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(a, "nat network attach failed: invalid MAC address: thread-a");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(b.rfind("config validation failed: ", 0), 0u) << b;
  // This needs a main thread without an earlier failure in the same process, since successes do
  // not clear the text.
  EXPECT_EQ(last(), "");
}

// The capacity must hold the text and its closing null: "abc" needs 4 bytes, so 4 gives the length
// 3, while 3 gives -20. Even the empty text needs one byte.
TEST(LastError, WriteCStringNeverTruncates) {
  struct Case {
    std::string text;
    int64_t capacity;
    int32_t result;
    std::string error;
  } cases[] = {
      {"abc", 4, 3, ""},
      {"abc", 3, -20, "buffer too small for string (need 4, have 3)"},
      {"abc", 0, -20, "buffer too small for string (need 4, have 0)"},
      {"", 1, 0, ""},
  };
  for (auto& c : cases) {
    char buf[8];
    // The fill makes a write visible: after a refused call the first byte must still be 'z', so
    // not even a partial copy was begun.
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(vzl::write_c_string(c.text, buf, c.capacity), c.result) << c.text << "/" << c.capacity;
    if (c.result >= 0) {
      EXPECT_EQ(std::string(buf), c.text);
    } else {
      EXPECT_EQ(buf[0], 'z');
      EXPECT_EQ(last(), c.error);
    }
  }
}

// Zero CPUs and zero memory are raised to the least values, 1 and 128 MiB, instead of being
// refused.
TEST(Config, ClampsAndBootLoaderChoice) {
  void* c = kernel_config(0, 0);
  auto args = plan_of(c);
  std::string s = joined(args);
  EXPECT_NE(s.find("-smp\n1\n"), std::string::npos);
  EXPECT_NE(s.find("-m\n128\n"), std::string::npos);
  avf_config_destroy(c);

  // initrd and command line before a kernel are dropped; a later kernel starts without them.
  c = avf_config_create(1, 256ull << 20);
  avf_config_set_initrd(c, "/x/initrd");
  avf_config_set_cmdline(c, "quiet");
  avf_config_set_kernel(c, "relative/vmlinux");
  s = joined(plan_of(c));
  EXPECT_EQ(s.find("-initrd"), std::string::npos);
  EXPECT_EQ(s.find("-append"), std::string::npos);
  // A relative kernel path reaches the engine as an absolute one, resolved against the current
  // directory.
  EXPECT_NE(s.find("-kernel\n" + (fs::current_path() / "relative/vmlinux").string() + "\n"), std::string::npos);
  avf_config_destroy(c);
}

TEST(Config, ValidationTextsAndCreateLeavesTheHandleAlone) {
  void* c = avf_config_create(1, 256ull << 20);
  EXPECT_EQ(avf_config_validate(c), AVF_ERR_CONFIG);
  EXPECT_EQ(last(), "config validation failed: Invalid virtual machine configuration. A boot loader must be set.");
  // A marker that is never followed as a pointer. Finding it unchanged after the failed create
  // shows that the out parameter is written only on success.
  void* vm = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(avf_vm_create(c, &vm), AVF_ERR_VM_CREATE);
  EXPECT_EQ(last(), "VM creation failed: config invalid: Invalid virtual machine configuration. A boot loader must be set.");
  EXPECT_EQ(vm, reinterpret_cast<void*>(0x1234));
  avf_config_set_kernel(c, "/boot/vmlinux");  // the handle is still usable
  EXPECT_EQ(avf_config_validate(c), 0);
  avf_config_destroy(c);

  TempDir t;
  // Each row breaks one rule and gives a part of the expected message. Limits come from the host,
  // so the rows fail on any machine. The memory row drops to whole MiB and adds one: a host with
  // 1000.5 MiB gives 1001 MiB, which is too much but still a multiple of 1 MiB, so the size rule
  // cannot answer first.
  struct Case {
    uint32_t cpus;
    uint64_t mem;
    std::vector<std::pair<std::string, std::string>> shares;
    std::string text;
  } cases[] = {
      {vzl::host_cpu_count() + 1, 256ull << 20, {}, "The number of CPUs"},
      {1, (256ull << 20) + 1, {}, "multiple of 1 MiB"},
      {1, ((vzl::host_memory_bytes() >> 20) + 1) << 20, {}, "exceeds the host's"},
      {1, 256ull << 20, {{"", t.path}}, "tag is empty"},
      {1, 256ull << 20, {{std::string(37, 't'), t.path}}, "longer than 36 bytes"},
      {1, 256ull << 20, {{"a", t.path}, {"a", t.path}}, "used more than once"},
      {1, 256ull << 20, {{"a", t.path / "missing"}}, "is not a directory"},
  };
  for (auto& k : cases) {
    void* cc = kernel_config(k.cpus, k.mem);
    // Adding a share succeeds even with an empty tag or a missing directory; such mistakes come
    // out only at validation.
    for (auto& [tag, dir] : k.shares) EXPECT_EQ(avf_config_add_shared_dir(cc, tag.c_str(), dir.c_str(), false), 0);
    EXPECT_EQ(avf_config_validate(cc), AVF_ERR_CONFIG);
    // The text is checked before avf_vm_create, which also fails and would replace it.
    EXPECT_NE(last().find(k.text), std::string::npos) << last();
    EXPECT_EQ(avf_vm_create(cc, &vm), AVF_ERR_VM_CREATE);
    avf_config_destroy(cc);
  }
  void* cc = kernel_config();
  // The longest accepted tag: 36 bytes pass here, while the 37 in the table above are refused.
  EXPECT_EQ(avf_config_add_shared_dir(cc, std::string(36, 't').c_str(), t.path.c_str(), false), 0);
  EXPECT_EQ(avf_config_validate(cc), 0) << last();
  avf_config_destroy(cc);
}

// The image is opened when it is added, so a missing file or one without write permission fails at
// that call and not later at validation or creation.
TEST(Config, DisksOpenInTheirModeAtAddTime) {
  TempDir t;
  auto ro = t.path / "ro.img";
  std::ofstream(ro) << "x";
  chmod(ro.c_str(), 0444);
  void* c = kernel_config();
  EXPECT_EQ(avf_config_add_disk(c, ro.c_str(), true), 0) << last();
  if (geteuid() != 0) {  // root opens anything for writing
    EXPECT_EQ(avf_config_add_disk(c, ro.c_str(), false), AVF_ERR_DISK);
  }
  EXPECT_EQ(avf_config_add_disk(c, (t.path / "missing.img").c_str(), false), AVF_ERR_DISK);
  EXPECT_EQ(last().rfind("disk attach failed: ", 0), 0u) << last();
  // The same missing file gives the same code here, so only the prefix of the text tells the two
  // kinds of disk apart.
  EXPECT_EQ(avf_config_add_usb_mass_storage(c, (t.path / "missing.img").c_str(), true), AVF_ERR_DISK);
  EXPECT_EQ(last().rfind("usb mass storage attach failed: ", 0), 0u) << last();
  avf_config_destroy(c);
}

// An address is six groups of two hex digits joined by colons. The refused ones are empty, not
// hex, a group short, joined by dashes and a group too long, and each is quoted back in the error.
TEST(Config, MacAddresses) {
  void* c = kernel_config();
  for (const char* bad : {"", "zz:00:00:00:00:00", "00:11:22:33:44", "00-11-22-33-44-55", "00:11:22:33:44:55:66"}) {
    EXPECT_EQ(avf_config_add_nat_network_with_mac(c, bad), AVF_ERR_NETWORK) << bad;
    EXPECT_EQ(last(), std::string("nat network attach failed: invalid MAC address: ") + bad);
  }
  EXPECT_EQ(joined(plan_of(c)).find("virtio-net"), std::string::npos);  // nothing was added
  // Mixed case is accepted and comes out in lower case.
  EXPECT_EQ(avf_config_add_nat_network_with_mac(c, "0A:1b:2C:3d:4E:5f"), 0);
  EXPECT_EQ(avf_config_add_nat_network(c), 0);
  auto s = joined(plan_of(c));
  EXPECT_NE(s.find("\"mac\":\"0a:1b:2c:3d:4e:5f\""), std::string::npos) << s;
  // The search starts just past the first card's address, so it finds the key of the second card,
  // whose address the library chose.
  auto second = s.find("\"mac\":\"", s.find("0a:1b:2c:3d:4e:5f") + 1);
  ASSERT_NE(second, std::string::npos);
  // The key with its colon and opening quote is 7 characters long, so the two hex digits of the
  // first octet follow directly.
  int first_octet = std::stoi(s.substr(second + 7, 2), nullptr, 16);
  // For example 0x52 passes, as 0x52 & 0x03 is 0x02, while 0x53 has the multicast bit set and
  // fails.
  EXPECT_EQ(first_octet & 0x03, 0x02);  // random, locally administered, unicast
  avf_config_destroy(c);
}

// The first call creates the variable store with the template's size and access for its owner
// alone. A second call with the same path must keep what the store holds, or a guest would lose
// its saved EFI variables.
TEST(Config, EfiStoreIsMadeOnceAndKept) {
  TempDir t;
  auto store = t.path / "vars.fd";
  void* c = avf_config_create(1, 256ull << 20);
  ASSERT_EQ(avf_config_set_efi_boot(c, store.c_str()), 0) << last();
  EXPECT_EQ(fs::file_size(store), fs::file_size("/usr/share/OVMF/OVMF_VARS_4M.fd"));
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Opening with both in and out keeps the existing contents; out alone would truncate the file.
  std::ofstream(store, std::ios::binary | std::ios::in | std::ios::out) << "KEEP";
  ASSERT_EQ(avf_config_set_efi_boot(c, store.c_str()), 0);
  std::ifstream in(store, std::ios::binary);
  char head[4];
  in.read(head, 4);
  EXPECT_EQ(std::string(head, 4), "KEEP");
  // The parent directory does not exist, so the store cannot be created; code 2 is the POSIX error
  // for a missing file or directory.
  EXPECT_EQ(avf_config_set_efi_boot(c, (t.path / "no" / "vars.fd").c_str()), AVF_ERR_CONFIG);
  EXPECT_EQ(last().rfind("EFI boot setup failed: Error Domain=NSPOSIXErrorDomain Code=2 \"", 0), 0u) << last();
  // The earlier loader stays, and EFI wins over a kernel.
  avf_config_set_kernel(c, "/boot/vmlinux");
  auto s = joined(plan_of(c));
  EXPECT_NE(s.find("pflash1=efi-vars"), std::string::npos);
  EXPECT_NE(s.find(store.string()), std::string::npos);
  EXPECT_EQ(s.find("-kernel"), std::string::npos);
  avf_config_destroy(c);
}

TEST(Config, CallerTextNeverBecomesEngineOptions) {
  TempDir t;
  // The commas matter: in a comma-separated option this name would otherwise end at "a" and go on
  // with a readonly setting of its own.
  auto odd = t.path / "a,readonly=off,b";
  fs::create_directories(odd);
  auto disk = odd / "d.img";
  // A qcow2 header naming a host file as its backing file.
  std::ofstream(disk, std::ios::binary) << std::string("QFI\xfb\0\0\0\x03", 8) << "/etc/shadow";
  void* c = kernel_config();
  ASSERT_EQ(avf_config_add_disk(c, disk.c_str(), true), 0) << last();
  ASSERT_EQ(avf_config_add_shared_dir(c, "t,ag=x", odd.c_str(), true), 0);
  ASSERT_EQ(avf_config_add_serial_console(c), 0);
  auto args = plan_of(c);
  bool saw_fsdev = false;
  // Looks at each argument together with the one after it, as an option and its value; the bound
  // keeps i + 1 inside the list.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& v = args[i + 1];
    if (args[i] == "-device" || args[i] == "-blockdev" || args[i] == "-netdev") {
      EXPECT_EQ(v.front(), '{') << v;  // JSON: a value cannot add keys
    }
    if (args[i] == "-blockdev" && v.find("d.img") != std::string::npos) {
      EXPECT_NE(v.find("\"driver\":\"file\""), std::string::npos) << v;  // raw, never probed
      EXPECT_NE(v.find("\"read-only\":true"), std::string::npos) << v;
    }
    if (args[i] == "-fsdev") {
      saw_fsdev = true;
      // This option is comma-separated text and not JSON, so a comma inside the path is doubled to
      // stand for itself: "a,b" is written "a,,b".
      EXPECT_NE(v.find("path=" + t.path.string() + "/a,,readonly=off,,b,"), std::string::npos) << v;
      EXPECT_NE(v.find(",readonly=on"), std::string::npos) << v;
      EXPECT_NE(v.find("security_model=mapped-"), std::string::npos) << v;
    }
  }
  // Without the flag, the checks in the -fsdev branch would pass unnoticed if no such option were
  // produced.
  EXPECT_TRUE(saw_fsdev);
  EXPECT_NE(joined(args).find("\"mount_tag\":\"t,ag=x\""), std::string::npos);
  avf_config_destroy(c);
}

// Without a serial port, console calls fail with their own code. With one, they work before the
// machine is started: a read answers 0 at once and a write takes all 3 bytes.
TEST(Console, WithoutAPortAndBeforeTheGuest) {
  void* c = kernel_config();
  void* vm = nullptr;
  ASSERT_EQ(avf_vm_create(c, &vm), 0) << last();
  uint8_t buf[16];
  EXPECT_EQ(avf_console_read(vm, buf, sizeof buf), AVF_ERR_CONSOLE);
  EXPECT_EQ(last(), "serial console not configured");
  EXPECT_EQ(avf_console_write(vm, buf, 1), AVF_ERR_CONSOLE);
  EXPECT_EQ(avf_vm_state(vm), AVF_STATE_STOPPED);
  avf_vm_destroy(vm);
  avf_config_destroy(c);  // after the VM: still fine

  c = kernel_config();
  avf_config_add_serial_console(c);
  // A second port is accepted too, and the console calls below must still work with both present.
  avf_config_add_serial_console(c);
  ASSERT_EQ(avf_vm_create(c, &vm), 0);
  avf_config_destroy(c);  // before the VM: its ports live on
  EXPECT_EQ(avf_console_read(vm, buf, sizeof buf), 0);  // nothing yet, at once
  EXPECT_EQ(avf_console_read(vm, buf, 0), 0);
  EXPECT_EQ(avf_console_write(vm, buf, 0), 0);
  EXPECT_EQ(avf_console_write(vm, reinterpret_cast<const uint8_t*>("hi\n"), 3), 3);
  avf_vm_destroy(vm);
}

// Stop, pause and resume are refused on a machine that was created but not started. Pause and
// resume share the start error code, so the text prefix is what tells them apart.
TEST(Vm, StateAndRefusalsWithoutAnEngine) {
  void* c = kernel_config();
  void* vm = nullptr;
  ASSERT_EQ(avf_vm_create(c, &vm), 0);
  avf_config_destroy(c);
  EXPECT_EQ(avf_vm_stop(vm), AVF_ERR_VM_STOP);
  EXPECT_EQ(last().rfind("VM stop failed: Error Domain=VZErrorDomain Code=", 0), 0u) << last();
  EXPECT_EQ(avf_vm_pause(vm), AVF_ERR_VM_START);
  EXPECT_EQ(last().rfind("VM pause failed: Error Domain=", 0), 0u) << last();
  EXPECT_EQ(avf_vm_resume(vm), AVF_ERR_VM_START);
  EXPECT_EQ(last().rfind("VM resume failed: Error Domain=", 0), 0u) << last();
  avf_vm_destroy(vm);
}

}  // namespace

namespace {

// Without $DISPLAY the window entries answer 0 and show nothing; the loop still serves its
// queue and stops. Its own process: the application is made on first use.
TEST(DisplayWindow, WithoutADisplayNothingIsShown) {
  // Cleared before the first window call, because the application made there must find no display.
  unsetenv("DISPLAY");
  void* c = kernel_config();
  ASSERT_EQ(avf_config_add_mac_graphics(c, 640, 480, 72), 0);
  void* vm = nullptr;
  ASSERT_EQ(avf_vm_create(c, &vm), 0);
  avf_config_destroy(c);
  EXPECT_EQ(avf_vm_display_window_is_open(), 0);
  EXPECT_EQ(avf_vm_close_display_window(), 0);  // never opened
  EXPECT_EQ(avf_vm_display_window_is_open(), 0);
  EXPECT_EQ(avf_vm_open_display_window(vm, "t", 640, 480), 0);  // on the main thread: at once
  EXPECT_EQ(avf_vm_display_window_is_open(), 0);
  bool opened = false;
  // Off the main thread the open depends on the event loop, which the main thread enters below.
  // The stop request follows the open, and without it the loop would not return and the test would
  // hang.
  std::thread t([&] {
    opened = avf_vm_open_display_window(vm, "t", 640, 480) == 0;
    avf_stop_app_event_loop();
  });
  avf_run_app_event_loop();
  t.join();
  // Read only after the join, since opened is a plain bool written by the other thread.
  EXPECT_TRUE(opened);
  EXPECT_EQ(avf_vm_display_window_is_open(), 0);
  avf_vm_destroy(vm);
}

}  // namespace
