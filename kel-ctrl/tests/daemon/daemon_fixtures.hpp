#pragma once
// Helpers of the daemon's tests: a private temporary folder, whole-file reads, the dev-cloud
// stand-in and the built tovvmd run as a process of its own.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <thread>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc/child.hpp"
#include "proc/run_coro.hpp"
#include "support/as_user.hpp"
#include "support/scoped_env.hpp"

namespace daemon_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovvmd-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs one coroutine to its end on a private io_context.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

inline std::string tool(const char* name) { return std::string(TOVVM_SOURCE_DIR) + "/tools/bin/" + name; }

// The cloud's registration and key-exchange routes, as the daemon calls them.
constexpr const char* kRegisterPath = "/internal/kel-ctrl/backend-servers/register";
constexpr const char* kExchangePath = "/api/api-keys/exchange";

// The dev-cloud stand-in on a free loopback port, stopped when the fixture ends.
class DevCloud {
 public:
  explicit DevCloud(std::vector<std::string> extra = {}) : log_(dir_.path() / "requests.jsonl") {
    std::vector<std::string> argv{tool("dev-cloud"), "--log", log_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // Spawned, not forked: the test process has threads, and a forked child of it must not
    // allocate (or run fork handlers) before its exec.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw std::runtime_error("dev-cloud did not start: " + std::string(std::strerror(spawned)));
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    auto colon = line.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("dev-cloud did not start: " + line);
    url_ = "http://127.0.0.1:" + line.substr(colon + 1);
  }
  ~DevCloud() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  const std::string& url() const { return url_; }
  // Every request seen so far, in arrival order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> requests_to(const std::string& method, const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests())
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::string url_;
};

// True once the process has a handler of its own for the signal (SigCgt in /proc).
inline bool catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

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
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Signs the built daemon in the signature store of `home` (its start-up checks its entitlement).
inline void sign_into(const TempDir& home) {
  kel_ctrl::proc::Command sign{.program = std::string(TOVVM_SOURCE_DIR) + "/tools/bin/codesign",
                               .args = {"--sign", "-", "--entitlements",
                                        std::string(TOVVM_SOURCE_DIR) + "/kel-ctrl/entitlements.xml", "--force", kExe},
                               .env = {{"CODESIGN_STORE", (home.path() / "codesign.json").string()}},
                               .inherit_env = true};
  auto signed_ = kel_ctrl::test::run_coro([&] { return kel_ctrl::proc::run(sign); });
  ASSERT_TRUE(signed_ && signed_->status.success());
}

// One signed daemon, its own data directory and a clean environment (`env` adds to it and may
// set PATH); killed if still running. With `as_uid` it runs as that user.
class Daemon {
 public:
  Daemon(const TempDir& home, const std::filesystem::path& data, std::vector<std::string> args,
         std::map<std::string, std::string> env = {}, std::optional<std::uint32_t> as_uid = std::nullopt)
      : out_(data.parent_path() / (data.filename().string() + ".out")),
        err_(data.parent_path() / (data.filename().string() + ".err")) {
    env.emplace("PATH", kel_ctrl::test::tools_path() + ":/usr/local/bin:/usr/bin:/bin");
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
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      for (auto& e : envs) envp.push_back(e.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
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
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  // The process has ended (it stays unreaped until `wait`).
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid_;
  }
  bool prints(const std::string& text) const {
    return eventually([&] { return out().find(text) != std::string::npos || exited(); }) &&
           out().find(text) != std::string::npos;
  }
  // The exit status once the process ends by itself (-1 when it ended by a signal).
  int wait() {
    if (pid_ <= 0) return -1;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The signal once the daemon waits for it (before that, the default action would end it).
  int terminate(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    if (sig != SIGKILL) {
      EXPECT_TRUE(eventually([&] { return catches(pid_, sig); }));
    }
    ::kill(pid_, sig);
    return wait();
  }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
};

}  // namespace daemon_test
