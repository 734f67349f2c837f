/*
 * Tells the cloud about this server and repeats the message at a steady rate.
 * maybe_register_backend_server builds the settings once from its arguments and the environment,
 * then spawns a task that makes the first attempt and starts the heartbeat afterwards. Both go
 * through register_shared_backend, which logs a failed answer and returns normally, so a refused
 * attempt does not stop later ones. The environment is not read again for later beats.
 */
#include "api/backend_registration.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/server.hpp"
#include "api/state.hpp"
#include "http/client.hpp"

namespace kel_ctrl::api {
namespace {

// An empty text counts as blank, because all_of is true for an empty range.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Surrounding blanks are only tested for, not removed: ` EU ` comes back with its spaces.
std::optional<std::string> non_blank(std::optional<std::string> v) {
  if (v && blank(*v)) return std::nullopt;
  return v;
}

bool flag_from_env(const char* name) {
  auto v = env_value(name);
  if (!v) return false;
  std::string_view s = *v;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string lowered(s);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

// Completion handler of the spawned tasks. A null pointer means the coroutine ended normally;
// otherwise rethrowing is the way to get at the exception's text.
void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("Backend server registration task failed: {}", ex.what());
  }
}

// `reg` is taken by value because the task outlives its spawner, and each registration refers to
// this copy while suspended. `period` must be above zero, or the deadline would not advance.
boost::asio::awaitable<void> heartbeat_loop(SharedBackendRegistration reg, std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Fixed rate: each deadline follows the previous one, so late ticks fire at once.
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    // With a period of 60 s the deadlines are 60, 120 and 180 s after the start. If the attempt at
    // 60 lasts until 130, the beat due at 120 fires at once and the next is again due at 180.
    deadline += period;
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await register_shared_backend(reg, "Refreshed heartbeat for");
  }
}

}  // namespace

std::optional<SharedBackendRegistration> build_shared_backend_registration(const std::optional<std::string>& cloud_url,
                                                                           const std::optional<std::string>& backend_server_id,
                                                                           std::uint16_t port) {
  if (!cloud_url || cloud_url->empty() || !backend_server_id || backend_server_id->empty()) return std::nullopt;
  auto key = internal_key_from_env();
  if (!key || key->empty()) {
    spdlog::warn("Skipping cloud backend registration for {} because CLOUD_INTERNAL_API_KEY is not configured",
                 *backend_server_id);
    return std::nullopt;
  }
  std::string hostname = non_blank(env_value("BACKEND_SERVER_HOSTNAME")).value_or(fmt::format("127.0.0.1:{}", port));
  auto region_var = env_value("BACKEND_SERVER_REGION");
  // The second variable is read only when the first yields no value.
  if (!region_var) region_var = env_value("TOVU_SERVICE_REGION");
  std::string region = non_blank(region_var).value_or("EU");
  std::string status = non_blank(env_value("BACKEND_SERVER_STATUS")).value_or("available");
  bool sqlite = flag_from_env("BACKEND_SERVER_SUPPORTS_SQLITE");
  bool duckdb = flag_from_env("BACKEND_SERVER_SUPPORTS_DUCKDB");
  // The request is filled by position, so this list must follow the declared field order. Id and
  // hostname are stored twice: the outer copies serve the log lines, those in the request are
  // sent.
  return SharedBackendRegistration{
      .cloud_url = *cloud_url,
      .internal_key = *key,
      .backend_server_id = *backend_server_id,
      .hostname = hostname,
      .request = {*backend_server_id, hostname, region, status, sqlite, duckdb, {}, {}, {}},
  };
}

// `reg` and `verb` refer to the caller's data and must stay valid until the awaited call has
// finished.
boost::asio::awaitable<void> register_shared_backend(const SharedBackendRegistration& reg, std::string_view verb) {
  std::string base = reg.cloud_url;
  while (base.ends_with('/')) base.pop_back();
  http::Request req{.method = "POST",
                    .url = base + "/internal/kel-ctrl/backend-servers/register",
                    .headers = {{"Authorization", "Bearer " + reg.internal_key}, {"Content-Type", "application/json"}},
                    .body = registration::to_json(reg.request)};
  auto answer = co_await http::send(std::move(req));
  std::string failure;
  if (!answer) {
    failure = answer.error().message;
  } else if (!answer->success()) {
    auto reason = reason_phrase(answer->status);
    failure = fmt::format("backend registration failed ({}{}{}): {}", answer->status, reason.empty() ? "" : " ",
                          reason, answer->body);
  }
  if (failure.empty())
    spdlog::debug("{} backend server {} with cloud at {} using {}", verb, reg.backend_server_id,
                  http::redact_url(reg.cloud_url), reg.hostname);
  else
    spdlog::warn("Failed to register backend server {} with cloud: {}", reg.backend_server_id, failure);
}

std::chrono::seconds heartbeat_period_from_env() {
  constexpr std::chrono::seconds kDefault{60};
  auto v = env_value("BACKEND_SERVER_HEARTBEAT_SECS");
  if (!v) return kDefault;
  std::string_view s = *v;
  // from_chars does not accept a leading plus, so one is dropped here: `+30` gives 30, while
  // `++30` fails the digit test and gives the default.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return kDefault;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // A number too large for 64 bits ends here with the default, whereas 99999999999 still fits and
  // is lowered to kMax, which is 3153600000.
  if (ec != std::errc() || n == 0) return kDefault;
  // Periods beyond what the clock can add are capped at about a century.
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(n, kMax)));
}

void spawn_shared_backend_heartbeat(boost::asio::any_io_executor executor, SharedBackendRegistration reg,
                                    std::optional<std::chrono::milliseconds> period) {
  auto seconds = heartbeat_period_from_env();
  std::chrono::milliseconds every = period.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(seconds));
  // Logged before `reg` is moved into the task. Whole seconds are shown, so a period of 1500 ms
  // appears as 1s.
  spdlog::info("Backend server {} heartbeat enabled every {}s", reg.backend_server_id,
               period ? std::chrono::duration_cast<std::chrono::seconds>(*period).count() : seconds.count());
  boost::asio::co_spawn(executor, heartbeat_loop(std::move(reg), every), log_task_failure);
}

void maybe_register_backend_server(boost::asio::any_io_executor executor, const std::optional<std::string>& cloud_url,
                                   const std::optional<std::string>& backend_server_id, std::uint16_t port,
                                   std::optional<std::chrono::milliseconds> period) {
  auto reg = build_shared_backend_registration(cloud_url, backend_server_id, port);
  if (!reg) return;
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
  // frame. Captures would belong to the closure, which is gone once this function returns while
  // the task still runs.
  auto first = [](boost::asio::any_io_executor ex, SharedBackendRegistration reg,
                  std::optional<std::chrono::milliseconds> period) -> boost::asio::awaitable<void> {
    co_await register_shared_backend(reg, "Registered");
    spawn_shared_backend_heartbeat(ex, std::move(reg), period);
  };
  boost::asio::co_spawn(executor, first(executor, std::move(*reg), period), log_task_failure);
}

}  // namespace kel_ctrl::api
