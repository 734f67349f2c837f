#pragma once
// A real nats-server on a loopback port for peer tests: started with the options a test
// asks for, stopped (killed and reaped) when the object goes.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kel_ctrl::test {

class NatsServer {
 public:
  struct Options {
    bool jetstream = true;
    std::optional<std::string> token = std::nullopt;                                  // --auth
    std::optional<std::pair<std::string, std::string>> user_password = std::nullopt;  // --user / --pass
  };

  // Starts the server and waits until it greets a client; nullptr (with the reason on
  // stderr) when it does not come up.
  static std::unique_ptr<NatsServer> start(Options options);
  static std::unique_ptr<NatsServer> start() { return start(Options{}); }

  // A loopback port that nothing listened on a moment ago (for "server is down" cases).
  static std::uint16_t free_loopback_port();

  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // nats://127.0.0.1:<port>, without credentials.
  std::string url() const;
  // The server's own log, for failure messages.
  std::string log() const;

  // Kills the server at once (SIGKILL, as a crash would) and reaps it; the store stays.
  void kill();
  // Starts it again on the same port over the same store (what JetStream kept comes back);
  // false when it does not come up.
  bool restart();

 private:
  NatsServer() = default;
  // Spawns the server on `port` (-1: one it picks) and waits for its greeting.
  bool launch(int port);
  Options options_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace kel_ctrl::test
