/*
 * Runs a nats-server child process over a scratch folder that holds its ports file, log and
 * JetStream store. start() makes the folder and calls launch(), which spawns the program, waits
 * for the ports file and then for the INFO greeting, and only then records the port. kill() and
 * restart() keep the folder and the port, so the store outlives the process; the destructor ends
 * the process and removes the folder. A pid_ above 0 means a child that still has to be reaped, -1
 * that there is none.
 */
#include "support/nats_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True once the server sends its INFO greeting on a fresh connection.
bool greets(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto addr = loopback(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // A connection alone proves only that the kernel accepted it. The poll gives the server one
    // second to speak, so a silent listener cannot block recv.
    pollfd p{fd, POLLIN, 0};
    char buf[5] = {};
    if (::poll(&p, 1, 1000) == 1 && ::recv(fd, buf, 5, MSG_WAITALL) == 5) {
      ok = std::string_view(buf, 5) == "INFO ";
    }
  }
  ::close(fd);
  return ok;
}

// The client port from the ports file the server writes once its listeners are up.
std::optional<std::uint16_t> port_from_ports_file(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".ports") continue;
    std::ifstream in(entry.path());
    // With exceptions off, a file caught half written parses to a discarded value, is no object,
    // and gives nullopt; launch() then simply asks again.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains("nats") || doc["nats"].empty()) return std::nullopt;
    std::string url = doc["nats"][0].get<std::string>();
    auto colon = url.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(url.substr(colon + 1)));
  }
  return std::nullopt;
}

}  // namespace

std::uint16_t NatsServer::free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding port 0 makes the kernel choose a port, which getsockname writes back into addr.
  auto addr = loopback(0);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::unique_ptr<NatsServer> NatsServer::start(Options options) {
  std::unique_ptr<NatsServer> server(new NatsServer());
  std::string templ = (fs::temp_directory_path() / "nats-peer-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return nullptr;
  }
  server->dir_ = templ;
  server->options_ = std::move(options);
  // On failure the destructor kills a child that is still running and removes the folder.
  if (!server->launch(-1)) return nullptr;
  return server;
}

bool NatsServer::launch(int port) {
  // Port -1 lets the server pick a free port itself; the ports file tells which.
  std::error_code ec;
  // A killed server leaves its ports file behind; without this removal the loop below could take
  // the old file for the new server's.
  for (const auto& entry : fs::directory_iterator(dir_, ec))
    if (entry.path().extension() == ".ports") fs::remove(entry.path(), ec);
  std::vector<std::string> args = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port),
                                   "--ports_file_dir", dir_.string(),
                                   "-l", (dir_ / "server.log").string()};
  if (options_.jetstream) {
    args.insert(args.end(), {"-js", "-sd", (dir_ / "store").string()});
  }
  if (options_.token) args.insert(args.end(), {"--auth", *options_.token});
  if (options_.user_password) {
    args.insert(args.end(), {"--user", options_.user_password->first,
                             "--pass", options_.user_password->second});
  }
  // argv points into the strings of args, so args must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawnp(&pid_, "nats-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    pid_ = -1;
    fmt::print(stderr, "cannot start nats-server: {}\n", std::strerror(rc));
    return false;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that has already exited is reaped here, and pid_ is cleared so that nothing later
    // signals a process number that is no longer ours.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      fmt::print(stderr, "nats-server exited at start:\n{}\n", log());
      return false;
    }
    if (auto got = port_from_ports_file(dir_); got && greets(*got)) {
      port_ = *got;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child may still be running; pid_ stays set so that kill() or the destructor can reap it.
  fmt::print(stderr, "nats-server did not come up:\n{}\n", log());
  return false;
}

void NatsServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool NatsServer::restart() {
  kill();
  // Passing the recorded port instead of -1 keeps url() valid for clients that already hold it.
  return launch(port_);
}

NatsServer::~NatsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string NatsServer::url() const { return fmt::format("nats://127.0.0.1:{}", port_); }

std::string NatsServer::log() const {
  std::ifstream in(dir_ / "server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kel_ctrl::test
