#pragma once
// The children of this test process, read from /proc (to see that an engine child ran and went),
// a bystander process to stand where a signal must not go, and the output of a shell command.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace kel_ctrl::test {

// What `command` (run by /bin/sh) prints on standard output.
inline std::string capture(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct ChildProcess {
  pid_t pid;
  std::string comm;
};

// This process's children with their command names, from one pass over /proc (a child that
// execs between two passes would otherwise be seen under neither name).
inline std::vector<ChildProcess> child_processes() {
  std::vector<ChildProcess> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back({pid, std::move(comm)});
  }
  if (d) ::closedir(d);
  return out;
}

// The pids of this process's children whose command name contains `name`.
inline std::vector<pid_t> children_named(std::string_view name) {
  std::vector<pid_t> out;
  for (const auto& c : child_processes()) {
    if (c.comm.find(name) != std::string::npos) out.push_back(c.pid);
  }
  return out;
}

// `sleep 60`, killed and reaped when it goes out of scope.
struct Sleeper {
  pid_t pid = -1;
  Sleeper() {
    char a0[] = "sleep", a1[] = "60";
    char* argv[] = {a0, a1, nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool alive() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

}  // namespace kel_ctrl::test
