/*
 * Decides whether the daemon shares an API that already answers on the port or serves its own.
 * ensure_local_api_running probes the port first; without a 2xx answer it builds the API state
 * from the given manager and token, spawns the server as an abortable task and repeats the same
 * probe until a deadline. The probe is a hand-written HTTP request over loopback, raced against a
 * timer. The caller gets an empty optional when attached, a task handle when serving, and an error
 * when its own server did not answer in time.
 */
#include "daemon/local_api.hpp"

#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/server.hpp"
#include "api/state.hpp"
#include "command_queue/dispatcher.hpp"
#include "sandbox/command_executor.hpp"

namespace tovvmd {

namespace asio = boost::asio;
using asio::ip::tcp;
using kel_ctrl::general::Result;

namespace {

// Yields the error code as a value instead of throwing, so a refused connection is an ordinary
// "not healthy" result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The status of GET /health, or 0 when there is no HTTP answer.
asio::awaitable<unsigned> health_status(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
  if (cec) co_return 0;
  const auto request =
      fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (wec) co_return 0;
  // The cap bounds what a strange peer can make us hold: 4096 bytes without a line end fail the
  // read, which gives 0.
  asio::streambuf buf(4096);
  auto [rec, n] = co_await asio::async_read_until(socket, buf, "\r\n", kTuple);
  if (rec) co_return 0;
  // n counts up to and including the line end; headers already received after it stay out of the
  // view. The size check below needs 12 because "HTTP/1.1 200" is exactly that long.
  std::string_view line(static_cast<const char*>(buf.data().data()), n);
  // "HTTP/1.1 200 OK"
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') co_return 0;
  unsigned status = 0;
  // For "HTTP/1.1 204 No Content" the characters at 9 to 11 take status through 2, 20 and 204.
  for (char c : line.substr(9, 3)) {
    if (c < '0' || c > '9') co_return 0;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  co_return status;
}

asio::awaitable<void> serve_in_process(kel_ctrl::api::ApiState state, std::uint16_t port) {
  auto served = co_await kel_ctrl::api::start_api_server_with_state(std::move(state), port, "0.0.0.0");
  // An aborted server may also return an error; that end was asked for, so it is not logged.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (!served && cs.cancelled() == asio::cancellation_type::none)
    spdlog::error("tovvmd: in-process API server exited: {}", served.error().message());
}

}  // namespace

asio::awaitable<bool> probe_health(std::uint16_t port, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The first to finish cancels the other, and both have ended before this resumes. Index 0 is the
  // health check, index 1 the timer.
  auto outcome = co_await (health_status(port) || timer.async_wait(kTuple));
  if (outcome.index() != 0) co_return false;
  auto status = std::get<0>(outcome);
  co_return status >= 200 && status < 300;
}

asio::awaitable<Result<std::optional<AbortHandle>>> ensure_local_api_running(std::uint16_t port, std::string msb_host,
                                                                         kel_ctrl::sandbox::SandboxManager manager,
                                                                         kel_ctrl::auth::SharedUserToken token) {
  if (co_await probe_health(port, kAttachProbeTimeout)) {
    spdlog::info("tovvmd: attaching to existing local API on :{}", port);
    spdlog::warn(
        "tovvmd: SDN agent is running with a separate manager because an API is already listening; start tovvmd "
        "first for full VM lifecycle reconciliation");
    // Empty means there is no task for the caller to abort; the manager and token passed in are
    // dropped unused.
    co_return std::optional<AbortHandle>{};
  }
  spdlog::info("tovvmd: starting in-process local API port={} msb_host={}", port, msb_host);
  auto ex = co_await asio::this_coro::executor;
  auto base = co_await kel_ctrl::api::ApiState::new_with_manager(std::move(manager), port);
  auto state = std::move(base).with_cloud_bearer(token.lock());
  auto task = spawn_abortable(ex, serve_in_process(std::move(state), port), "in-process API");

  const auto deadline = std::chrono::steady_clock::now() + kReadinessWait;
  asio::steady_timer pause(ex);
  for (;;) {
    // Checked before a probe, not during it: one begun at 9.9 s may take 1 s plus the 0.1 s pause,
    // so failure can come near 11 s.
    if (std::chrono::steady_clock::now() >= deadline) {
      // Without the abort the server task would live on after the caller was told that the start
      // failed.
      task.abort();
      co_return kel_ctrl::general::fail(fmt::format("in-process API did not answer on http://127.0.0.1:{}/health after {}s",
                                                    port, kReadinessWait.count()));
    }
    if (co_await probe_health(port, kReadinessProbeTimeout)) {
      spdlog::info("tovvmd: in-process API is up on :{}", port);
      co_return std::optional<AbortHandle>(std::move(task));
    }
    pause.expires_after(kReadinessProbeInterval);
    co_await pause.async_wait(kTuple);
  }
}

}  // namespace tovvmd
