// The library on a real guest: one kitchen-sink VM booted once for the whole program, plus
// short-lived VMs where a test needs a machine of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "guest.hpp"
#include "vzlink_linux.h"

using namespace vzlink_test;
namespace fs = std::filesystem;

namespace {

// Set up once for the suite and used by each KitchenSink test, so what one test does to the guest
// is seen by the next.
fs::path g_dir;
void* g_vm = nullptr;
Console* g_con = nullptr;

// Writes head at the start and then sets the length, so the rest reads as zeros without being
// written. The stream is closed first so that head is in the file before its length is set; a head
// longer than size would be cut.
void make_file(const fs::path& p, size_t size, const std::string& head = {}) {
  std::ofstream f(p, std::ios::binary);
  f << head;
  f.close();
  fs::resize_file(p, size);
}

// The tests share one running guest and count on gtest's declaration order: the last of them
// powers it off, so a new test that needs the guest has to come before that one.
class KitchenSink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = fs::temp_directory_path() / ("vzlink-vm-test-" + std::to_string(getpid()));
    fs::create_directories(g_dir / "share-rw");
    // QEMU splits its option strings at commas, so the comma in this path, like the one in the tag
    // r,o below, has to be escaped on the way to the engine.
    fs::create_directories(g_dir / "share,ro");
    std::ofstream(g_dir / "share,ro" / "hello.txt") << "from the host\n";
    // Size and leading text differ from disk to disk, so the guest can tell by reading eight bytes
    // which image is behind a device.
    make_file(g_dir / "disk1.img", 8 << 20, "DISK-ONE");
    make_file(g_dir / "disk2.img", 16 << 20, "DISK-TWO");
    make_file(g_dir / "usb.img", 4 << 20, "USB-DISK");

    void* c = linux_config(2, 300ull << 20);
    ASSERT_EQ(avf_config_add_disk(c, (g_dir / "disk1.img").c_str(), false), 0) << avf_last_error();
    ASSERT_EQ(avf_config_add_disk(c, (g_dir / "disk2.img").c_str(), true), 0) << avf_last_error();
    ASSERT_EQ(avf_config_add_usb_mass_storage(c, (g_dir / "usb.img").c_str(), false), 0) << avf_last_error();
    // Mixed case on purpose: the guest is later expected to report the same address in lower case.
    ASSERT_EQ(avf_config_add_nat_network_with_mac(c, "02:AB:cd:00:11:22"), 0) << avf_last_error();
    ASSERT_EQ(avf_config_add_shared_dir(c, "rw", (g_dir / "share-rw").c_str(), false), 0);
    ASSERT_EQ(avf_config_add_shared_dir(c, "r,o", (g_dir / "share,ro").c_str(), true), 0);
    ASSERT_EQ(avf_config_add_serial_console(c), 0);
    ASSERT_EQ(avf_config_add_entropy_device(c), 0);
    ASSERT_EQ(avf_config_add_memory_balloon(c), 0);
    ASSERT_EQ(avf_config_add_mac_graphics(c, 1024, 768, 80), 0);
    ASSERT_EQ(avf_vm_create(c, &g_vm), 0) << avf_last_error();
    avf_config_destroy(c);  // the VM keeps its own reference
    g_con = new Console(g_vm);
    ASSERT_EQ(avf_vm_start(g_vm), 0) << avf_last_error();
    ASSERT_TRUE(g_con->wait_for("READY\n", kBootWait));
  }
  static void TearDownTestSuite() {
    // A set-up that failed early still comes through here, hence the null check; deleting a null
    // console does nothing. The error_code overload below keeps a failed removal from throwing.
    if (g_vm) avf_vm_destroy(g_vm);
    delete g_con;
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  }
};

TEST_F(KitchenSink, GuestSeesTheConfiguredMachine) {
  Console& c = *g_con;
  EXPECT_EQ(avf_vm_state(g_vm), AVF_STATE_RUNNING);
  EXPECT_EQ(c.out("nproc"), "2");
  long mem_kib = std::stol(c.out("awk '/MemTotal/{print $2}' /proc/meminfo"));
  // The kernel keeps part of the memory for itself, so MemTotal lies below the 300 MiB (307200
  // KiB) configured; the lower bound of 204800 KiB leaves room for that.
  EXPECT_GT(mem_kib, 200 * 1024);
  EXPECT_LE(mem_kib, 300 * 1024);
  // Disks in call order, the second read-only.
  EXPECT_EQ(c.out("head -c 8 /dev/vda"), "DISK-ONE");
  EXPECT_EQ(c.out("head -c 8 /dev/vdb"), "DISK-TWO");
  EXPECT_EQ(c.out("cat /sys/block/vda/ro /sys/block/vdb/ro | tr -d '\\n'"), "01");
  // The USB disk can turn up after the shell is ready, so the guest polls for it, 100 times 0.1 s,
  // or about ten seconds.
  EXPECT_EQ(c.out("i=0; while [ ! -e /dev/sda ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; head -c 8 /dev/sda"),
            "USB-DISK");
  EXPECT_EQ(c.out("cat /sys/class/net/eth0/address"), "02:ab:cd:00:11:22");
  // Root-bus slots in configuration order: host bridge, disk, disk, USB controller (first USB
  // device), net, 9p, 9p, console, rng, balloon, gpu, then the chipset's own functions.
  EXPECT_EQ(c.out("cat /sys/bus/pci/devices/*/device | tr '\\n' ' '"),
            "0x29c0 0x1001 0x1001 0x000d 0x1000 0x1009 0x1009 0x1003 0x1005 0x1002 0x1050 0x2918 0x2922 0x2930 ");
}

TEST_F(KitchenSink, SharesAreNinePWithTheirModesAndKeepHostModesSafe) {
  Console& c = *g_con;
  // The mount sources rw and r,o are the tags given to avf_config_add_shared_dir.
  auto m = c.run("mkdir -p /mnt/rw /mnt/ro && mount -t virtiofs rw /mnt/rw && mount -t virtiofs r,o /mnt/ro");
  ASSERT_EQ(m.rc, 0) << m.out;
  EXPECT_EQ(c.out("cat /mnt/ro/hello.txt"), "from the host");
  EXPECT_NE(c.run("touch /mnt/ro/nope").rc, 0);
  // The guest's root makes a set-uid file; on the host it is a plain file of ours.
  ASSERT_EQ(c.run("echo x > /mnt/rw/suid && chown 123:456 /mnt/rw/suid && chmod 4755 /mnt/rw/suid").rc, 0);
  // The guest reads back the owner and mode it set, while the host inode checked below has
  // neither, so the share must keep them apart from the inode's own. The chown comes before the
  // chmod because changing the owner can clear the set-uid bit.
  EXPECT_EQ(c.out("stat -c '%a %u' /mnt/rw/suid"), "4755 123");
  struct stat st {};
  ASSERT_EQ(stat((g_dir / "share-rw" / "suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
  EXPECT_EQ(st.st_uid, getuid());
}

TEST_F(KitchenSink, NatGivesALeaseAndAForwardButNoHostLoopback) {
  Console& c = *g_con;
  // The commands are joined by semicolons, so rc is that of the last ip call; whether the lease
  // came is judged by the address in the output.
  auto lease = c.run("ip link set eth0 up; udhcpc -i eth0 -n -q -s /etc/udhcpc.script 2>&1; ip -4 addr show eth0");
  ASSERT_EQ(lease.rc, 0) << lease.out;
  EXPECT_NE(lease.out.find("10.0.2.15"), std::string::npos) << lease.out;

  // A host listener on 127.0.0.1 is out of the guest's reach.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one, which getsockname reads back.
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 4), 0);
  socklen_t al = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  int hp = ntohs(a.sin_port);
  EXPECT_NE(c.run("echo hi | nc -w 2 10.0.2.2 " + std::to_string(hp)).rc, 0);
  close(ls);

  // The forward reaches a guest listener.
  ASSERT_EQ(c.run("(echo from-guest | nc -l -p 2222 >/tmp/got) >/dev/null 2>&1 &").rc, 0);
  int32_t port = vzlx_vm_nat_host_port(g_vm, 2222);
  ASSERT_GT(port, 0) << avf_last_error();
  // Asking again for the same guest port must return the forward already made, not open a second
  // one.
  EXPECT_EQ(vzlx_vm_nat_host_port(g_vm, 2222), port);
  std::string got;
  // The guest's listener starts in the background and may not be ready, and the host end of a
  // forward can accept a connection before the guest does. So only received data ends the loop,
  // not a successful connect; it tries up to 50 times, 100 ms apart.
  for (int attempt = 0; attempt < 50 && got.empty(); ++attempt) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
      (void)!write(s, "from-host\n", 10);
      char buf[64];
      ssize_t n = read(s, buf, sizeof buf);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    close(s);
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, "from-guest\n");
  // The other direction: what the host wrote over the same connection is what the guest's listener
  // stored.
  EXPECT_EQ(c.out("cat /tmp/got"), "from-host");
}

TEST_F(KitchenSink, PauseResumeAndConsoleFlowControl) {
  ASSERT_EQ(avf_vm_pause(g_vm), 0) << avf_last_error();
  EXPECT_EQ(avf_vm_state(g_vm), AVF_STATE_PAUSED);
  // A second pause is refused, with the start error code but a text of its own. The rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(avf_vm_pause(g_vm), AVF_ERR_VM_START);
  EXPECT_EQ(std::string(avf_last_error()).rfind("VM pause failed: Error Domain=", 0), 0u) << avf_last_error();
  ASSERT_EQ(avf_vm_resume(g_vm), 0) << avf_last_error();
  EXPECT_EQ(avf_vm_state(g_vm), AVF_STATE_RUNNING);

  // 256 KiB is more than the pipe holds: the write returns once the guest has drained it.
  Console& c = *g_con;
  // Sent without waiting for a result, since the command cannot finish until the bytes written
  // below have arrived.
  c.send("head -c 262144 | wc -c\n");
  std::string big(262144, 'x');
  size_t off = 0;
  while (off < big.size()) {
    // A write may take only part of the buffer, so the offset moves on by the count returned.
    int64_t n = avf_console_write(g_vm, reinterpret_cast<const uint8_t*>(big.data()) + off, big.size() - off);
    ASSERT_GT(n, 0) << avf_last_error();
    off += static_cast<size_t>(n);
  }
  std::string out;
  // The marker follows once the command has ended; out then holds the text before it, with the
  // count from wc.
  ASSERT_TRUE(c.wait_for("__RC__ 0", kCommandWait, &out));
  EXPECT_NE(out.find("262144"), std::string::npos) << out;
}

// Ends the suite's shared VM, so it has to stay the last KitchenSink test.
TEST_F(KitchenSink, StopAnswersAtOnceAndTheStateFollowsThePowerOff) {
  ASSERT_EQ(avf_vm_stop(g_vm), 0) << avf_last_error();
  // The guest may or may not have begun to shut down by now, so either state is right; only
  // STOPPED would be too early.
  int32_t right_after = avf_vm_state(g_vm);
  EXPECT_TRUE(right_after == AVF_STATE_RUNNING || right_after == AVF_STATE_STOPPING) << right_after;
  EXPECT_TRUE(wait_state(g_vm, AVF_STATE_STOPPED, kCommandWait));
  EXPECT_EQ(avf_vm_stop(g_vm), AVF_ERR_VM_STOP);
  EXPECT_EQ(vzlx_vm_nat_host_port(g_vm, 22), AVF_ERR_VM_START);
}


// QEMU processes whose command line names this VM (its engine is named after its thread).
int engines_named(const std::string& name) {
  // Arguments in cmdline are separated by NUL bytes, which the string keeps, so the search covers
  // the whole command line. Entries that are not processes, and processes that end during the
  // scan, read as empty and do not match.
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    if (cmd.find("qemu-system") != std::string::npos && cmd.find(name) != std::string::npos) ++n;
  }
  return n;
}

// The names of this process's threads, each followed by a space, so that two snapshots can be
// compared.
std::string thread_names() {
  std::string all;
  for (auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string n;
    std::getline(f, n);
    all += n + " ";
  }
  return all;
}

TEST(Lifecycle, AGuestWithoutAcpiKeepsRunningAndDestroyEndsItsEngine) {
  // Taken before either VM exists, so that only threads added by this test are counted below.
  std::string before = thread_names();
  void* c = linux_config(1, 128ull << 20, "vzl.noacpi");
  avf_config_add_serial_console(c);
  void* vm = nullptr;
  ASSERT_EQ(avf_vm_create(c, &vm), 0) << avf_last_error();
  avf_config_destroy(c);
  void* c2 = linux_config(1, 0);
  void* vm2 = nullptr;
  ASSERT_EQ(avf_vm_create(c2, &vm2), 0);
  avf_config_destroy(c2);
  // One thread per VM, named after its UUID.
  std::vector<std::string> added;
  std::istringstream after(thread_names());
  for (std::string n; after >> n;)
    if (n.rfind("vzl-", 0) == 0 && before.find(n) == std::string::npos) added.push_back(n);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_NE(added[0], added[1]);
  avf_vm_destroy(vm2);

  Console con(vm);
  // The sum is worked out by the guest's shell, so the early-42 awaited below can come only from
  // the command having run, not from an echo of the typed text.
  con.send("echo early-$((40 + 2))\n");  // waits in the console until the guest reads it
  ASSERT_EQ(avf_vm_start(vm), 0) << avf_last_error();
  ASSERT_TRUE(con.wait_for("READY\n", kBootWait));
  EXPECT_TRUE(con.wait_for("early-42", kCommandWait));
  EXPECT_TRUE(con.wait_for("__RC__ 0\n", kCommandWait));
  ASSERT_EQ(avf_vm_stop(vm), 0);
  // The stop request was accepted, yet this guest does not act on it: the shell still answers and
  // the state stays RUNNING.
  EXPECT_EQ(con.out("echo still-here"), "still-here");
  EXPECT_EQ(avf_vm_state(vm), AVF_STATE_RUNNING);
  std::string name;
  // vm2 was never started and so has no engine; of the two new thread names, the one found on a
  // QEMU command line belongs to vm.
  for (auto& n : added)
    if (engines_named(n)) name = n;
  ASSERT_FALSE(name.empty());
  avf_vm_destroy(vm);  // running: its engine is killed and reaped
  // Counted at once, without polling: the engine has to be gone by the time destroy returns.
  EXPECT_EQ(engines_named(name), 0);
}

TEST(Lifecycle, AKilledProcessTakesItsEnginesWithIt) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  if (child == 0) {
    void* c = linux_config(1, 0);
    void* vm = nullptr;
    // The child leaves through _exit so that it does not run the test program's own exit handlers.
    if (avf_vm_create(c, &vm) != 0 || avf_vm_start(vm) != 0) _exit(1);
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
      std::ifstream f(e.path() / "comm");
      std::string n;
      std::getline(f, n);
      // Passes the VM's thread name to the parent, which finds the engine by it.
      if (n.rfind("vzl-", 0) == 0) (void)!write(pipefd[1], n.data(), n.size());
    }
    close(pipefd[1]);
    // Keeps the child, and with it the engine's owner, alive until the parent kills it.
    pause();
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that fails early ends the read with 0
  // instead of leaving it blocked.
  close(pipefd[1]);
  char buf[32] = {};
  ASSERT_GT(read(pipefd[0], buf, sizeof buf - 1), 0);
  close(pipefd[0]);
  std::string name = buf;
  EXPECT_EQ(engines_named(name), 1);
  // SIGKILL leaves the child no chance to clean up, so the engine must end without its help. That
  // takes a moment, hence the polling for up to ten seconds.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (engines_named(name) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engines_named(name), 0);
}

TEST(Lifecycle, ADiskHeldByAnotherEngineIsAnInvalidAttachment) {
  fs::path dir = fs::temp_directory_path() / ("vzlink-lock-" + std::to_string(getpid()));
  fs::create_directories(dir);
  make_file(dir / "shared.img", 1 << 20);
  void* vms[2] = {};
  // Both VMs are created with the same writable image and without error; the conflict shows only
  // when the second is started while the first is running.
  for (auto& v : vms) {
    void* c = linux_config(1, 0);
    ASSERT_EQ(avf_config_add_disk(c, (dir / "shared.img").c_str(), false), 0);
    ASSERT_EQ(avf_vm_create(c, &v), 0);
    avf_config_destroy(c);
  }
  ASSERT_EQ(avf_vm_start(vms[0]), 0) << avf_last_error();
  EXPECT_EQ(avf_vm_start(vms[1]), AVF_ERR_VM_START);
  std::string err = avf_last_error();
  // Lowered so that the searches do not depend on case. The cast to unsigned char is needed
  // because tolower is undefined for negative values.
  for (auto& ch : err) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(err.find("vzerrordomain code=2"), std::string::npos) << err;
  EXPECT_NE(err.find("storage device attachment is invalid"), std::string::npos) << err;
  EXPECT_EQ(avf_vm_state(vms[1]), AVF_STATE_ERROR);
  for (auto v : vms) avf_vm_destroy(v);
  fs::remove_all(dir);
}

TEST(Lifecycle, ALaunchThatNeverAnswersReadsStartingAndIsBounded) {
  fs::path dir = fs::temp_directory_path() / ("vzlink-hang-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto engine = dir / "qemu";
  std::ofstream(engine) << "#!/bin/sh\necho engine says hello >&2\nexec sleep 600\n";
  fs::permissions(engine, fs::perms::owner_all);
  setenv("VZLINK_QEMU", engine.c_str(), 1);
  setenv("VZLINK_LAUNCH_TIMEOUT", "2", 1);
  void* c = linux_config(1, 0);
  void* vm = nullptr;
  ASSERT_EQ(avf_vm_create(c, &vm), 0);
  avf_config_destroy(c);
  int32_t code = 0;
  std::string err;
  // avf_vm_start blocks until the launch is given up, so it runs in a thread of its own while this
  // one watches for STARTING. The error text is copied in the thread that made the call.
  std::thread starter([&] {
    code = avf_vm_start(vm);
    err = avf_last_error();
  });
  EXPECT_TRUE(wait_state(vm, AVF_STATE_STARTING, std::chrono::seconds(10)));
  // Joined before the variables are unset and before code and err are read, as the thread may
  // still be using them until then.
  starter.join();
  unsetenv("VZLINK_QEMU");
  unsetenv("VZLINK_LAUNCH_TIMEOUT");
  EXPECT_EQ(code, AVF_ERR_VM_START);
  EXPECT_EQ(err.rfind("VM start failed: Error Domain=VZErrorDomain Code=1 ", 0), 0u) << err;
  // What the engine wrote to stderr is carried into the error text.
  EXPECT_NE(err.find("engine says hello"), std::string::npos) << err;
  EXPECT_EQ(avf_vm_state(vm), AVF_STATE_ERROR);
  avf_vm_destroy(vm);
  fs::remove_all(dir);
}

}  // namespace
