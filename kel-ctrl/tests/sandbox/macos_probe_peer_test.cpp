// The macOS bootstrap probe: a stopped guest is started, its live address probed on the SSH
// and screen-sharing ports (a guest double in a network namespace of its own), and a loopback
// address is never probed.
#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <gtest/gtest.h>

#include "sandbox/make_manager.hpp"
#include "sandbox/manager.hpp"
#include "support/guest_double.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"

namespace kel_ctrl::test {
namespace {

// A handle whose address the test chooses; everything else is a no-op.
class AddressHandle final : public driver::VmHandle {
 public:
  // Execute answers with a default response, so whatever a probe reports comes from the network
  // and not from this handle.
  explicit AddressHandle(driver::VmAddresses addrs) : addrs_(std::move(addrs)) {}
  driver::Task<void> start() override { co_return Result<void>{}; }
  driver::Task<void> stop() override { co_return Result<void>{}; }
  driver::Task<models::ExecuteCommandResponse> execute(std::string) override {
    co_return models::ExecuteCommandResponse{};
  }
  driver::Task<void> run_interactive_shell(std::optional<std::string>) override {
    co_return std::unexpected(AppError::invalid_request("no shell"));
  }
  boost::asio::awaitable<driver::VmMetrics> get_metrics() override { co_return driver::VmMetrics{.running = true}; }
  std::optional<driver::VmAddresses> vm_addresses() const override { return addrs_; }

 private:
  driver::VmAddresses addrs_;
};

// The address is read when create_sandbox runs, not when the back end is built. A test can
// therefore assign through its own pointer after SetUp and the next handle made reports the new
// value, while handles made earlier keep their copy.
class AddressBackend final : public driver::VmBackend {
 public:
  explicit AddressBackend(std::shared_ptr<driver::VmAddresses> next) : next_(std::move(next)) {}
  driver::Task<std::unique_ptr<driver::VmHandle>> create_sandbox(const driver::CreateParams&) const override {
    co_return std::make_unique<AddressHandle>(*next_);
  }
  bool supports_sandbox_type(models::SandboxType) const override { return true; }
  // Matches the kind that store() writes into each record; SetUp registers no other back end.
  driver::BackendType backend_type() const override { return driver::BackendType::AppleVirt; }

 private:
  std::shared_ptr<driver::VmAddresses> next_;
};

class MacOsProbe : public ::testing::Test {
 protected:
  TempDir dir;
  // This initializer reads dir's path, so dir has to stay declared above it.
  ScopedEnv data{"KEL_DATA_DIR", (dir.path() / "data").c_str()};
  ScopedEnv usage{"USAGE_NATS_URL", ""};
  ScopedEnv s3{"S3_ENABLED", nullptr};
  boost::asio::io_context io;
  std::shared_ptr<driver::VmAddresses> next = std::make_shared<driver::VmAddresses>();
  // Declared after io so that it is destroyed first, while the io_context still exists.
  std::optional<sandbox::SandboxManager> manager;

  void SetUp() override {
    std::vector<std::unique_ptr<driver::VmBackend>> backends;
    backends.push_back(std::make_unique<AddressBackend>(next));
    sandbox::ManagerOptions options;
    options.registry = driver::BackendRegistry::with_backends(std::move(backends));
    auto made = make_manager(io, false, std::move(options));
    // Returns from SetUp on failure, before the result is dereferenced below.
    ASSERT_TRUE(made) << made.error().joined();
    manager.emplace(std::move(*made));
  }

  // A stored, stopped Apple VM sandbox of that image.
  void store(const std::string& id, const std::string& image, std::optional<std::string> user = std::nullopt) {
    // The slug drops the three characters of "sb-": sb-ac000001 becomes mac-ac000001, so different
    // ids give different slugs. An id shorter than three characters would make substr throw.
    auto meta = models::SandboxMeta::create(id, "Mac", "mac-" + id.substr(3), models::SandboxType::Shell, image, {},
                                            3600, std::nullopt, driver::BackendType::AppleVirt, std::nullopt,
                                            std::nullopt);
    auto record = meta.to_persisted(std::nullopt, std::nullopt);
    record.macos_guest_user = std::move(user);
    // Only the persisted record is written and no handle is inserted, which is why the sandbox
    // counts as stopped until a probe starts it.
    ASSERT_TRUE(manager->state().persistence.save_sandbox_metadata(record));
  }

  Result<sandbox::SandboxManager::MacOsProbe> probe(const std::string& id) {
    return run_awaitable(io, manager->apple_virt_probe_macos_bootstrap(id));
  }
};

TEST_F(MacOsProbe, StartsTheGuestAndProbesItsLiveAddress) {
  GuestDouble guest(GuestOptions{.password = "pw"});
  if (!guest.failure().empty()) SKIP_MISSING() << guest.failure();
  // The script listens but does not accept: the kernel completes the handshake from the backlog,
  // which is enough for a port to look open. The long sleep keeps the process, and with it the
  // socket, alive during the test.
  guest.spawn("exec python3 -c \"import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, "
              "socket.SO_REUSEADDR, 1); s.bind(('" + guest.guest_ip() + "', 5900)); s.listen(); time.sleep(600)\"");
  // Waits for sshd for up to 100 rounds of 100 ms, about 10 seconds of sleep. Running out is no
  // failure here; the expectation on sshd_open below would show it.
  for (int i = 0; i < 100 && !greets_with_ssh_banner(guest.guest_ip(), 22); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The /dev/tcp path is a feature of bash, so the command names bash explicitly. It exits
  // non-zero until something listens on the port.
  for (int i = 0; i < 100 && guest.run("bash -c \"exec 3<>/dev/tcp/" + guest.guest_ip() + "/5900\" 2>/dev/null") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  *next = {guest.host_ip(), guest.guest_ip()};
  store("sb-ac000001", "macos-15", "alice");
  auto got = probe("sb-ac000001");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->sshd_open);
  EXPECT_TRUE(got->screensharing_open);
  EXPECT_EQ(got->guest_user, "alice");
  // It was started for the probe.
  EXPECT_TRUE(run_awaitable(io, manager->lease_shared("sb-ac000001")).has_value());
}

TEST_F(MacOsProbe, LoopbackAddressesAreNotProbedAndOtherImagesRefused) {
  // Listeners on the loopback screen-sharing port would answer a probe that should not happen.
  namespace ip = boost::asio::ip;
  // Binding with error codes does not throw, so a port already in use leads to a skip instead of a
  // failure.
  boost::system::error_code ec4, ec6;
  ip::tcp::acceptor v4(io), v6(io);
  v4.open(ip::tcp::v4());
  v4.set_option(ip::tcp::acceptor::reuse_address(true));
  // The wildcard address covers every IPv4 loopback address, so a single listener serves all the
  // IPv4 cases below.
  v4.bind({ip::address_v4::any(), 5900}, ec4);
  v6.open(ip::tcp::v6());
  v6.set_option(ip::v6_only(true));
  v6.bind({ip::address_v6::loopback(), 5900}, ec6);
  if (ec4 || ec6) GTEST_SKIP() << "port 5900 is taken on this host";
  // No accept is needed: the kernel answers connections to a listening socket, so a mistaken probe
  // would report the port as open.
  v4.listen();
  v6.listen();
  int n = 0;
  // The unspecified addresses are in the list because on Linux a connection to one of them reaches
  // the local host, just as a loopback address does.
  for (const char* loopback : {"127.0.0.1", "127.8.0.1", "0.0.0.0", "::1", "::"}) {
    SCOPED_TRACE(loopback);
    *next = {"127.0.0.1", loopback};
    // The ids run from sb-ac000010 to sb-ac000014. A fresh id per round means a fresh handle,
    // since one already live would still report the address of an earlier round.
    const std::string id = "sb-ac0000" + std::to_string(10 + n++);
    store(id, "macos-sonoma");
    auto got = probe(id);
    // A skipped address is still a successful probe with both ports reported closed, not an error.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->sshd_open);
    EXPECT_FALSE(got->screensharing_open) << "a loopback address was probed";
    EXPECT_EQ(got->guest_user, std::nullopt);
  }
  // The image name alone sets this record apart from the ones above, and the probe answers with an
  // invalid request instead of a result.
  store("sb-ac000021", "ubuntu-x");
  auto refused = probe("sb-ac000021");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid request: sandbox sb-ac000021 is not a macOS guest (image=ubuntu-x)");
}

}  // namespace
}  // namespace kel_ctrl::test
