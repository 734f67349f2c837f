// The shell stream's server side (registry, session task, ssh on a daemon terminal) on a raw
// loopback WebSocket listener, logging into a loopback sshd: bench/shell_stream.sh drives it.
//   shell_stream_bench <ssh port> <private key> <user>
// Prints the listening port, then serves until killed.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "pty_session/pty_shell_ssh.hpp"
#include "pty_session/registry.hpp"
#include "pty_session/ws_connection.hpp"
#include "sandbox/manager.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kel_ctrl;

namespace {

// Parameters are taken by value because the coroutine is spawned detached, so its frame has to own
// the socket, registry reference and manager across suspensions.
asio::awaitable<void> serve(tcp::socket s, pty_session::RegistryPtr reg, sandbox::SandboxManager manager) {
  std::string head;
  std::array<char, 4096> buf{};
  // The whole head is searched after each read, so a blank line split over two reads, such as
  // "\r\n\r" and then "\n", is still found. A read error or end of stream drops the connection.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    head.append(buf.data(), n);
  }
  std::vector<std::pair<std::string, std::string>> extra;
  // These bytes have already left the socket, so the head goes along with it, including anything
  // that arrived after the blank line.
  auto ws = co_await pty_session::WsConnection::accept(std::move(s), head, std::move(extra), reg->timings.ws);
  if (!ws) co_return;
  co_await pty_session::handle_socket(reg, ws, "bench", std::move(manager));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <ssh port> <private key> <user>\n", argv[0]);
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  const auto ssh_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string key = argv[2], user = argv[3];
  asio::io_context io;
  auto make = []() -> asio::awaitable<std::optional<sandbox::SandboxManager::StartupResult>> {
    co_return co_await sandbox::SandboxManager::new_inner(false);
  };
  auto made = asio::co_spawn(io, make(), asio::use_future);
  // Nothing else drives the context yet, so it has to run here before the future is read;
  // otherwise get() would block forever.
  io.run();
  // Running out of work leaves the context stopped, and without a restart the later run() calls
  // would return at once.
  io.restart();
  auto startup = made.get();
  if (!startup || !*startup) {
    std::fprintf(stderr, "no sandbox manager\n");
    return 1;
  }
  sandbox::SandboxManager manager = std::move(**startup);
  auto reg = std::make_shared<pty_session::PtySessionRegistry>();
  // Replaces how the registry opens a shell: the manager and string arguments go unused, and each
  // shell is an ssh login to the loopback sshd. Key, user and port are captured by value because
  // the closure is kept in the registry.
  reg->open_shell = [ssh_port, key, user](sandbox::SandboxManager, std::string, std::uint16_t cols, std::uint16_t rows,
                                          pty_shell_ssh::EnvPairs env, std::optional<std::string> cwd)
      -> asio::awaitable<Result<pty_shell_ssh::PtyShellHandle>> {
    pty_shell_ssh::SpawnSettings settings;
    settings.key_path = key;
    settings.cols = cols;
    settings.rows = rows;
    auto remote = pty_shell_ssh::build_remote_command(cols, rows, env, cwd);
    auto command = pty_shell_ssh::ssh_command("127.0.0.1", ssh_port, user, remote, settings);
    auto ex = co_await asio::this_coro::executor;
    co_return pty_shell_ssh::spawn_on_terminal(ex, std::move(command), settings);
  };
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("%u\n", acceptor.local_endpoint().port());
  // A piped stdout is block-buffered, so without the flush the reader would not see the port. The
  // acceptor is already listening by now.
  std::fflush(stdout);
  auto accept_loop = [&]() -> asio::awaitable<void> {
    for (;;) {
      // Four threads run the context, so each connection gets a strand, which is also its socket's
      // executor, to keep its handlers from running at once.
      auto strand = asio::make_strand(io);
      auto s = co_await acceptor.async_accept(strand, asio::use_awaitable);
      asio::co_spawn(strand, serve(std::move(s), reg, manager), asio::detached);
    }
  };
  asio::co_spawn(io, accept_loop(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
}
