#pragma once
// SandboxManager: the one owner of all sandbox state in a process. A cheap handle over shared
// state; copies share everything but the API key.
//
// Locks, in the only order they are ever taken: a sandbox's lifecycle mutex, then `sandboxes`,
// then `handles` (released in the opposite order). A map lock is held for map operations only;
// nobody waits for a slot lease while holding a map lock, nor for a lifecycle mutex while holding
// a lease (take the mutex first).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "command_queue/executor.hpp"
#include "driver/driver.hpp"
#include "driver/registry.hpp"
#include "general_error.hpp"
#include "models/requests.hpp"
#include "models/sandbox.hpp"
#include "models/views.hpp"
#include "persistence/link_index.hpp"
#include "persistence/persistence_manager.hpp"
#include "persistence/proxy_index.hpp"
#include "proc/child.hpp"
#include "proxy/port_proxies.hpp"
#include "result.hpp"
#include "runtime/async_rwlock.hpp"
#include "sandbox/handle_slot.hpp"
#include "sandbox/lifecycle_lock.hpp"
#include "sandbox/seams.hpp"
#include "utils/fd_io.hpp"
#include "sandbox/trackers.hpp"
#include "usage_events/publisher.hpp"

namespace kel_ctrl::sandbox {

template <class Map>
struct LockedMap {
  runtime::AsyncRwLock lock;
  Map map;  // guarded by lock
};

using HandleMap = std::map<std::string, std::shared_ptr<HandleSlot>>;
using RecordMap = std::map<std::string, models::SandboxMeta>;
using MonoClock = std::function<models::MonoTime()>;

struct ManagerOptions {
  // Absent: the back ends KEL_BACKENDS allows.
  std::optional<driver::BackendRegistry> registry;
  Seams seams;
  // The monotonic clock of expiry, trackers and rehydrated records.
  MonoClock clock = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds cleanup_period{30'000};
};

// What create needs besides the manager (shared with the command queue).
using CreateArgs = command_queue::CreateParams;

struct InactivePage {
  std::vector<models::SandboxInfo> sandboxes;
  std::optional<std::string> next_cursor;
};

class SandboxManager {
 public:
  struct State {
    LockedMap<HandleMap> handles;
    LockedMap<RecordMap> sandboxes;
    std::shared_ptr<const driver::BackendRegistry> backend_registry;
    std::shared_ptr<ObjectStorage> s3_storage;  // null: object storage disabled
    persistence::PersistenceManager persistence;
    persistence::LinkIndex link_index;
    persistence::ProxyIndex proxy_index;
    LockedMap<std::map<std::string, std::deque<models::LogEntry>>> logs;
    // Bytes of message text each sandbox's log holds; guarded by `logs.lock`.
    std::map<std::string, std::size_t> log_bytes;
    // Key: "<sandbox id>-<guest port>".
    LockedMap<std::map<std::string, proc::Child>> ssh_tunnels;
    // The host-port forwards of proxy entries, by subdomain.
    proxy::PortProxies port_forwards = std::make_shared<proxy::PortProxyTasks>();
    LockedMap<std::map<std::string, RestartState>> restart_tracker;
    LockedMap<std::map<std::string, ProvisionState>> provision_tracker;
    std::mutex image_download_locks_mutex;  // plain: held for map operations only
    std::map<std::string, std::shared_ptr<runtime::AsyncRwLock>> image_download_locks;
    std::optional<usage_events::UsagePublisher> usage_publisher;
    std::shared_ptr<LifecycleLocks> lifecycle = std::make_shared<LifecycleLocks>();
    Seams seams;
    MonoClock clock;
    std::chrono::milliseconds cleanup_period;
    boost::asio::any_io_executor executor;  // where the cleanup task runs
    // Pause between readiness probes before setup hooks (tests shorten it).
    std::chrono::milliseconds hook_probe_wait{3000};
    // The waits of an Apple container restart (tests shorten them).
    struct AppleRestartWaits {
      std::chrono::milliseconds settle_after_stop{1000};  // a live handle was stopped
      std::chrono::milliseconds settle_without_handle{500};
      std::chrono::milliseconds container_stop_timeout{30'000};
      std::chrono::milliseconds first_busy_backoff{500};  // doubled after each busy build
      std::chrono::milliseconds max_busy_backoff{2000};
    } apple_restart_waits;
    // The waits of SSH tunnels and guest network commands (tests shorten them).
    struct NetworkWaits {
      std::chrono::milliseconds tunnel_bind_deadline{6000};
      std::chrono::milliseconds tunnel_probe_timeout{300};
      std::chrono::milliseconds tunnel_probe_pause{150};
      std::chrono::milliseconds backend_hosts_sync{15'000};
      std::chrono::milliseconds guest_hosts_command{10'000};
      std::chrono::milliseconds localnet_dnat{60'000};
    } network_waits;
    // One tunnel creation per tunnel key, one proxy refresh per sandbox at a time.
    std::shared_ptr<LifecycleLocks> tunnel_key_locks = std::make_shared<LifecycleLocks>();
    std::shared_ptr<LifecycleLocks> proxy_refresh_locks = std::make_shared<LifecycleLocks>();
  };

  using StartupResult = std::expected<SandboxManager, general::Error>;

  // The daemon's constructor; `host` is already in MSB_SERVER_HOST, where the back ends read it.
  static boost::asio::awaitable<StartupResult> new_with_host(std::string host);
  // Construction; starts the TTL cleanup task when `start_cleanup` is set.
  static boost::asio::awaitable<StartupResult> new_inner(bool start_cleanup, ManagerOptions options);
  // g++ 12 mishandles a defaulted non-trivial coroutine parameter (the frame holds a bitwise
  // copy of the caller's temporary): default options go through this plain overload.
  static boost::asio::awaitable<StartupResult> new_inner(bool start_cleanup) {
    ManagerOptions options;
    return new_inner(start_cleanup, std::move(options));
  }

  // --- lookup and listing ---------------------------------------------------------------
  // By id or slug; the result carries the real id. A sandbox on disk only comes back into memory.
  // May take the sandbox's lifecycle mutex (to rebuild it): never call it while holding that
  // sandbox's LifecycleGuard.
  boost::asio::awaitable<Result<models::SandboxInfo>> get_sandbox(std::string id_or_slug);
  // The same lookup for a caller that holds the sandbox's lifecycle mutex (`held`): a rebuild
  // of that sandbox goes on under it instead of taking it again.
  boost::asio::awaitable<Result<models::SandboxInfo>> get_sandbox_held(std::string id_or_slug,
                                                                       const LifecycleGuard& held);
  boost::asio::awaitable<Result<persistence::ProxyEntry>> get_sandbox_by_subdomain(std::string subdomain);
  // How a sandbox's proxies are listed: "<subdomain>.<domain>" and the guest port under an API
  // host name, else "localhost" and the host port where one is recorded. Same order as given.
  static std::vector<models::ProxyInfo> list_proxies(
      const std::vector<std::pair<std::string, persistence::ProxyEntry>>& entries,
      const std::optional<std::string>& domain);
  // Every in-memory record with its live status, after reconciling with the back ends.
  boost::asio::awaitable<std::vector<models::SandboxInfo>> list();
  // Records on disk that are not in memory, one page in id order.
  boost::asio::awaitable<Result<InactivePage>> list_inactive_sandboxes(std::optional<std::string> cursor,
                                                                       std::size_t count,
                                                                       std::optional<std::string> slug);
  // Looks each id up (10 s each), then rewrites the sibling hosts; never fails.
  boost::asio::awaitable<void> reconcile_firecracker_sibling_hosts(std::vector<std::string> sandbox_ids,
                                                                   std::chrono::milliseconds per_lookup = std::chrono::seconds(10));

  // Rebuilds a stored sandbox through its back end and stores handle and record. The caller
  // holds the sandbox's lifecycle mutex and has seen no live handle for it.
  boost::asio::awaitable<Result<void>> rehydrate_persisted_sandbox(const models::PersistedSandbox& record,
                                                                   const LifecycleGuard& guard);
  // Rewrites owner.json naming this process when it is missing or stale; only for a VM that this
  // process runs. Logs its outcome.
  boost::asio::awaitable<void> republish_apple_virt_owner_if_needed(std::string sandbox_id, driver::VmHandle& handle);

  // --- handle slots and the lifecycle mutex -------------------------------------------
  boost::asio::awaitable<LifecycleGuard> lock_lifecycle(std::string sandbox_id);
  // A lease on the sandbox's live handle; none when it has none (or it was removed meanwhile).
  boost::asio::awaitable<std::optional<SharedLease>> lease_shared(std::string sandbox_id);
  // Stores a new live handle. A handle it replaces is taken out at once (its running commands
  // keep it alive until they end) and handed back to the caller, who stops or releases it.
  boost::asio::awaitable<std::shared_ptr<driver::VmHandle>> insert_handle(std::string sandbox_id,
                                                                          std::shared_ptr<driver::VmHandle> handle,
                                                                          const LifecycleGuard& guard);
  // Stores the handle only when the id has none; false (and the handle released) otherwise.
  boost::asio::awaitable<bool> insert_handle_if_vacant(std::string sandbox_id, std::shared_ptr<driver::VmHandle> handle);
  // Takes the live handle out for good, without waiting for its running commands: the caller's
  // stop ends them. Null when there is none.
  boost::asio::awaitable<std::shared_ptr<driver::VmHandle>> remove_handle(std::string sandbox_id,
                                                                          const LifecycleGuard& guard);
  // Stores (or replaces) an in-memory record.
  boost::asio::awaitable<void> store_record(models::SandboxMeta meta);
  boost::asio::awaitable<std::optional<models::SandboxMeta>> record(std::string sandbox_id);

  // --- lifecycle operations -------------------------------------------------------------
  // Builds, starts, records and provisions a new sandbox; after a successful start it succeeds.
  boost::asio::awaitable<Result<models::SandboxInfo>> create_with_id(CreateArgs args);
  // Runs one shell command on the live sandbox and appends its non-blank output lines to the
  // command log. A non-zero exit is a success carrying the code.
  boost::asio::awaitable<Result<models::ExecuteCommandResponse>> execute(std::string sandbox_id, std::string command);
  boost::asio::awaitable<Result<models::ExecuteCommandResponse>> execute_with_env(std::string sandbox_id,
                                                                                  std::string command,
                                                                                  driver::EnvList env);
  // Writes the record to sandbox.yaml, stops the live handle (also one that another live
  // process owns) and forgets the sandbox in memory. SandboxNotFound without a handle; a refused
  // stop of another process's VM is returned and changes nothing.
  boost::asio::awaitable<Result<void>> stop(std::string id_or_slug);
  // Stops and forgets whatever runs under the id; never fails.
  boost::asio::awaitable<void> force_stop_sandbox(std::string sandbox_id);
  // Brings a sandbox without a live handle back to life from its record (id, or slug when the
  // record is not in memory); the view get_sandbox gives afterwards.
  boost::asio::awaitable<Result<models::SandboxInfo>> start_sandbox(std::string sandbox_id);
  // True: it already ran (or was ready) and nothing was done; false: this call started it.
  boost::asio::awaitable<Result<bool>> ensure_running(std::string id_or_slug);
  // Stops whatever runs and builds the sandbox again from its record.
  boost::asio::awaitable<Result<models::SandboxInfo>> restart_sandbox(std::string sandbox_id);
  // Whole files through a mount's host directory (uploads up to 10 MiB; a download of a larger
  // file is refused with FileTooLarge: stream it with open_file_for_download).
  boost::asio::awaitable<Result<void>> upload_file(std::string sandbox_id, models::FileUploadRequest request,
                                                   std::string content);
  boost::asio::awaitable<Result<std::string>> download_file(std::string sandbox_id, std::string mount_path,
                                                            std::string file_path);
  // A mount file opened for a streamed download, and its length when opened.
  struct OpenedFile {
    utils::OwnedFd fd;
    std::uint64_t size = 0;
  };
  boost::asio::awaitable<Result<OpenedFile>> open_file_for_download(std::string sandbox_id, std::string mount_path,
                                                                    std::string file_path);
  // One directory level of a mount (unsorted), with the record map's read lock held throughout.
  boost::asio::awaitable<Result<std::vector<models::FileInfo>>> list_files(std::string sandbox_id,
                                                                           std::string mount_path,
                                                                           std::optional<std::string> sub_path);
  // Removes one file of a writable mount, then its copy in object storage (best effort).
  boost::asio::awaitable<Result<void>> delete_file(std::string sandbox_id, std::string mount_path,
                                                   std::string file_path);
  // A copy of the sandbox's command log in append order (empty for an unknown id).
  boost::asio::awaitable<std::vector<models::LogEntry>> get_logs(std::string sandbox_id);
  struct MacOsProbe {
    bool sshd_open = false;
    bool screensharing_open = false;
    std::optional<std::string> guest_user;
  };
  // Starts the macOS guest if needed, finds its address and probes SSH and screen sharing.
  boost::asio::awaitable<Result<MacOsProbe>> apple_virt_probe_macos_bootstrap(std::string sandbox_id);
  // Per-sandbox settings.
  boost::asio::awaitable<Result<models::SandboxInfo>> set_remotely_accessible(std::string sandbox_id, bool value);
  boost::asio::awaitable<Result<void>> set_macos_guest_user(std::string sandbox_id, std::optional<std::string> user);
  boost::asio::awaitable<std::optional<std::string>> apple_virt_macos_guest_user(std::string sandbox_id);
  // Streams the running sandbox's root file system as a tar (starting it when stopped).
  boost::asio::awaitable<Result<void>> export_rootfs_tar(std::string sandbox_id, driver::RootfsExportOpts opts,
                                                         driver::AsyncWriter& out);
  // Destroys the live instance, forgets the sandbox and removes its folder; only a failed
  // folder removal is returned.
  boost::asio::awaitable<Result<void>> delete_sandbox(std::string id_or_slug);
  // The sandbox's own id (a slug resolved; the text itself when the lookup fails) with its
  // lifecycle mutex held.
  boost::asio::awaitable<std::pair<std::string, LifecycleGuard>> resolve_and_lock(std::string id_or_slug);
  // The sandbox's own id (a slug resolved through memory or disk; the text itself when neither
  // knows it), without bringing anything back to life.
  boost::asio::awaitable<std::string> resolve_id(std::string id_or_slug);
  // Drops the in-memory record and the command log.
  boost::asio::awaitable<void> forget_in_memory(std::string sandbox_id);
  // Appends one entry, dropping the oldest beyond max_log_entries().
  boost::asio::awaitable<void> add_log(std::string sandbox_id, models::LogEntry entry);

  // --- steps shared by start and restart -------------------------------------------------
  struct FoundRecord {
    std::string id;  // the real id, also when the argument was a slug
    models::SandboxMeta meta;
    bool from_disk = false;
    // The sandbox's lifecycle mutex; released before a final lookup, which may take it.
    std::optional<LifecycleGuard> guard;
  };
  // The in-memory record of the id, else the stored record of the id or slug (logged with
  // `purpose`: "start" or "restart", and stored in memory), with the lifecycle mutex held.
  boost::asio::awaitable<Result<FoundRecord>> claim_record_for_rebuild(std::string id_or_slug,
                                                                        std::string_view purpose);
  // Starts a new handle the way its back end wants (Apple containers: `container start`).
  static boost::asio::awaitable<Result<void>> start_new_handle(driver::BackendType kind, driver::VmHandle& handle);
  // The 9p remount on a rebuilt guest; only logs.
  static boost::asio::awaitable<void> recover_guest_mounts(const std::string& sandbox_id, driver::VmHandle& handle,
                                                           std::size_t mount_count);
  // Uptime and TTL count from now; a start also clears `has_checkpoint`.
  boost::asio::awaitable<void> renew_expiry(std::string sandbox_id, bool clear_checkpoint);
  // The siblings' host entries for a new sandbox (not yet in the maps), one per slug.
  boost::asio::awaitable<std::vector<driver::HostEntry>> sibling_host_entries();

  // --- TTL cleanup ----------------------------------------------------------------------
  void start_cleanup_task();
  // One pass: prune trackers, stop expired sandboxes.
  boost::asio::awaitable<void> cleanup_pass();
  boost::asio::awaitable<void> cleanup_expired_sandbox(std::string sandbox_id);

  // --- usage hooks ----------------------------------------------------------------------
  boost::asio::awaitable<void> record_sandbox_started(std::string sandbox_id, std::optional<std::string> account_id,
                                                      std::optional<std::string> user_id,
                                                      std::optional<models::SizeClass> size_class);
  boost::asio::awaitable<void> publish_usage_started_from_meta(std::string sandbox_id);
  boost::asio::awaitable<void> publish_usage_stopped(std::string sandbox_id, std::string reason);

  // --- trackers -------------------------------------------------------------------------
  boost::asio::awaitable<bool> try_begin_restart(std::string sandbox_id);
  boost::asio::awaitable<std::optional<RestartState>> get_restart_state(std::string sandbox_id);
  boost::asio::awaitable<void> set_restart_state(std::string sandbox_id, RestartState state);
  boost::asio::awaitable<void> clear_restart_state(std::string sandbox_id);
  // As try_begin_restart; the instant of the entry it wrote, none when one existed.
  boost::asio::awaitable<std::optional<models::MonoTime>> try_begin_restart_at(std::string sandbox_id);
  // Removes the entry only when it is the one written at `started_at` (a later restart's stays).
  boost::asio::awaitable<void> clear_restart_state_if(std::string sandbox_id, models::MonoTime started_at);
  // The proxy entry's cached guest address; the index is saved only when it changed.
  // PersistenceError "Proxy entry not found for subdomain: <s>" without an entry.
  boost::asio::awaitable<Result<void>> update_proxy_ip(std::string subdomain, std::string ip);
  boost::asio::awaitable<bool> try_begin_provision(std::string key);
  boost::asio::awaitable<std::optional<ProvisionState>> get_provision_state(std::string key);
  boost::asio::awaitable<void> set_provision_phase(std::string key, RestartPhase phase);
  boost::asio::awaitable<void> clear_provision_state(std::string key);

  // --- services of other subsystems (seams) ---------------------------------------------
  // Only for back ends with a guest of their own: a host-process sandbox's "guest" is the host.
  boost::asio::awaitable<void> ensure_localnet_dnat(driver::BackendType kind, driver::VmHandle& handle,
                                                    std::string sandbox_id, std::vector<std::uint16_t> ports);
  boost::asio::awaitable<void> refresh_proxy_ports_after_restart(std::string sandbox_id);
  boost::asio::awaitable<void> sync_firecracker_siblings_etc_hosts();
  // Without object storage: nothing.
  boost::asio::awaitable<void> sync_mount_from_s3(std::string sandbox_id, models::MountConfig mount);
  // Kills and reaps every tunnel keyed "<id>-..."; `line` is the log text per key ("{}" = key).
  boost::asio::awaitable<void> kill_tunnels_for(std::string sandbox_id, std::string_view line);
  boost::asio::awaitable<void> kill_all_tunnels_for_sandbox(std::string sandbox_id) {
    return kill_tunnels_for(std::move(sandbox_id), "Killed SSH tunnel: {}");
  }
  // Kills and reaps the tunnel keyed "<id>-<guest port>" exactly; nothing without one.
  boost::asio::awaitable<void> kill_ssh_tunnel(std::string sandbox_id, std::uint16_t guest_port);

  // --- mounts ---------------------------------------------------------------------------
  // A copy of the in-memory sandbox's mounts (ids only; no slug, no sandbox only on disk).
  boost::asio::awaitable<Result<std::vector<models::MountConfig>>> list_mounts(std::string sandbox_id);
  // Records the mount, adds it to the live instance where the back end can, saves the record
  // and fills the mount from object storage. A failed save still syncs, then is returned.
  boost::asio::awaitable<Result<void>> add_mount(std::string sandbox_id, models::MountConfig mount);
  // Drops the mount of that sandbox path from the in-memory list and the stored record; the
  // live instance keeps it until it is rebuilt.
  boost::asio::awaitable<Result<void>> remove_mount(std::string sandbox_id, std::string mount_path);

  // --- archives and backups -------------------------------------------------------------
  // Unpacks the archive of a storage key into `dest` (created when missing): the local
  // archive store's file when there is one, else the bucket's object, else the store's error.
  boost::asio::awaitable<Result<void>> extract_cloud_archive(std::string key, std::filesystem::path dest);
  // Swaps the content of the mount at `sandbox_path` for the archive's, then runs the setup
  // hooks again (their failures are only logged). The old content comes back on any failure.
  boost::asio::awaitable<Result<void>> replace_mount_from_archive(std::string sandbox_id, std::string sandbox_path,
                                                                  std::string key);
  // Stops a running sandbox and stores its first mount as a tar.gz under `key` in the bucket.
  boost::asio::awaitable<Result<models::BackupSandboxResponse>> backup_sandbox_to_s3(std::string sandbox_id,
                                                                                     std::string key);

  // --- image cache ----------------------------------------------------------------------
  // The bucket's object `key` as <data dir>/images/firecracker/<image>.ext4, downloaded once;
  // answers the local path. S3ConfigError without object storage, even for a cached file.
  boost::asio::awaitable<Result<std::string>> download_s3_image(std::string key, std::string image);
  // The same as <data dir>/images/<image>.<format> (format qcow2 when absent).
  boost::asio::awaitable<Result<std::string>> download_s3_libvirt_image(std::string key, std::string image,
                                                                        std::optional<std::string> format);
  // The image fetched for a back end: firecracker as download_s3_image, libvirt and kvm as
  // download_s3_libvirt_image; InvalidRequest for any other.
  boost::asio::awaitable<Result<std::string>> prewarm_image(std::string key, std::string image,
                                                            std::optional<std::string> format,
                                                            driver::BackendType backend);

  // One shared asynchronous mutex per image being downloaded.
  std::shared_ptr<runtime::AsyncRwLock> image_download_lock(const std::string& key);
  void release_image_download_lock(const std::string& key);

  State& state() const { return *state_; }
  const std::optional<std::string>& msb_api_key() const { return msb_api_key_; }
  std::size_t max_log_entries() const { return max_log_entries_; }
  // Message text one sandbox's log may hold; older entries go first, and a longer line is cut.
  static constexpr std::size_t kMaxLogBytes = 1u << 20;

 private:
  struct Probe {
    std::optional<models::SandboxMeta> record;
    std::shared_ptr<HandleSlot> slot;
  };
  explicit SandboxManager(std::shared_ptr<State> s) : state_(std::move(s)) {}
  boost::asio::awaitable<Probe> probe(const std::string& key);
  // The answer for a probe that found record and slot; none when the slot was retired meanwhile.
  boost::asio::awaitable<std::optional<models::SandboxInfo>> status_of_hit(const std::string& key, const Probe& hit,
                                                                           bool republish);
  boost::asio::awaitable<Result<models::SandboxInfo>> lookup_apple_virt(const models::PersistedSandbox& p);
  // get_sandbox; `held` is the caller's lifecycle guard, when it holds one.
  boost::asio::awaitable<Result<models::SandboxInfo>> look_up(std::string id_or_slug, const LifecycleGuard* held);
  // The stored record with `mounts` in place of its list (built from memory when unreadable).
  boost::asio::awaitable<Result<void>> persist_mounts(std::string sandbox_id, std::vector<models::MountConfig> mounts);

  boost::asio::awaitable<Result<void>> reconcile_apple_vf_from_container_list();
  boost::asio::awaitable<Result<void>> reconcile_docker_from_container_list();
  boost::asio::awaitable<Result<void>> reconcile_wasix_from_persisted();
  boost::asio::awaitable<Result<void>> reconcile_apple_virt_from_persisted();
  boost::asio::awaitable<Result<void>> reattach_running_containers(Result<std::set<std::string>> running,
                                                                   driver::BackendType kind);
  bool is_running_here(driver::VmHandle& handle) const;

  std::shared_ptr<State> state_;
  std::optional<std::string> msb_api_key_;
  std::size_t max_log_entries_ = 1000;
};

// A composed image cache file name must be one plain component: not empty, ".", "..", and
// without '/' or NUL. InvalidRequest otherwise.
Result<void> check_image_file_name(std::string_view file_name);

// What usage events carry of a record.
usage_events::SandboxUsageRecord usage_record_from_meta(const models::SandboxMeta& meta);

// The mappings handed to a back end when a stored record is rebuilt: the parsed port specs, else
// the open ports unfixed.
std::vector<models::PortMapping> port_mappings_for_record(const models::PersistedSandbox& record);

}  // namespace kel_ctrl::sandbox
