#pragma once
// The built tovvmd as a child of a test: signed into a signature store of the test's own, run
// with a clean environment and its own data directory, killed if it outlives the test.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon_fixtures.hpp"
#include "proc/child.hpp"
#include "proc/run_coro.hpp"
#include "support/as_user.hpp"
#include "support/scoped_env.hpp"

namespace daemon_test {

using namespace std::chrono_literals;

inline const std::string kExe = std::string(TOVVM_BINARY_DIR) + "/kel-ctrl/tovvmd";

inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

template <class Pred>
inline bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One signed daemon, its own data directory and a clean environment; killed if still running.
// With `as_uid` it runs as that user.
class Daemon {
 public:
  Daemon(const TempDir& home, const std::filesystem::path& data, std::vector<std::string> args,
         std::map<std::string, std::string> env = {}, std::optional<std::uint32_t> as_uid = std::nullopt)
      : out_(data.parent_path() / (data.filename().string() + ".out")),
        err_(data.parent_path() / (data.filename().string() + ".err")) {
    env["PATH"] = kel_ctrl::test::tools_path() + ":/usr/local/bin:/usr/bin:/bin";
    // The tunnel's endpoint binds loopback only and uses no home relay unless a test says so.
    env.emplace("TOV_PROXY_BIND", "127.0.0.1:0");
    env.emplace("TOV_PROXY_RELAYS", "");
    env["HOME"] = home.path().string();
    env["KEL_DATA_DIR"] = data.string();
    env["CODESIGN_STORE"] = (home.path() / "codesign.json").string();
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    args.insert(args.begin(), kExe);
    if (as_uid) {
      auto prefix = kel_ctrl::test::setpriv_as(*as_uid);
      args.insert(args.begin(), prefix.begin(), prefix.end());
    }
    // Built before the fork: the child of a threaded process must not allocate before its exec.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : envs) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  bool prints(const std::string& text) const {
    return eventually([&] { return out().find(text) != std::string::npos || exited(); }) &&
           out().find(text) != std::string::npos;
  }
  // The exit status once the process ends by itself (-1 when it ended by a signal).
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The signal once the daemon waits for it (before that, the default action would end it).
  int terminate(int sig = SIGTERM) {
    EXPECT_TRUE(eventually([&] { return daemon_test::catches(pid_, sig); }));
    ::kill(pid_, sig);
    return wait();
  }

 private:
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid_;
  }
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
};

// Records the daemon's entitlement in the signature store of `home`.
inline void sign_daemon(const TempDir& home) {
  kel_ctrl::proc::Command sign{.program = std::string(TOVVM_SOURCE_DIR) + "/tools/bin/codesign",
                               .args = {"--sign", "-", "--entitlements",
                                        std::string(TOVVM_SOURCE_DIR) + "/kel-ctrl/entitlements.xml", "--force", kExe},
                               .env = {{"CODESIGN_STORE", (home.path() / "codesign.json").string()}},
                               .inherit_env = true};
  auto signed_ = kel_ctrl::test::run_coro([&] { return kel_ctrl::proc::run(sign); });
  ASSERT_TRUE(signed_ && signed_->status.success());
}

}  // namespace daemon_test
