#pragma once
// The API with a real sandbox manager (sandbox_exec back end only, scratch data directory)
// served on a loopback port, and the helpers the sandbox route tests share.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/state.hpp"
#include "command_queue/dispatcher.hpp"
#include "sandbox/command_executor.hpp"
#include "sandbox/manager.hpp"
#include "support/api_daemon.hpp"
#include "support/api_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"

namespace kel_ctrl::test {

using testing::header_or_empty;

class SandboxApiTest : public ::testing::Test {
 protected:
  SandboxExecEnv env;
  TempDir& dir = env.dir;
  StandaloneDaemonEnv standalone;

  // The manager's own executor (usage tasks run there); it outlives every request.
  boost::asio::io_context manager_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{manager_io.get_executor()};
  std::thread manager_thread{[this] { manager_io.run(); }};
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
  api::ApiState state;
  std::optional<testing::ApiTestServer> server;

  void SetUp() override {
    auto made = boost::asio::co_spawn(
                    manager_io,
                    []() -> boost::asio::awaitable<std::optional<sandbox::SandboxManager::StartupResult>> {
                      co_return co_await sandbox::SandboxManager::new_inner(false);
                    }(),
                    boost::asio::use_future)
                    .get();
    ASSERT_TRUE(*made) << made->error().joined();
    if (!(*made)->state().backend_registry->is_available(driver::BackendType::SandboxExec))
      SKIP_MISSING() << "sandbox_exec back end not built";
    state = api::ApiState::from_env(0);
    state.manager.emplace(std::move(**made));
    state.dispatcher = std::make_shared<const command_queue::CommandDispatcher>(
        command_queue::CommandDispatcher::direct(sandbox::make_command_executor(*state.manager, pool)));
    server.emplace(state);
  }

  void TearDown() override {
    // The served copy of the state goes last, with the server's loop: what the manager keeps
    // that was made on that loop (port proxy tasks and their strands) must not outlive it.
    state = {};
    server.reset();
    work.reset();
    manager_io.stop();
    manager_thread.join();
    pool->join();
  }

  ~SandboxApiTest() override {
    if (manager_thread.joinable()) {
      manager_io.stop();
      manager_thread.join();
    }
  }

  // One request; a body is sent as JSON.
  http::Response call(std::string method, std::string path, std::optional<std::string> json_body = std::nullopt) {
    http::Headers headers;
    if (json_body) headers.emplace_back("Content-Type", "application/json");
    return server->send(std::move(method), std::move(path), std::move(headers), json_body.value_or(""));
  }

  // A new sandbox_exec shell sandbox (the default image would make it a Python one); its id.
  std::string create(std::string name = "My App", std::string extra = "") {
    auto r = call("POST", "/sandboxes",
                  R"({"name":")" + name + R"(","backend_type":"sandboxexec","sandbox_type":"shell")" + extra + "}");
    EXPECT_EQ(r.status, 201u) << r.body;
    if (r.status != 201u) return {};
    return nlohmann::json::parse(r.body).at("id").get<std::string>();
  }

  // A shell sandbox whose /workspace is the host folder `host` (created here).
  std::string create_with_workspace(const std::filesystem::path& host) {
    std::filesystem::create_directories(host);
    return create("Files", R"(,"mounts":[{"host_path":")" + host.string() + R"(","sandbox_path":"/workspace"}])");
  }

  static nlohmann::json json_of(const http::Response& r) { return nlohmann::json::parse(r.body); }

  // Keys of an object's text in the order they are written.
  static std::vector<std::string> written_keys(const std::string& body) {
    const auto parsed = nlohmann::ordered_json::parse(body);
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    return keys;
  }
};

}  // namespace kel_ctrl::test
