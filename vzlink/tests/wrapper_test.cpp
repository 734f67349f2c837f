// The wrapper against a recording stand-in of the C entries: error mapping, argument checks,
// and that every handle is released exactly once.
#include <gtest/gtest.h>

#include <array>

#include "config.hpp"
#include "fake_clib.hpp"
#include "ffi.hpp"
#include "graphics.hpp"
#include "macos.hpp"
#include "vm.hpp"

using vzlink::config::VmConfig;
using vzlink::error::AvfError;
using vzlink::vm::VirtualMachine;
using K = AvfError::Kind;

namespace {

// Drives the VmConfig, VirtualMachine, macos and graphics wrappers against a fake C library and
// checks both what they return and the ordered log of entries they call. A test scripts the fake
// by storing a return code in state().next under an entry's name and a text in last_error, then
// calls the wrapper. That state is shared by the whole process, so SetUp resets it. TearDown runs
// after the locals of a test body are destroyed, which is why it can demand that no config or VM
// handle is still live.
class Wrapper : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override {
    EXPECT_EQ(fake::state().configs_live, 0);
    EXPECT_EQ(fake::state().vms_live, 0);
  }
  // Returned by reference so that a test can clear the log as well as compare it.
  std::vector<std::string>& calls() { return fake::state().calls; }
};

// Every row uses the message "m", so the expected text shows where the wrapper puts it. Code -99
// drops the message altogether. Codes without a mapping, including 0 and positive ones, become
// VmCreation and carry the number in the text, for example 7 gives "unknown error (code 7): m".
TEST_F(Wrapper, FromFfiTable) {
  struct Case {
    int32_t code;
    K kind;
    std::string display;
  } cases[] = {
      {-1, K::InvalidArgument, "invalid argument: m"},
      {-2, K::Configuration, "configuration error: m"},
      {-3, K::VmCreation, "VM creation failed: m"},
      {-4, K::VmStart, "VM start failed: m"},
      {-5, K::VmStop, "VM stop failed: m"},
      {-6, K::Disk, "disk error: m"},
      {-7, K::Network, "network error: m"},
      {-8, K::Mount, "mount error: m"},
      {-9, K::Console, "console error: m"},
      {-20, K::MacOsRestoreImage, "macOS restore image error: m"},
      {-21, K::MacOsPlatform, "macOS platform configuration error: m"},
      {-22, K::MacOsAuxStorage, "macOS auxiliary storage error: m"},
      {-23, K::MacOsInstall, "macOS install error: m"},
      {-99, K::NotImplemented, "not implemented"},
      {0, K::VmCreation, "VM creation failed: unknown error (code 0): m"},
      {-12, K::VmCreation, "VM creation failed: unknown error (code -12): m"},
      {7, K::VmCreation, "VM creation failed: unknown error (code 7): m"},
      {-100, K::VmCreation, "VM creation failed: unknown error (code -100): m"},
  };
  for (auto& c : cases) {
    auto e = AvfError::from_ffi(c.code, "m");
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.to_string(), c.display) << c.code;
  }
  // The escaped bytes are the UTF-8 form of an em dash.
  EXPECT_EQ(AvfError(K::UnsupportedPlatform).to_string(), "unsupported platform \xE2\x80\x94 vzlink requires macOS");
  // An empty message still leaves the prefix with its colon and trailing space.
  EXPECT_EQ(AvfError::from_ffi(-4, "").to_string(), "VM start failed: ");
}

// The byte 0xff can never occur in UTF-8, so it comes back as U+FFFD, whose encoding is EF BF BD.
// The text around it stays as it was, and an empty message stays empty.
TEST_F(Wrapper, LastErrorIsCopiedAndMadeValidUtf8) {
  fake::state().last_error = "bad \xff byte";
  EXPECT_EQ(vzlink::ffi::last_error_message(), "bad \xEF\xBF\xBD byte");
  fake::state().last_error = "";
  EXPECT_EQ(vzlink::ffi::last_error_message(), "");
}

TEST_F(Wrapper, ABuildChainPassesItsArgumentsAndCreatesTheMachine) {
  // Each step consumes the config and returns it inside a result, so value() passes it on to the
  // next step. The last step is left wrapped so that its success can be asserted below.
  auto cfg = VmConfig::create(2, 1 << 30)
                 .efi_boot("/v/store")
                 .value()
                 .add_disk("/v/a.img", false)
                 .value()
                 .add_usb_mass_storage("/v/u.img", true)
                 .value()
                 .add_nat_network_with_mac("02:00:00:00:00:01")
                 .value()
                 .add_shared_directory("tag", "/v/share", true)
                 .value()
                 .add_serial_console()
                 .value()
                 .add_entropy_device()
                 .value()
                 .add_memory_balloon()
                 .value()
                 .add_mac_graphics(800, 600, 72);
  ASSERT_TRUE(cfg.has_value());
  auto vm = VirtualMachine::create(std::move(*cfg));
  ASSERT_TRUE(vm.has_value());
  EXPECT_EQ(fake::state().config_destroys, 1);  // handed over: released right after creation
  // The booleans show up here as access modes: the disk's false is logged as rw, while the true of
  // the USB image and the shared directory is logged as ro. The size 1 << 30 appears as
  // 1073741824.
  std::vector<std::string> want = {
      "avf_config_create(2,1073741824)", "avf_config_set_efi_boot(/v/store)", "avf_config_add_disk(/v/a.img,rw)",
      "avf_config_add_usb_mass_storage(/v/u.img,ro)", "avf_config_add_nat_network_with_mac(02:00:00:00:00:01)",
      "avf_config_add_shared_dir(tag,/v/share,ro)", "avf_config_add_serial_console", "avf_config_add_entropy_device",
      "avf_config_add_memory_balloon", "avf_config_add_mac_graphics(800,600,72)", "avf_vm_create",
      "avf_config_destroy"};
  // Compares the whole log, order included, and has to come before start() and the later calls add
  // entries of their own.
  EXPECT_EQ(calls(), want);

  EXPECT_TRUE(vm->start().has_value());
  // States 0 to 5 pass through unchanged. Anything outside that range, here 6, 255 and -1, must
  // read as 3.
  for (int64_t s : {0, 1, 2, 3, 4, 5, 6, 255, -1}) {
    fake::state().next["avf_vm_state"] = s;
    EXPECT_EQ(vm->state(), s >= 0 && s <= 5 ? s : 3) << s;
  }
  uint8_t buf[32];
  // A non-negative answer is the number of bytes read, so 5 comes back as the value.
  fake::state().next["avf_console_read"] = 5;
  EXPECT_EQ(vm->read_console(buf).value(), 5u);
  // In the from_ffi table -3 means VmCreation, yet a failed read must be reported as Console, so
  // read_console cannot simply map the code through that table.
  fake::state().next["avf_console_read"] = -3;
  fake::state().last_error = "console read failed: errno 5";
  EXPECT_EQ(vm->read_console(buf).error(), AvfError(K::Console, "console read failed: errno 5"));
  fake::state().next["avf_console_write"] = -9;
  EXPECT_EQ(vm->write_console(std::span<const uint8_t>(buf, 4)).error().kind(), K::Console);
  // One return value carries both outcomes: 40022 is the host port, while the negative -7 below is
  // an error code that maps to Network.
  fake::state().next["vzlx_vm_nat_host_port"] = 40022;
  EXPECT_EQ(vm->nat_host_port(22).value(), 40022);
  fake::state().next["vzlx_vm_nat_host_port"] = -7;
  EXPECT_EQ(vm->nat_host_port(22).error().kind(), K::Network);
  // The prefix appears twice in the expected text because to_string() adds its own to a library
  // message that already begins with the same words.
  fake::state().next["avf_vm_stop"] = -5;
  fake::state().last_error = "VM stop failed: x";
  EXPECT_EQ(vm->stop().error().to_string(), "VM stop failed: VM stop failed: x");

  // Both the moved-from object and the new owner are destroyed at the end of this test, and the
  // live count in TearDown must still come out as zero.
  VirtualMachine moved = std::move(*vm);
  (void)moved;
}

TEST_F(Wrapper, BadArgumentsFailBeforeTheLibraryAndReleaseTheHandleOnce) {
  using Step = VmConfig::Step;
  // Strings with an embedded NUL are built with an explicit length, since a plain C string would
  // end at the NUL. In the disk case 0xc3 opens a two-byte sequence that 0x28 cannot continue, so
  // only the first byte is replaced and the "(" survives. Bad paths give InvalidPath with the path
  // as message, whereas other strings give InvalidArgument naming the parameter.
  struct Case {
    const char* name;
    std::function<Step(VmConfig)> step;
    AvfError error;
    std::string entry;  // the library entry that must not have been called
  } cases[] = {
      {"tag NUL", [](VmConfig c) { return std::move(c).add_shared_directory(std::string_view("t\0g", 3), "/x", false); },
       AvfError(K::InvalidArgument, "tag contains null byte"), "avf_config_add_shared_dir"},
      {"share path", [](VmConfig c) { return std::move(c).add_shared_directory("t", "/x/\xff", false); },
       AvfError(K::InvalidPath, "/x/\xEF\xBF\xBD"), "avf_config_add_shared_dir"},
      {"mac NUL", [](VmConfig c) { return std::move(c).add_nat_network_with_mac(std::string_view("0\0", 2)); },
       AvfError(K::InvalidArgument, "mac address contains null byte"), "avf_config_add_nat_network_with_mac"},
      {"vmnet mode NUL",
       [](VmConfig c) {
         return std::move(c).add_vmnet_network_with_mac("net", std::string_view("sh\0red", 6), "10.0.0.1",
                                                        "255.255.255.0", "02:00:00:00:00:01");
       },
       AvfError(K::InvalidArgument, "network mode contains null byte"), "avf_config_add_vmnet_network_with_mac"},
      {"disk utf8", [](VmConfig c) { return std::move(c).add_disk("/img/\xc3\x28", true); },
       AvfError(K::InvalidPath, "/img/\xEF\xBF\xBD("), "avf_config_add_disk"},
      {"usb NUL", [](VmConfig c) { return std::move(c).add_usb_mass_storage(std::string("/a\0b", 4), true); },
       AvfError(K::InvalidPath, std::string("/a\0b", 4)), "avf_config_add_usb_mass_storage"},
      {"efi utf8", [](VmConfig c) { return std::move(c).efi_boot("/\xfe"); },
       AvfError(K::InvalidPath, "/\xEF\xBF\xBD"), "avf_config_set_efi_boot"},
  };
  for (auto& c : cases) {
    // Starts each case with fresh counters, so the single destroy expected below belongs to this
    // case alone.
    fake::reset();
    auto r = c.step(VmConfig::create(1, 0));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().to_string();
    // The step took the config by value and returned only an error, so the handle must already be
    // released while r is still in scope. Two releases would mean that a moved-from config let go
    // of it again.
    EXPECT_EQ(fake::state().config_destroys, 1) << c.name;
    // Log entries hold the name followed by arguments, so this is a prefix test: rfind with
    // position 0 can match only at the start.
    for (auto& call : calls()) EXPECT_EQ(call.rfind(c.entry, 0), std::string::npos) << c.name;
  }
  EXPECT_EQ(AvfError(K::InvalidPath, "/x/\xEF\xBF\xBD").to_string(), "path contains invalid UTF-8: /x/\xEF\xBF\xBD");
}

TEST_F(Wrapper, LibraryFailuresReleaseTheHandleAndCarryTheMessage) {
  // Code -6 selects the Disk kind, and last_error supplies the text after its prefix.
  fake::state().next["avf_config_add_disk"] = -6;
  fake::state().last_error = "disk attach failed: nope";
  auto r = VmConfig::create(1, 0).add_disk("/a.img", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "disk error: disk attach failed: nope");
  EXPECT_EQ(fake::state().config_destroys, 1);

  // Clears the destroy count left by the disk failure, which would otherwise add to the one
  // expected below.
  fake::reset();
  fake::state().next["avf_vm_create"] = -3;
  fake::state().last_error = "VM creation failed: config invalid: x";
  auto vm = VirtualMachine::create(VmConfig::create(1, 0));
  ASSERT_FALSE(vm.has_value());
  EXPECT_EQ(vm.error().kind(), K::VmCreation);
  // Creation consumes the config even when it fails. No VM handle came into being, so there must
  // be no VM destroy either.
  EXPECT_EQ(fake::state().config_destroys, 1);
  EXPECT_EQ(fake::state().vm_destroys, 0);

  // A configuration dropped without a machine is released by its destructor, once.
  fake::reset();
  {
    VmConfig a = VmConfig::create(1, 0);
    // The move must leave a without a handle: b is destroyed first and releases it, then the
    // destructor of a has nothing to do.
    VmConfig b = std::move(a);
  }
  EXPECT_EQ(fake::state().config_destroys, 1);
}

TEST_F(Wrapper, MacPlatformStepAndMachineIdentifiers) {
  const std::vector<uint8_t> model = {'h', 'w'}, id = {'i', 'd', '!'};
  // The first call passes an empty identifier, which must reach the library as a null pointer with
  // length 0. The second passes three bytes, logged as id:3.
  auto cfg = VmConfig::create(1, 0).use_macos_platform(model, {}, "/v/aux").value().use_macos_platform(model, id, "/v/aux");
  ASSERT_TRUE(cfg.has_value());
  std::vector<std::string> want = {"avf_config_create(1,0)", "avf_config_use_macos_platform(hw,null:0,/v/aux)",
                                   "avf_config_use_macos_platform(hw,id:3,/v/aux)"};
  EXPECT_EQ(calls(), want);
  fake::state().next["avf_config_use_macos_platform"] = -21;
  fake::state().last_error = "macOS platform setup failed: invalid macOS hardware model bytes";
  auto bad = std::move(*cfg).use_macos_platform(model, id, "/v/aux");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "macOS platform configuration error: macOS platform setup failed: invalid macOS hardware model bytes");
  // The path is not valid UTF-8, so the kind is InvalidPath and not the MacOsPlatform that a
  // library failure gives.
  auto path = VmConfig::create(1, 0).use_macos_platform(model, id, "/v/\xff");
  EXPECT_EQ(path.error().kind(), K::InvalidPath);

  // A positive answer is the identifier's length. The wrapper offers 1024 bytes and must cut the
  // result to the 25 in use, with the last of them, at index 24, intact.
  fake::state().next["avf_macos_new_machine_id"] = 25;
  auto made = vzlink::macos::new_machine_identifier();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->size(), 25u);
  EXPECT_EQ((*made)[24], 25);
  EXPECT_EQ(calls().back(), "avf_macos_new_machine_id(1024)");
  // A negative answer is an error code and must not be taken for a length.
  fake::state().next["avf_macos_new_machine_id"] = -21;
  fake::state().last_error = "machine identifier buffer too small (need 25, have 0)";
  EXPECT_EQ(vzlink::macos::new_machine_identifier().error(),
            AvfError(K::MacOsPlatform, "machine identifier buffer too small (need 25, have 0)"));

  fake::state().next["avf_config_add_vmnet_network_with_mac"] = -7;
  fake::state().last_error = "vmnet network attach failed: vmnet network attachments require macOS 26+";
  auto net = VmConfig::create(1, 0).add_vmnet_network_with_mac("n1", "nat", "10.88.0.1", "255.255.255.0",
                                                                "02:00:00:00:00:01");
  EXPECT_EQ(net.error().to_string(),
            "network error: vmnet network attach failed: vmnet network attachments require macOS 26+");
}

}  // namespace

namespace {

TEST_F(Wrapper, DisplayWindowCalls) {
  auto vm = VirtualMachine::create(VmConfig::create(1, 0));
  ASSERT_TRUE(vm.has_value());
  // Drops the entries logged while creating the machine, so the checks below see window calls
  // only.
  calls().clear();

  // The title is checked before the library is reached, hence the empty log.
  auto bad = vzlink::graphics::open_display_window(*vm, std::string_view("a\0b", 3), 640, 480);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid argument: title contains null byte");
  EXPECT_TRUE(calls().empty());

  // The height is above 2147483647, the largest signed 32-bit value, so it would be logged as a
  // different number if it were narrowed to int on the way.
  EXPECT_TRUE(vzlink::graphics::open_display_window(*vm, "guest", 640, 4000000000u).has_value());
  EXPECT_EQ(calls(), std::vector<std::string>{"avf_vm_open_display_window(guest,640,4000000000)"});

  // Whatever the entries answer: close ignores it, any non-zero reads as open.
  fake::state().next["avf_vm_close_display_window"] = -5;
  vzlink::graphics::close_display_window();
  for (auto [answer, open] : std::array<std::pair<int64_t, bool>, 3>{{{0, false}, {1, true}, {-1, true}}}) {
    fake::state().next["avf_vm_display_window_is_open"] = answer;
    EXPECT_EQ(vzlink::graphics::display_window_is_open(), open) << answer;
  }
}

}  // namespace
