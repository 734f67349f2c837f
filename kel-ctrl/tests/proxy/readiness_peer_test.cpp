// The readiness probe against a real sshd on a loopback port: its banner makes it ready at once.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proxy/readiness.hpp"
#include "support/guest_double.hpp"
#include "support/nats_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

// Starts a real sshd with a throwaway key and configuration in a temporary directory, waits for
// its banner, and then runs the readiness probe against it by address and by name. The daemon
// belongs to one object, which stops it when the test ends. Without an installed sshd the test is
// skipped.
extern char** environ;

namespace kel_ctrl::proxy {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

// sshd -D under the test's supervision, killed and reaped at the end.
class Sshd {
 public:
  // Any failure leaves pid_ at -1, which makes wait_ready() return false without waiting.
  explicit Sshd(const std::filesystem::path& dir) {
    ::mkdir("/run/sshd", 0755);
    auto key = dir / "host_key";
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key.string()).c_str()) != 0) return;
    port_ = test::NatsServer::free_loopback_port();
    auto config = dir / "sshd_config";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before sshd reads it.
    std::ofstream(config) << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << key.string()
                          << "\nPidFile " << (dir / "sshd.pid").string()
                          << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n";
    // argv points into these strings, so they must live until the spawn call. With -D sshd stays
    // in the foreground, so pid_ is the daemon itself.
    std::string cfg = config.string(), log = (dir / "sshd.log").string();
    std::vector<char*> argv{const_cast<char*>(kSshd), const_cast<char*>("-D"), const_cast<char*>("-f"), cfg.data(),
                            const_cast<char*>("-E"), log.data(), nullptr};
    if (::posix_spawn(&pid_, kSshd, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Sshd() {
    // The guard matters: kill() with -1 would signal every process it may reach. Waiting
    // afterwards leaves no zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool wait_ready() const {
    // A hundred rounds with pauses of 100 ms allow at least ten seconds for the start.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (test::greets_with_ssh_banner("127.0.0.1", port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST(ReadinessProbePeer, ListeningSshdIsReady) {
  if (::access(kSshd, X_OK) != 0) GTEST_SKIP() << "openssh-server is not installed";
  test::TempDir dir;
  Sshd sshd(dir.path());
  ASSERT_TRUE(sshd.wait_ready()) << "sshd did not come up";
  boost::asio::io_context io;
  ProbeTimings fast{std::chrono::milliseconds(500), std::chrono::milliseconds(200), std::chrono::milliseconds(10)};
  EXPECT_TRUE(test::run_awaitable(io, probe_tcp_readiness("127.0.0.1:" + std::to_string(sshd.port()), 3, fast)));
  // The name form resolves like any TCP connect does.
  EXPECT_TRUE(test::run_awaitable(io, probe_tcp_readiness("localhost:" + std::to_string(sshd.port()), 3, fast)));
}

}  // namespace
}  // namespace kel_ctrl::proxy
