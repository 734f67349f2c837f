#pragma once
// One daemon's worth of API over the data directory of the environment, in this process:
// manager, dispatcher and the real server on a loopback port. Several may serve one data
// directory at once, as two daemon processes would.
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "api/state.hpp"
#include "command_queue/dispatcher.hpp"
#include "sandbox/command_executor.hpp"
#include "sandbox/manager.hpp"
#include "support/api_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {

struct InProcessDaemon {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
  api::ApiState state;
  std::optional<testing::ApiTestServer> server;
  std::string failure;

  InProcessDaemon() {
    auto made = boost::asio::co_spawn(
                    io,
                    []() -> boost::asio::awaitable<std::optional<sandbox::SandboxManager::StartupResult>> {
                      co_return co_await sandbox::SandboxManager::new_inner(false);
                    }(),
                    boost::asio::use_future)
                    .get();
    if (!*made) {
      failure = made->error().joined();
      return;
    }
    state = api::ApiState::from_env(0);
    state.manager.emplace(std::move(**made));
    state.dispatcher = std::make_shared<const command_queue::CommandDispatcher>(
        command_queue::CommandDispatcher::direct(sandbox::make_command_executor(*state.manager, pool)));
    server.emplace(state);
  }
  InProcessDaemon(const InProcessDaemon&) = delete;
  InProcessDaemon& operator=(const InProcessDaemon&) = delete;
  ~InProcessDaemon() {
    server.reset();
    state = {};
    work.reset();
    io.stop();
    thread.join();
    pool->join();
  }

  http::Response call(std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
    http::Headers headers;
    if (body) headers.emplace_back("Content-Type", "application/json");
    // A VM sandbox's create boots its guest first.
    return server->send(std::move(method), std::move(path), std::move(headers), body.value_or(""), std::chrono::minutes(10));
  }
};

}  // namespace kel_ctrl::test
