// One ssh guest (tools/build-guest-images) created and started through the Apple VM back end on
// the built-in NAT road: the guest is reached only through its loopback forward. The tests share
// that boot; the last one stops it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/apple_virt.hpp"
#include "driver/apple_virt/guest_images.hpp"
#include "driver/apple_virt/guest_mac_disk.hpp"
#include "driver/apple_virt/owner_record.hpp"
#include "proc/writer.hpp"
#include "sandbox/reattach_handle.hpp"
#include "support/child_processes.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace av = driver::apple_virt;
using namespace std::chrono_literals;

// Boots a single guest for the whole suite and checks commands, shares, export, reattachment,
// connection reuse and host key checks against it. The suite setup prepares a private data folder
// and environment, creates the sandbox and keeps its handle in static members; the tests then
// drive that handle through one io_context. Files written in the guest and on the host outlive
// each test, so tests use their own file names and put back what they alter. The stop test has to
// stay last, since the handle refuses commands after it.
constexpr const char* kSshId = "sb-ssh-nat";

// GoogleTest builds a new fixture object for each test, so whatever must survive between tests is
// static. The raw pointers let the teardown choose the order of destruction.
class AppleVirtSshGuest : public ::testing::Test {
 protected:
  // A missing engine binary only sets the skip reason and leaves handle_ null; SetUp then turns
  // that reason into a skip for each test.
  static void SetUpTestSuite() {
    if (!fs::exists("/usr/bin/qemu-system-x86_64")) {
      skip_ = "qemu-system-x86_64 is missing";
      return;
    }
    auto images = guest_images();
    ASSERT_TRUE(images) << "tools/build-guest-images failed";
    data_ = new TempDir();
    env_.push_back(std::make_unique<ScopedEnv>("KEL_DATA_DIR", data_->path().c_str()));
    // HOME points into the temporary folder too, so keys and other files looked up below it don't
    // come from the user's own home.
    env_.push_back(std::make_unique<ScopedEnv>("HOME", data_->path().c_str()));
    const fs::path cache = data_->path() / "images" / "apple_virt" / "ssh";
    // Only the parent is created here; the recursive copy makes the image folder itself.
    fs::create_directories(cache.parent_path());
    fs::copy(*images / "ssh", cache, fs::copy_options::recursive);
    rw_ = data_->path() / "share-rw";
    ro_ = data_->path() / "share-ro";
    fs::create_directories(rw_);
    fs::create_directories(ro_);
    std::ofstream(ro_ / "seed.txt") << "seed\n";

    io_ = new boost::asio::io_context();
    // Short console waits: the default 10 s wake-up wait would dominate the run. A TCG guest
    // beside a loaded machine's other tests can be slow to open its console: that wait stays long.
    av::AppleVirtTimings t;
    t.console_wake = 60s;
    t.prime_first_wait = 2s;
    t.prime_setup_wait = 500ms;
    // The setter is static, so these timings aren't tied to the backend declared below. They are
    // set before the sandbox is created.
    av::AppleVirtBackend::set_timings_for_tests(t);
    av::AppleVirtBackend backend;
    driver::CreateParams p;
    p.id = kSshId;
    p.image = "ssh";
    p.cpus = 1;
    p.memory = 512ull << 20;
    p.mounts = {{rw_.string(), "/mnt/rw", false}, {ro_.string(), "/mnt/ro", true}};
    auto created = run_awaitable(*io_, backend.create_sandbox(p));
    ASSERT_TRUE(created) << created.error().message();
    // Ownership passes from the result's smart pointer to handle_, and the teardown deletes it.
    // The handle goes on being used after the local backend is gone.
    handle_ = dynamic_cast<av::AppleVirtHandle*>(created->release());
    auto started = run_awaitable(*io_, handle_->start());
    ASSERT_TRUE(started) << started.error().message();
  }
  // The order matters: destroy needs the io_context, the handle goes before that context, and the
  // environment is restored before the folder it names is removed. After a skipped setup handle_
  // is null and the deletes do nothing.
  static void TearDownTestSuite() {
    if (handle_) {
      (void)run_awaitable(*io_, handle_->destroy());
      delete handle_;
    }
    delete io_;
    env_.clear();
    delete data_;
  }
  void SetUp() override {
    if (!skip_.empty()) SKIP_MISSING() << skip_;
    ASSERT_NE(handle_, nullptr);
  }

  // Only a command that could not be run counts as a failure here; a non-zero exit code is
  // returned for the caller to check. The error text is evaluated only when the expectation fails,
  // so a good result is never asked for its error. After a failure the caller gets an empty
  // response and carries on.
  static models::ExecuteCommandResponse run(const std::string& cmd) {
    auto r = run_awaitable(*io_, handle_->execute(cmd));
    EXPECT_TRUE(r) << cmd << ": " << r.error().message();
    return r ? *r : models::ExecuteCommandResponse{};
  }

  // Ends the sandbox's control master as an outside cause would.
  static void end_master() {
    const fs::path sock = data_->path() / "sandboxes" / kSshId / "ssh-master" / "master.sock";
    // The x stands where ssh demands a host name; the request itself goes to the control socket. A
    // failed ASSERT returns from this helper only, not from the calling test.
    ASSERT_EQ(std::system(fmt::format("ssh -S '{}' -O exit x 2>/dev/null", sock.string()).c_str()), 0);
    // It leaves once it has taken its socket away.
    for (int i = 0; i < 250 && fs::exists(sock); ++i) std::this_thread::sleep_for(20ms);
    // The wait above gives up after 250 rounds of 20 ms, about five seconds.
    ASSERT_FALSE(fs::exists(sock));
  }

  static inline std::string skip_;
  static inline TempDir* data_ = nullptr;
  static inline std::vector<std::unique_ptr<ScopedEnv>> env_;
  static inline boost::asio::io_context* io_ = nullptr;
  static inline av::AppleVirtHandle* handle_ = nullptr;
  static inline fs::path rw_, ro_;
};

TEST_F(AppleVirtSshGuest, ExecuteOverTheLoopbackForward) {
  EXPECT_EQ(handle_->guest_ip(), std::optional<std::string>("127.0.0.1"));
  ASSERT_TRUE(handle_->ssh_port());
  // The address is the host's own loopback, so the guest's sshd has to appear on another,
  // forwarded port.
  EXPECT_NE(*handle_->ssh_port(), 22);
  auto r = run("echo a; echo b >&2; exit 4");
  EXPECT_EQ(r.stdout, "a\n");
  EXPECT_EQ(r.stderr, "b");
  // stdout keeps its newline and stderr loses its own; the two are joined by one more newline, so
  // "a\n" and "b" give "a\n\nb".
  EXPECT_EQ(r.output, "a\n\nb");
  EXPECT_EQ(r.exit_code, 4);
  // The guest knows its sandbox and runs as root.
  EXPECT_EQ(run("cat /root/.tovvm-sandbox-id").stdout, std::string(kSshId) + "\n");
}

TEST_F(AppleVirtSshGuest, OwnerRecordAndHostKeyBelongToTheSandbox) {
  auto rec = driver::apple_virt::read_owner_json(data_->path() / "sandboxes", kSshId);
  // There are two layers to check: the outer one says the read worked, the inner one that a record
  // exists.
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->owner_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ((*rec)->guest_ip, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ((*rec)->ssh_port, *handle_->ssh_port());
  EXPECT_EQ((*rec)->owner_kind, driver::apple_virt::OwnerKind::Embedded);
  const fs::path kh = data_->path() / "sandboxes" / kSshId / "known_hosts";
  const std::string text = read_text(kh);
  EXPECT_TRUE(text.starts_with(fmt::format("tovvm-{} ssh-ed25519 ", kSshId))) << text;
  // A single line means that the connections made so far have not appended further keys.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(fs::status(kh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AppleVirtSshGuest, SharesMountedReadOnlyWhereAsked) {
  // The && makes exit code 0 prove both the write to one share and the read from the other.
  auto w = run("echo from-guest > /mnt/rw/out.txt && cat /mnt/ro/seed.txt");
  EXPECT_EQ(w.exit_code, 0) << w.output;
  EXPECT_EQ(w.stdout, "seed\n");
  EXPECT_EQ(read_text(rw_ / "out.txt"), "from-guest\n");
  auto ro = run("echo nope > /mnt/ro/x.txt");
  EXPECT_NE(ro.exit_code, 0);
  // Checked on the host as well, so the refusal doesn't rest on the guest's exit code alone.
  EXPECT_FALSE(fs::exists(ro_ / "x.txt"));
}

// ssh also exits with 255 for its own connection errors, so this code could be mistaken for a lost
// connection and retried. Each run appends a line to the counter, so a retry would show as 2.
TEST_F(AppleVirtSshGuest, CommandExiting255RunsOnce) {
  auto r = run("echo x >> /root/counter; exit 255");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(run("wc -l < /root/counter").stdout, "1\n");
}

TEST_F(AppleVirtSshGuest, ExportStreamsTheRootFilesystem) {
  proc::StringWriter out;
  driver::RootfsExportOpts opts;
  auto r = run_awaitable(*io_, handle_->export_rootfs_tar(out, opts));
  ASSERT_TRUE(r) << r.error().message();
  TempDir t;
  // The temporary stream is closed at the end of this statement, so tar reads a complete file.
  std::ofstream(t.path() / "root.tar", std::ios::binary) << out.text;
  ASSERT_EQ(std::system(fmt::format("tar -tf '{}' > '{}'", (t.path() / "root.tar").string(),
                                    (t.path() / "list").string()).c_str()), 0);
  const std::string list = read_text(t.path() / "list");
  EXPECT_NE(list.find("./etc/os-release\n"), std::string::npos);
  // Process 1 exists in any running guest, so its absence from the list shows that the contents of
  // /proc were left out.
  EXPECT_EQ(list.find("./proc/1"), std::string::npos);
}

TEST_F(AppleVirtSshGuest, ReattachedHandleExecutesButLeavesTheOwnerAlone) {
  auto rec = driver::apple_virt::read_owner_json(data_->path() / "sandboxes", kSshId);
  ASSERT_TRUE(rec && *rec);
  // This handle is built from the owner record rather than from the running VM object, yet it has
  // to reach the same guest on the same port.
  sandbox::ReattachHandle other(**rec, true);
  auto r = run_awaitable(*io_, other.execute("cat /root/.tovvm-sandbox-id; exit 3"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout, std::string(kSshId) + "\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(other.ssh_port(), handle_->ssh_port());
  // This process is the embedded owner: a signal would end the test.
  auto stopped = run_awaitable(*io_, other.stop());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with(fmt::format("Invalid request: sandbox {} is owned in-process", kSshId)));
}

// The open connections of this process's children to the guest's forwarded SSH port.
std::size_t connections_to(std::uint16_t port) {
  // With -H there is no header line, so the line count is the connection count. Matching the
  // destination port counts only the client's end; on loopback the server's end has that port as
  // its source.
  const std::string cmd = fmt::format("ss -tnH state established '( dport = :{} )' | wc -l", port);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  // The buffer starts zeroed, so a failed read leaves an empty string and the result is 0.
  char buf[64] = {};
  (void)!std::fgets(buf, sizeof buf, p);
  ::pclose(p);
  return static_cast<std::size_t>(std::atoi(buf));
}

TEST_F(AppleVirtSshGuest, CommandsShareOneConnectionInAPrivateFolder) {
  // Makes sure a master is open before its folder and socket are inspected, even when this test
  // runs alone.
  run("true");
  const fs::path dir = data_->path() / "sandboxes" / kSshId / "ssh-master";
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "master.sock").type(), fs::file_type::socket);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(fmt::format("echo {}", i)).stdout, fmt::format("{}\n", i));
  EXPECT_EQ(connections_to(*handle_->ssh_port()), 1u);
  // A master that died is opened again by the next command, which runs once.
  end_master();
  // The file would hold two lines if the command were sent again after the reconnect.
  EXPECT_EQ(run("echo x >> /root/reopened; wc -l < /root/reopened").stdout, "1\n");
  EXPECT_EQ(connections_to(*handle_->ssh_port()), 1u);
}

TEST_F(AppleVirtSshGuest, ChangedHostKeyRunsNothing) {
  const fs::path kh = data_->path() / "sandboxes" / kSshId / "known_hosts";
  const std::string good = read_text(kh);
  // Opening the stream truncates the file, so the wrong key replaces the good one instead of
  // standing beside it.
  std::ofstream(kh) << fmt::format("tovvm-{} ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKHbr5kPIyPf3kx1mTrYxkxWmXQYbeN0ksQdkJEmtQxK\n", kSshId);
  // The open master checked the key when it connected; the next connection checks it again.
  end_master();
  // Called on the handle directly, because run() would record the expected error as a test
  // failure.
  auto r = run_awaitable(*io_, handle_->execute("touch /root/host-key-ran"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Host key verification failed."), std::string::npos) << r.error().message();
  // The good key must be back before the next command, which has to open a new connection and
  // finds that the file was never created.
  std::ofstream(kh) << good;
  EXPECT_NE(run("ls /root/host-key-ran").exit_code, 0);
}

TEST_F(AppleVirtSshGuest, SecondEngineOnTheSameRootfsGetsThreeAttempts) {
  av::AppleVirtTimings t;
  t.start_retry_pause = 100ms;
  // This replaces the suite's timings as a whole: the pause between attempts is shortened, while
  // the console waits return to their defaults.
  av::AppleVirtBackend::set_timings_for_tests(t);
  av::AppleVirtBackend backend;
  driver::CreateParams p;
  p.id = kSshId;
  p.image = "ssh";
  p.cpus = 1;
  p.memory = 256ull << 20;
  auto second = run_awaitable(*io_, backend.create_sandbox(p));
  ASSERT_TRUE(second) << second.error().message();
  // Creating the same id again succeeds while the first engine runs; the clash over the rootfs
  // appears only at start.
  auto r = run_awaitable(*io_, (*second)->start());
  ASSERT_FALSE(r);
  const std::string m = r.error().message();
  EXPECT_TRUE(m.starts_with("Failed to create sandbox: VM start failed after 3 attempt(s): ")) << m;
  EXPECT_NE(m.find(fmt::format(" — the rootfs is still attached to another process. Check `lsof "
                               "~/.tovu/sandboxes/{}/rootfs.img`",
                               kSshId)),
            std::string::npos)
      << m;
  (void)run_awaitable(*io_, (*second)->destroy());
  // The first engine still serves its guest.
  EXPECT_EQ(run("echo still").stdout, "still\n");
}

TEST_F(AppleVirtSshGuest, StopEndsTheEngineAndTheRecord) {
  // Without this check, the empty list after the stop would prove nothing.
  ASSERT_FALSE(children_named("qemu-system").empty());
  auto r = run_awaitable(*io_, handle_->stop());
  ASSERT_TRUE(r);
  EXPECT_FALSE(handle_->running());
  EXPECT_TRUE(children_named("qemu-system").empty());
  // The shared ssh master is a child process as well, and has to end along with the engine.
  EXPECT_TRUE(children_named("ssh").empty());
  EXPECT_FALSE(fs::exists(data_->path() / "sandboxes" / kSshId / "ssh-master" / "master.sock"));
  EXPECT_FALSE(fs::exists(data_->path() / "sandboxes" / kSshId / "owner.json"));
  auto after = run_awaitable(*io_, handle_->execute("true"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Failed to execute command: VM is not running");
}

}  // namespace
}  // namespace kel_ctrl::test
