/*
 * Lets plain blocking tests drive a coroutine-based manager: on_io hands an awaitable to the
 * io_context's thread and waits for its result. SetUp builds the manager, takes a work guard and
 * only then starts the thread. make_sandbox notes each id it creates, and TearDown deletes those
 * sandboxes while the loop still runs, then stops and joins it. The free helpers work from the
 * calling thread and poll, because servers and listeners come and go with a delay.
 */
#pragma once
// The port-proxy route tests' fixture: a sandbox manager over sandbox_exec sandboxes in a scratch
// data directory, running on a thread of its own, and small loopback helpers.
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/state.hpp"
#include "http/client.hpp"
#include "sandbox/make_manager.hpp"
#include "sandbox/manager.hpp"
#include "support/api_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"

namespace kel_ctrl::test {

namespace asio = boost::asio;
using nlohmann::json;

inline constexpr const char* kOther = "sb-7c1e0a02";
inline const http::Headers kJson = {{"Content-Type", "application/json"}};

// Empty only when the request itself fails; an error status still comes back as a response.
inline std::optional<http::Response> http_get(const std::string& url) {
  http::Request req;
  req.url = url;
  req.total_timeout = std::chrono::seconds(5);
  auto r = http::send_blocking(req);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Sleeps 100 ms after each failed try, about 10 seconds over 100 tries, plus the time the requests
// take. Any status but 200 counts as not up yet.
inline std::optional<http::Response> get_when_up(const std::string& url) {
  for (int i = 0; i < 100; ++i) {
    if (auto r = http_get(url); r && r->status == 200) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// A plain TCP connect to the loopback port succeeds.
inline bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// The listener of an aborted forward closes a moment after the abort.
inline bool refuses_soon(std::uint16_t port) {
  // Up to 50 tries, 50 ms apart: about 2.5 seconds before giving up.
  for (int i = 0; i < 50; ++i) {
    if (!accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A JSON file (proxies.json, links.json) as Python's json module reads it.
inline json json_file_by_python(const std::filesystem::path& file) {
  std::string cmd = "python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))))' " + file.string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  // If the command fails or prints nothing, this gives a discarded value instead of throwing.
  return json::parse(out, nullptr, false);
}

inline json body_of(const http::Response& r) { return json::parse(r.body, nullptr, false); }

class ProxyRoutes : public ::testing::Test {
 protected:
  SandboxExecEnv env;
  // Refers into env, which must therefore be declared first.
  TempDir& dir = env.dir;
  ScopedEnv usage{"USAGE_NATS_URL", ""};
  // Declared before the work guard and the manager, so that it is destroyed after them.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread runner;
  std::optional<sandbox::SandboxManager> manager;
  std::vector<std::string> made;

  void SetUp() override {
    auto registry = driver::BackendRegistry::create();
    ASSERT_TRUE(registry);
    if (!registry->is_available(driver::BackendType::SandboxExec)) SKIP_MISSING() << "sandbox_exec back end not built";
    auto built = make_manager(io, false);
    ASSERT_TRUE(built) << built.error().joined();
    manager.emplace(std::move(*built));
    // Without this guard io.run() would return once it had nothing to do, and a later on_io would
    // wait forever.
    work.emplace(io.get_executor());
    // Clears a stopped state, in which run() would return at once.
    io.restart();
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // The manager is empty when SetUp skipped or failed early. Deleting goes through on_io, so it
    // must come before the loop stops.
    if (manager)
      for (const auto& id : made) (void)on_io(manager->delete_sandbox(id));
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
  }
  template <class T>
  T on_io(asio::awaitable<T> op) {
    // Must not be called on the runner thread: get() would block the very loop that has to finish
    // the operation. An exception from the coroutine is rethrown here.
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
  }

  // A sandbox_exec sandbox; with `app_port`, python's web server listens there inside it.
  void make_sandbox(const char* id, std::optional<std::uint16_t> app_port, std::vector<models::MountConfig> mounts = {}) {
    sandbox::CreateArgs args;
    args.id = id;
    args.name = std::string("Web ") + id;
    args.image = "alpine";
    args.sandbox_type = models::SandboxType::Shell;
    args.backend_type = driver::BackendType::SandboxExec;
    args.mounts = std::move(mounts);
    if (app_port) args.start_command = fmt::format("exec /usr/bin/python3 -m http.server {} --bind 127.0.0.1", *app_port);
    auto created = on_io(manager->create_with_id(args));
    ASSERT_TRUE(created) << created.error().message();
    // Noted before the wait for the server, so a sandbox whose server never answers is still
    // deleted.
    made.push_back(id);
    if (app_port) {
      ASSERT_TRUE(get_when_up(fmt::format("http://127.0.0.1:{}/", *app_port))) << "the sandbox's server did not start";
    }
  }

  persistence::ProxyEntry entry_of(const std::string& subdomain) {
    auto entry = on_io(manager->state().proxy_index.get_proxy_by_subdomain(subdomain));
    EXPECT_TRUE(entry) << subdomain;
    // A missing entry fails the test but yields a default one, so the caller can carry on.
    return entry.value_or(persistence::ProxyEntry{});
  }

  api::ApiState base_state() {
    api::ApiState state;
    state.manager = *manager;
    return state;
  }
};

}  // namespace kel_ctrl::test
