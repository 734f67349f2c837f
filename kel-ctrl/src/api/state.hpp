#pragma once
// ApiState: the settings and shared members every handler and layer of the API receives.
// Copies are cheap: settings are small strings, everything else is a shared handle.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/sessions.hpp"
#include "command_queue/dispatcher.hpp"
#include "command_queue/worker.hpp"
#include "http/client.hpp"
#include "http/forward_client.hpp"
#include "proxy/cloud_records.hpp"
#include "proxy/routing_settings.hpp"
#include "runtime/async_rwlock.hpp"
#include "sandbox/manager.hpp"
#include "sqlite/sqlite_manager.hpp"
#include "storage/export_upload.hpp"

namespace kel_ctrl::api {

// The daemon's current user JWT, shared with the heartbeat that renews it. Holders copy the
// token and never keep it locked across a request.
class SharedUserToken {
 public:
  explicit SharedUserToken(std::string token = {}) : token_(std::move(token)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  void set(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mu_;
  std::string token_;
};

// The API's one outgoing client for handler calls: connections kept for reuse, no redirects
// followed, a 5 s connect time-out and a 30 s cap on the whole request so that no handler waits
// forever on a peer.
struct ApiHttpClient {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};

  // Sends `request` under the client's time-outs.
  boost::asio::awaitable<http::HttpResult<http::Response>> send(http::Request request) const;
};

// The database service, built on the first database request and kept for the process.
struct SqliteServiceSlot {
  runtime::AsyncRwLock lock;
  std::optional<sqlite::SqliteManager> service;
};

// The database service's object storage: resolved once, also when it turned out unusable.
struct SqliteS3Slot {
  runtime::AsyncRwLock lock;
  bool resolved = false;
  std::shared_ptr<sandbox::ObjectStorage> storage;
};

inline constexpr std::string_view kDefaultPublicProxyDomain = "tovu.app";

struct ApiState {
  // Shared handles; the database slots of later subsystems join here.
  std::optional<sandbox::SandboxManager> manager;
  std::shared_ptr<const command_queue::CommandDispatcher> dispatcher;
  std::shared_ptr<ShellSessionMap> shell_sessions = std::make_shared<ShellSessionMap>();
  std::shared_ptr<ShellSessionMap> display_sessions = std::make_shared<ShellSessionMap>();
  std::shared_ptr<PtySessionRegistry> pty_sessions = std::make_shared<PtySessionRegistry>();
  // Starts the shell- and display-session relays (tests record instead).
  std::shared_ptr<const RelayStarter> start_relay = std::make_shared<const RelayStarter>(default_relay_starter());
  std::shared_ptr<const RelayTimings> relay_timings = std::make_shared<const RelayTimings>();
  std::shared_ptr<const ApiHttpClient> http_client = std::make_shared<const ApiHttpClient>();
  std::shared_ptr<SqliteServiceSlot> sqlite_manager = std::make_shared<SqliteServiceSlot>();
  std::shared_ptr<SqliteS3Slot> sqlite_s3 = std::make_shared<SqliteS3Slot>();
  // Forwards into sandbox apps: pooled, no overall time-out (answers stream as long as they last).
  std::shared_ptr<http::ForwardClient> forward_client = std::make_shared<http::ForwardClient>();
  std::shared_ptr<const proxy::RoutingTimings> routing_timings = std::make_shared<const proxy::RoutingTimings>();
  std::shared_ptr<proxy::ProbeTrust> probe_trust = std::make_shared<proxy::ProbeTrust>();
  // Pauses and time-outs of the cloud's proxy-endpoint records (tests shorten them).
  std::shared_ptr<const proxy::CloudRecordTimings> cloud_record_timings =
      std::make_shared<const proxy::CloudRecordTimings>();

  std::optional<std::string> jwt_secret;        // JWT_SECRET, non-empty
  std::optional<std::string> jwt_audience;      // JWT_AUDIENCE, non-empty
  std::optional<std::string> internal_api_key;  // CLOUD_INTERNAL_API_KEY, else INTERNAL_API_KEY
  std::optional<std::string> api_hostname;      // API_HOSTNAME, kept even when empty
  std::string environment = "local";            // TOVU_ENV
  std::optional<std::string> auth_server_url;   // AUTH_SERVER_URL, non-empty
  std::optional<std::string> cloud_url;         // TOVU_CLOUD_URL, non-empty
  std::optional<std::string> backend_server_id;  // BACKEND_SERVER_ID, else "local-<port>"
  std::optional<std::string> traefik_dynamic_config_dir;
  // TOVU_PUBLIC_PROXY_DOMAIN: the domain under which the cloud names sandbox proxy subdomains.
  std::string public_proxy_domain = std::string(kDefaultPublicProxyDomain);
  std::shared_ptr<SharedUserToken> cloud_bearer;  // set by with_cloud_bearer only
  // How long a finished image prewarm keeps its status before it is cleared.
  std::chrono::milliseconds prewarm_ready_hold{30'000};
  std::chrono::milliseconds prewarm_failed_hold{60'000};
  // How long an asynchronous create from an archive keeps its provisioning status.
  std::chrono::milliseconds from_archive_ready_hold{30'000};
  std::chrono::milliseconds from_archive_failed_hold{60'000};
  // The root file-system export's upload (tests shorten its time limit).
  storage::ExportUploadSettings export_upload;

  // Reads the API's environment once, logging the settings that are missing or enabled.
  static ApiState from_env(std::uint16_t port);

  // The in-process API's state: the settings of `from_env`, the manager, and the command
  // dispatcher of `build_command_dispatcher` (in queue mode with its worker running). Never fails.
  static boost::asio::awaitable<ApiState> new_with_manager(sandbox::SandboxManager manager, std::uint16_t port);

  ApiState with_cloud_bearer(std::shared_ptr<SharedUserToken> bearer) &&;

  // The database service, built on first use (with the object storage of ensure_sqlite_s3);
  // a failed build leaves the slot empty for the next request to try again.
  boost::asio::awaitable<Result<sqlite::SqliteManager>> ensure_sqlite_manager() const;
  // S3Storage::from_env resolved once for the process; none when disabled or failing.
  boost::asio::awaitable<std::shared_ptr<sandbox::ObjectStorage>> ensure_sqlite_s3() const;

  bool jwt_configured() const { return jwt_secret && !jwt_secret->empty(); }
  bool internal_key_configured() const { return internal_api_key && !internal_api_key->empty(); }
};

// KEL_QUEUE_ENABLED is "1", "true", "yes" or "on", in any ASCII case and untrimmed.
bool queue_enabled_from_env();

// The dispatcher's mode decided from the environment, before anything runs.
struct DispatcherSetup {
  command_queue::CommandDispatcher dispatcher;
  std::optional<command_queue::CommandWorker> worker;  // queue mode: built, not yet started
};

// Direct mode unless the queue is enabled and NATS_URL connects; then the queued dispatcher and
// its worker for the resolved back-end id, sharing one NATS link. `pool` runs the link's
// blocking client calls. Falls back to direct mode with a warning; never fails.
boost::asio::awaitable<DispatcherSetup> prepare_command_dispatcher(
    std::shared_ptr<command_queue::CommandExecutor> executor, std::optional<std::string> backend_server_id,
    std::shared_ptr<boost::asio::thread_pool> pool, command_queue::WorkerTiming timing = {});

// The dispatcher over the manager; in queue mode the worker's loop is started as a detached
// task on the caller's executor that lives as long as the process.
boost::asio::awaitable<command_queue::CommandDispatcher> build_command_dispatcher(
    sandbox::SandboxManager manager, std::optional<std::string> backend_server_id);

// The environment value when the variable is present (empty included) and valid UTF-8.
std::optional<std::string> env_value(const char* name);
// Present and non-empty.
std::optional<std::string> env_non_empty(const char* name);
// CLOUD_INTERNAL_API_KEY when present (even empty), else INTERNAL_API_KEY; nullopt when
// neither is present. Callers treat an empty key as none.
std::optional<std::string> internal_key_from_env();

}  // namespace kel_ctrl::api
