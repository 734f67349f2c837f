/*
 * Spawns a python3 web server with its standard output on a pipe and learns the port from the
 * first line it prints. An object is built only after that line has been parsed, so pid and port
 * are known for its whole life. The destructor kills that process and waits for it.
 */
#include "support/file_server.hpp"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace kel_ctrl::test {

std::unique_ptr<FileServer> FileServer::start(const std::filesystem::path& root) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 loses close-on-exec, so the child keeps just that one. The parent
  // closes its own write end after the spawn, so a child that dies early ends the read loop with
  // end of file.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string dir = root.string();
  // Port 0 lets the kernel choose, and -u stops Python from buffering the line that names the
  // choice.
  std::vector<std::string> args = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    std::fprintf(stderr, "file server: python3 did not start\n");
    return nullptr;
  }
  // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(fds[0], &c, 1) == 1) line.push_back(c);
  ::close(fds[0]);
  auto at = line.find(" port ");
  if (at == std::string::npos) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "file server: no port in '%s'\n", line.c_str());
    return nullptr;
  }
  // " port " is six characters long, so the digits start at at + 6, and stoul stops at the space
  // behind them.
  const auto port = static_cast<std::uint16_t>(std::stoul(line.substr(at + 6)));
  return std::unique_ptr<FileServer>(new FileServer(pid, port));
}

FileServer::~FileServer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace kel_ctrl::test
