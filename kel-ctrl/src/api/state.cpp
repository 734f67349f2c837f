/*
 * Turns environment variables into the API's settings and decides whether sandbox commands run
 * directly or through a NATS queue. ApiState::new_with_manager reads the settings first, because
 * the back-end id found there also goes to the queue's worker, then builds the dispatcher over a
 * copy of the manager and stores both in the state. prepare_command_dispatcher only picks the mode
 * and builds the worker; build_command_dispatcher sets up the stream and then starts the worker's
 * loop. With the queue enabled, a missing URL or a failed connection leads back to direct dispatch
 * with a warning.
 */
#include "api/state.hpp"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sandbox/command_executor.hpp"

namespace kel_ctrl::api {

namespace {

// Decodes one code point per round, so i always stands on a lead byte. The empty string is valid.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the sequence length: 0xc3 >> 5 is 0x6, so two bytes; 0xe2 >> 4
    // is 0xe, so three. A stray continuation byte such as 0x80 matches no pattern and yields 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // Checked before the inner loop, which reads s[i + k] without a bounds test of its own; a
    // sequence cut off at the end is refused here.
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the lead byte's payload: 0x1f for two bytes, 0x0f for three, 0x07 for four.
    // For c3 a9, 0xc3 gives 3, and (3 << 6) | 0x29 gives U+00E9.
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the sequence length. The bytes c0 80 decode to 0, which is below the
    // two-byte minimum of 0x80, so they are refused.
    if (cp < kMin[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset.
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_non_empty(const char* name) {
  auto v = env_value(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> internal_key_from_env() {
  if (auto cloud = env_value("CLOUD_INTERNAL_API_KEY")) return cloud;
  return env_value("INTERNAL_API_KEY");
}

ApiState ApiState::from_env(std::uint16_t port) {
  ApiState s;
  s.jwt_secret = env_non_empty("JWT_SECRET");
  if (!s.jwt_secret) spdlog::warn("JWT_SECRET not set - JWT authentication will be disabled");
  s.jwt_audience = env_non_empty("JWT_AUDIENCE");
  // An empty key leaves the member unset. Since presence alone decides in internal_key_from_env,
  // an empty CLOUD_INTERNAL_API_KEY means no key even when INTERNAL_API_KEY has a value.
  if (auto key = internal_key_from_env(); key && !key->empty()) s.internal_api_key = std::move(key);
  s.api_hostname = env_value("API_HOSTNAME");
  if (!s.api_hostname) spdlog::warn("API_HOSTNAME not set - subdomain proxy feature will be disabled");
  // A variable that is present but empty replaces the default "local" with an empty string.
  if (auto env = env_value("TOVU_ENV")) s.environment = *env;
  s.auth_server_url = env_non_empty("AUTH_SERVER_URL");
  if (s.auth_server_url) spdlog::info("Auth proxy enabled: /api/auth and /api/api-keys will proxy to AUTH_SERVER_URL");
  s.cloud_url = env_non_empty("TOVU_CLOUD_URL");
  if (s.cloud_url) spdlog::info("Cloud sync enabled: proxy endpoints will be synced to TOVU_CLOUD_URL");
  s.backend_server_id = env_non_empty("BACKEND_SERVER_ID");
  // After this the id has a value in every case; port 8080 gives "local-8080".
  if (!s.backend_server_id) s.backend_server_id = fmt::format("local-{}", port);
  if (auto domain = env_non_empty("TOVU_PUBLIC_PROXY_DOMAIN")) s.public_proxy_domain = std::move(*domain);
  // The first variable present wins; an empty one hides the later ones.
  for (const char* name : {"TOVVM_TRAEFIK_DYNAMIC_CONFIG_DIR", "BACKEND_TRAEFIK_DYNAMIC_CONFIG_DIR",
                           "TRAEFIK_DYNAMIC_CONFIG_DIR"}) {
    if (auto dir = env_value(name)) {
      if (!dir->empty()) s.traefik_dynamic_config_dir = std::move(dir);
      break;
    }
  }
  return s;
}

bool queue_enabled_from_env() {
  const char* raw = std::getenv("KEL_QUEUE_ENABLED");
  if (!raw) return false;
  std::string v = raw;
  // Folds ASCII letters by hand, so the result does not depend on the process locale.
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

boost::asio::awaitable<DispatcherSetup> prepare_command_dispatcher(
    std::shared_ptr<command_queue::CommandExecutor> executor, std::optional<std::string> backend_server_id,
    std::shared_ptr<boost::asio::thread_pool> pool, command_queue::WorkerTiming timing) {
  using command_queue::CommandDispatcher;
  if (!queue_enabled_from_env()) co_return DispatcherSetup{CommandDispatcher::direct(executor), std::nullopt};
  auto url = env_non_empty("NATS_URL");
  if (!url) {
    spdlog::warn("KEL_QUEUE_ENABLED=true but NATS_URL is not set — falling back to direct dispatcher");
    co_return DispatcherSetup{CommandDispatcher::direct(executor), std::nullopt};
  }
  // The URL may carry credentials; logs show it without them.
  const std::string shown = http::redact_url(*url);
  command_queue::NatsLink::Options options;
  options.blocking_pool = std::move(pool);
  auto linked = co_await command_queue::NatsLink::connect(*url, options);
  if (!linked) {
    spdlog::warn("KEL_QUEUE_ENABLED=true but NATS connect to {} failed ({}) — falling back to direct dispatcher",
                 shown, linked.error());
    co_return DispatcherSetup{CommandDispatcher::direct(executor), std::nullopt};
  }
  std::string backend_id = command_queue::resolve_backend_id(backend_server_id);
  auto timeout = command_queue::queue_request_timeout_from_env();
  spdlog::info("kel-ctrl command queue enabled: nats={}, backend_id={}, request_timeout={}s", shown, backend_id,
               timeout.count());
  auto queue = std::make_shared<command_queue::QueuedState>(command_queue::QueuedState{*linked, backend_id, timeout});
  // Takes a copy of the executor, which the return below moves into the dispatcher. Both sides get
  // the same link and backend_id.
  command_queue::CommandWorker worker(*linked, executor, backend_id, timing);
  co_return DispatcherSetup{CommandDispatcher::queued(std::move(executor), std::move(queue)), std::move(worker)};
}

boost::asio::awaitable<command_queue::CommandDispatcher> build_command_dispatcher(
    sandbox::SandboxManager manager, std::optional<std::string> backend_server_id) {
  // Shared by the operations' file work and the NATS client's blocking calls.
  auto pool = std::make_shared<boost::asio::thread_pool>(4);
  auto executor = sandbox::make_command_executor(std::move(manager), pool);
  auto setup = co_await prepare_command_dispatcher(std::move(executor), std::move(backend_server_id), pool);
  if (setup.worker) {
    // The stream exists before the API takes its first create (a publish to a missing stream
    // finds no responders); a failure here is the loop's to log and retry.
    (void)co_await setup.worker->ensure_stream_and_consumer();
    auto here = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(here,
                          command_queue::CommandWorker::run_loop(std::move(*setup.worker)), [](std::exception_ptr e) {
                            if (!e) return;
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& ex) {
                              spdlog::error("Command worker task ended: {}", ex.what());
                            }
                          });
  }
  co_return std::move(setup.dispatcher);
}

boost::asio::awaitable<ApiState> ApiState::new_with_manager(sandbox::SandboxManager manager, std::uint16_t port) {
  ApiState s = from_env(port);
  // Passes a copy of the manager, since the original is moved into the state two lines further on.
  auto dispatcher = co_await build_command_dispatcher(manager, s.backend_server_id);
  s.dispatcher = std::make_shared<const command_queue::CommandDispatcher>(std::move(dispatcher));
  s.manager = std::move(manager);
  co_return s;
}

// Overwrites the time-outs and the pooling flag the caller may have set on the request, so the
// client's limits hold for each call made through it.
boost::asio::awaitable<http::HttpResult<http::Response>> ApiHttpClient::send(http::Request request) const {
  request.connect_timeout = connect_timeout;
  request.total_timeout = total_timeout;
  request.pooled = true;
  co_return co_await http::send(std::move(request));
}

// Callable only on an rvalue, as in std::move(state).with_cloud_bearer(token): the object is
// changed in place and then moved into the result, so the source must not be used afterwards.
ApiState ApiState::with_cloud_bearer(std::shared_ptr<SharedUserToken> bearer) && {
  cloud_bearer = std::move(bearer);
  return std::move(*this);
}

}  // namespace kel_ctrl::api
