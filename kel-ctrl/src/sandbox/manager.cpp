/*
 * Builds a sandbox manager and gives the rest of the class its basic access to shared state.
 * Startup assembles one State from the environment, the stored indexes and the back ends; each
 * method then works through `state_`, which copies of a manager share. Live handles sit in slots:
 * the map lock covers only finding or swapping a slot, while leasing or retiring it happens after
 * that lock is gone. Callers that replace or remove a handle take the sandbox's lifecycle guard
 * first and pass it in. The remaining methods hand out image download locks, forward to the
 * network and storage services, and end SSH tunnels.
 */
#include "sandbox/manager.hpp"

#include <cstdlib>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sandbox/helpers.hpp"
#include "sandbox/networking/services.hpp"
#include "storage/s3/s3_storage.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::sandbox {

namespace {

using utils::env_text;

// Wraps the cause instead of replacing it: step "link index" adds the context "Failed to
// initialize link index - this is a critical error". new_inner uses it for the steps whose failure
// ends startup.
general::Error critical(std::string_view step, const AppError& cause) {
  return general::Error(cause).context(fmt::format("Failed to initialize {} - this is a critical error", step));
}

}  // namespace

// The argument stays unnamed because the back ends read the host from the environment, so it has
// to be set there before this call. Only the network service is filled in here; the other options
// keep their defaults.
boost::asio::awaitable<SandboxManager::StartupResult> SandboxManager::new_with_host(std::string) {
  ManagerOptions options;
  options.seams.network = std::make_shared<networking::SandboxNetworking>();
  co_return co_await new_inner(true, std::move(options));
}

// Failures fall into two groups. A missing API key or failing object storage is logged and startup
// goes on; a failure of persistence, either index or the back-end registry returns an error, and
// no manager exists.
boost::asio::awaitable<SandboxManager::StartupResult> SandboxManager::new_inner(bool start_cleanup,
                                                                                ManagerOptions options) {
  auto api_key = env_text("MSB_API_KEY");
  if (!api_key) spdlog::info("MSB_API_KEY not set - sandbox creation may fail");

  std::shared_ptr<ObjectStorage> s3;
  // Three outcomes: an error, a null pointer when storage is disabled, or a usable store. The
  // first two both leave `s3` null, which sync_mount_from_s3 takes as nothing to do.
  auto s3_result = co_await s3_storage::from_env(*options.seams.storage);
  if (!s3_result) {
    spdlog::error("Failed to initialize S3 storage: {}", s3_result.error().message());
  } else if (*s3_result) {
    spdlog::info("S3 storage enabled");
    s3 = std::move(*s3_result);
  } else {
    spdlog::info("S3 storage disabled");
  }

  // Has to come before the two indexes, since both are created in the directory it reports.
  auto persistence = persistence::PersistenceManager::create();
  if (!persistence) co_return std::unexpected(critical("persistence manager", persistence.error()));
  spdlog::info("Persistence manager initialized with data directory: {}", persistence->sandboxes_dir().string());
  auto links = persistence::LinkIndex::create(persistence->sandboxes_dir());
  if (!links) co_return std::unexpected(critical("link index", links.error()));
  spdlog::info("Link index initialized");
  auto proxies = persistence::ProxyIndex::create(persistence->sandboxes_dir());
  if (!proxies) co_return std::unexpected(critical("proxy index", proxies.error()));
  spdlog::info("Proxy index initialized");
  // A registry supplied in the options wins; the default one is built only when there is none, so
  // a caller with its own never meets a creation error here.
  std::optional<driver::BackendRegistry> registry = std::move(options.registry);
  if (!registry) {
    auto made = driver::BackendRegistry::create();
    if (!made) co_return std::unexpected(critical("backend registry", made.error()));
    registry = std::move(*made);
  }
  spdlog::info("Backend registry initialized");
  auto publisher = co_await usage_events::UsagePublisher::from_env();

  // g++ 12 miscompiles co_await inside an aggregate initializer: read the executor first.
  auto executor = co_await boost::asio::this_coro::executor;
  // Designated initializers must follow the declaration order in State. Members left out, such as
  // `log_bytes`, `port_forwards` and the wait settings, take their defaults from the header.
  auto state = std::shared_ptr<State>(new State{
      .handles = {},
      .sandboxes = {},
      .backend_registry = std::make_shared<const driver::BackendRegistry>(std::move(*registry)),
      .s3_storage = std::move(s3),
      .persistence = std::move(*persistence),
      .link_index = std::move(*links),
      .proxy_index = std::move(*proxies),
      .logs = {},
      .ssh_tunnels = {},
      .restart_tracker = {},
      .provision_tracker = {},
      .image_download_locks_mutex = {},
      .image_download_locks = {},
      .usage_publisher = std::move(publisher),
      .lifecycle = std::make_shared<LifecycleLocks>(),
      .seams = std::move(options.seams),
      .clock = std::move(options.clock),
      .cleanup_period = options.cleanup_period,
      .executor = std::move(executor),
  });
  SandboxManager manager(std::move(state));
  manager.msb_api_key_ = std::move(api_key);
  // Comes last, so the task starts with the state and the API key already in place.
  if (start_cleanup) manager.start_cleanup_task();
  co_return manager;
}

// --- slots -----------------------------------------------------------------------------

boost::asio::awaitable<LifecycleGuard> SandboxManager::lock_lifecycle(std::string sandbox_id) {
  co_return co_await state_->lifecycle->lock(std::move(sandbox_id));
}

namespace {
// Returns a shared copy of the slot, so it stays valid after the read lock ends with this
// coroutine, even if the map entry is removed meanwhile. Null means the id has no entry.
boost::asio::awaitable<std::shared_ptr<HandleSlot>> find_slot(LockedMap<HandleMap>& handles, const std::string& id) {
  auto g = co_await handles.lock.read();
  auto it = handles.map.find(id);
  co_return it == handles.map.end() ? nullptr : it->second;
}
}  // namespace

// The wait for the lease happens after find_slot has dropped the map lock, so a busy sandbox does
// not hold up lookups of others. The slot may be retired in between, hence the optional result.
boost::asio::awaitable<std::optional<SharedLease>> SandboxManager::lease_shared(std::string sandbox_id) {
  auto slot = co_await find_slot(state_->handles, sandbox_id);
  if (!slot) co_return std::nullopt;
  co_return co_await slot->lease_shared();
}

// The unused guard parameter makes the caller show that it holds the lifecycle mutex.
boost::asio::awaitable<std::shared_ptr<driver::VmHandle>> SandboxManager::insert_handle(
    std::string sandbox_id, std::shared_ptr<driver::VmHandle> handle, const LifecycleGuard&) {
  auto fresh = std::make_shared<HandleSlot>(std::move(handle));
  std::shared_ptr<HandleSlot> old;
  {
    auto g = co_await state_->handles.lock.write();
    // operator[] adds a null entry for a new id, so the exchange yields null when nothing was
    // replaced. The old slot is retired only after the write lock is released.
    auto& entry = state_->handles.map[sandbox_id];
    old = std::exchange(entry, fresh);
  }
  co_return old ? old->retire() : nullptr;
}

boost::asio::awaitable<bool> SandboxManager::insert_handle_if_vacant(std::string sandbox_id,
                                                                     std::shared_ptr<driver::VmHandle> handle) {
  {
    auto g = co_await state_->handles.lock.write();
    // Inserting a null placeholder settles vacancy in one lookup and leaves `handle` unmoved when
    // the id is taken, so it can still be released below. The placeholder is filled before the
    // lock is dropped, so readers never see it.
    auto [it, inserted] = state_->handles.map.try_emplace(sandbox_id, nullptr);
    if (inserted) {
      it->second = std::make_shared<HandleSlot>(std::move(handle));
      co_return true;
    }
  }
  release_handle(sandbox_id, std::move(handle));
  co_return false;
}

boost::asio::awaitable<std::shared_ptr<driver::VmHandle>> SandboxManager::remove_handle(std::string sandbox_id,
                                                                                        const LifecycleGuard&) {
  std::shared_ptr<HandleSlot> slot;
  {
    auto g = co_await state_->handles.lock.write();
    auto it = state_->handles.map.find(sandbox_id);
    if (it == state_->handles.map.end()) co_return nullptr;
    slot = std::move(it->second);
    state_->handles.map.erase(it);
  }
  // Commands that hold a lease are not waited for: the caller's stop ends them.
  co_return slot->retire();
}

boost::asio::awaitable<void> SandboxManager::store_record(models::SandboxMeta meta) {
  auto g = co_await state_->sandboxes.lock.write();
  // Copied out first, so the map key does not depend on a record that is being moved from.
  auto id = meta.id;
  state_->sandboxes.map.insert_or_assign(std::move(id), std::move(meta));
}

boost::asio::awaitable<std::optional<models::SandboxMeta>> SandboxManager::record(std::string sandbox_id) {
  auto g = co_await state_->sandboxes.lock.read();
  auto it = state_->sandboxes.map.find(sandbox_id);
  if (it == state_->sandboxes.map.end()) co_return std::nullopt;
  co_return it->second;
}

// Holds both read locks together, so record and slot describe the same moment. A slot without a
// record is not reported: the handle is looked up only once the record is found.
boost::asio::awaitable<SandboxManager::Probe> SandboxManager::probe(const std::string& key) {
  Probe p;
  auto records = co_await state_->sandboxes.lock.read();
  auto handles = co_await state_->handles.lock.read();
  if (auto it = state_->sandboxes.map.find(key); it != state_->sandboxes.map.end()) {
    p.record = it->second;
    if (auto h = state_->handles.map.find(key); h != state_->handles.map.end()) p.slot = h->second;
  }
  handles.unlock();
  records.unlock();
  co_return p;
}

// --- image download locks -----------------------------------------------------------------

std::shared_ptr<runtime::AsyncRwLock> SandboxManager::image_download_lock(const std::string& key) {
  std::lock_guard g(state_->image_download_locks_mutex);
  auto& lock = state_->image_download_locks[key];
  if (!lock) lock = std::make_shared<runtime::AsyncRwLock>();
  return lock;
}

// Call it while still holding the lock pointer, because the count relies on that copy. With one
// other downloader the count is 3 and the entry stays; without one it is 2 and the entry goes.
// Erasing it too early would give the next caller a fresh lock and allow a second download of the
// same image beside the first.
void SandboxManager::release_image_download_lock(const std::string& key) {
  std::lock_guard g(state_->image_download_locks_mutex);
  // The map's copy and the caller's: nobody else still wants it.
  if (auto it = state_->image_download_locks.find(key);
      it != state_->image_download_locks.end() && it->second.use_count() <= 2) {
    state_->image_download_locks.erase(it);
  }
}

// --- seams ------------------------------------------------------------------------------

boost::asio::awaitable<void> SandboxManager::ensure_localnet_dnat(driver::BackendType kind, driver::VmHandle& handle,
                                                                  std::string sandbox_id,
                                                                  std::vector<std::uint16_t> ports) {
  if (ports.empty() || !runs_guest_commands(kind)) co_return;
  // The local copy keeps the service alive across the suspensions of the call.
  auto network = state_->seams.network;
  co_await network->ensure_localnet_dnat(*this, handle, std::move(sandbox_id), std::move(ports));
}

boost::asio::awaitable<void> SandboxManager::refresh_proxy_ports_after_restart(std::string sandbox_id) {
  auto network = state_->seams.network;
  co_await network->refresh_proxy_ports_after_restart(*this, std::move(sandbox_id));
}

boost::asio::awaitable<void> SandboxManager::sync_firecracker_siblings_etc_hosts() {
  auto network = state_->seams.network;
  co_await network->sync_firecracker_siblings_etc_hosts(*this);
}

// Returns nothing on failure: the error is only logged, and the sandbox carries on with what its
// host directory already holds.
boost::asio::awaitable<void> SandboxManager::sync_mount_from_s3(std::string sandbox_id, models::MountConfig mount) {
  auto s3 = state_->s3_storage;
  if (!s3) co_return;
  auto synced = co_await s3->sync_directory_from_s3(std::move(sandbox_id), mount.sandbox_path, mount.host_path);
  if (synced) {
    spdlog::info("Successfully synced mount from S3: {}", mount.sandbox_path);
  } else {
    spdlog::error("Failed to sync mount from S3 (continuing with local filesystem): {}", synced.error().message());
  }
}

// `line` is only a view, so its text must outlive the awaited call.
boost::asio::awaitable<void> SandboxManager::kill_tunnels_for(std::string sandbox_id, std::string_view line) {
  auto& tunnels = state_->ssh_tunnels;
  // Held across the kills so that no tunnel of the sandbox is added while its old ones end.
  auto g = co_await tunnels.lock.write();
  // The map is ordered, so keys with this prefix are adjacent and the loop can stop at the first
  // mismatch. The dash keeps ids apart: for "sb1" it matches "sb1-22" and "sb1-8080" but not
  // "sb10-22".
  std::string prefix = sandbox_id + "-";
  for (auto it = tunnels.map.lower_bound(prefix); it != tunnels.map.end() && it->first.starts_with(prefix);) {
    // Key and child are taken out before the erase, which destroys the entry; the iterator it
    // returns stays valid over the wait because the write lock keeps others from changing the map.
    auto key = it->first;
    auto child = std::move(it->second);
    it = tunnels.map.erase(it);
    child.kill();
    (void)co_await child.wait();
    spdlog::info(fmt::runtime(line), key);
  }
}

// Looks up the exact key, so "sb1" with port 80 leaves "sb1-8080" running. The write lock is kept
// until the process has been waited for, so no successor can be entered under the key before then.
boost::asio::awaitable<void> SandboxManager::kill_ssh_tunnel(std::string sandbox_id, std::uint16_t guest_port) {
  auto& tunnels = state_->ssh_tunnels;
  const auto key = fmt::format("{}-{}", sandbox_id, guest_port);
  auto g = co_await tunnels.lock.write();
  auto it = tunnels.map.find(key);
  if (it == tunnels.map.end()) co_return;
  auto child = std::move(it->second);
  tunnels.map.erase(it);
  child.kill();
  (void)co_await child.wait();
  spdlog::info("Killed SSH tunnel: {}", key);
}

}  // namespace kel_ctrl::sandbox
