// The listing reconciled with the back ends, the inactive listing of records on disk, and the
// host reconcile.
#include <unistd.h>

#include <algorithm>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/apple_virt/owner_record.hpp"
#include "runtime/io_shards.hpp"
#include "sandbox/manager.hpp"
#include "sandbox/reattach_handle.hpp"

namespace kel_ctrl::sandbox {

using driver::apple_virt::read_owner_json;
using driver::apple_virt::remove_owner_json;

using driver::BackendType;
using models::SandboxInfo;
using models::SandboxStatus;

namespace {
// The read lock is dropped before the caller sees the answer, which may already be out of date.
// The container and WASIX passes therefore ask again once they hold the sandbox's lifecycle lock.
boost::asio::awaitable<bool> has_record(LockedMap<RecordMap>& records, const std::string& id) {
  auto g = co_await records.lock.read();
  co_return records.map.contains(id);
}
}  // namespace

// Takes up containers that run but have no record in this process: walks the folders on disk,
// keeps the ids the back end reports as running, and builds a handle from each one's saved
// metadata. A running container with no folder here is ignored. A sandbox that cannot be loaded or
// reattached is passed over without ending the pass.
boost::asio::awaitable<Result<void>> SandboxManager::reattach_running_containers(Result<std::set<std::string>> running,
                                                                                 BackendType kind) {
  if (!running) co_return std::unexpected(std::move(running).error());
  if (running->empty()) co_return Result<void>{};
  CO_TRY_ASSIGN(ids, state_->persistence.list_sandbox_directories());
  auto containers = state_->seams.containers;
  for (const auto& id : ids) {
    if (!running->contains(id)) continue;
    if (co_await has_record(state_->sandboxes, id)) continue;
    auto p = state_->persistence.load_sandbox_metadata(id);
    if (!p || p->backend_type != kind) continue;
    auto handle = kind == BackendType::AppleVf ? containers->apple_vf_reattach(*p) : containers->docker_reattach(*p);
    if (!handle) continue;
    // Never beside a live handle of this process: a start or rehydration of this id goes first.
    auto guard = co_await lock_lifecycle(id);
    // While this task waited for the lifecycle lock, a start or lookup may have done the same
    // work. Its record and handle stay, and the handle built here is given up.
    if (co_await has_record(state_->sandboxes, id)) {
      release_handle(id, std::move(handle));
      continue;
    }
    // The handle goes in before the record: list() shows a record without a handle as stopped, so
    // the other order could briefly misreport a running container. insert_handle gives back what
    // it displaced, which is released as well.
    auto replaced = co_await insert_handle(id, std::move(handle), guard);
    release_handle(id, std::move(replaced));
    co_await store_record(p->to_meta(state_->clock()));
    if (kind == BackendType::AppleVf) {
      spdlog::info("Reattached Apple VF sandbox {} (container was already running)", id);
    } else {
      spdlog::info("Reattached Docker sandbox {} (container was already running)", id);
    }
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> SandboxManager::reconcile_apple_vf_from_container_list() {
  auto containers = state_->seams.containers;
  auto running = co_await containers->apple_vf_running_ids();
  co_return co_await reattach_running_containers(std::move(running), BackendType::AppleVf);
}

boost::asio::awaitable<Result<void>> SandboxManager::reconcile_docker_from_container_list() {
  auto containers = state_->seams.containers;
  auto running = co_await containers->docker_running_ids();
  co_return co_await reattach_running_containers(std::move(running), BackendType::Docker);
}

// No tool is asked what runs: each saved WASIX or WASI P2 sandbox without a record is rebuilt from
// its metadata, and a failed rebuild does not stop the rest.
boost::asio::awaitable<Result<void>> SandboxManager::reconcile_wasix_from_persisted() {
  CO_TRY_ASSIGN(ids, state_->persistence.list_sandbox_directories());
  for (const auto& id : ids) {
    if (co_await has_record(state_->sandboxes, id)) continue;
    auto p = state_->persistence.load_sandbox_metadata(id);
    if (!p || (p->backend_type != BackendType::Wasix && p->backend_type != BackendType::WasiP2)) continue;
    auto guard = co_await lock_lifecycle(id);
    if (co_await has_record(state_->sandboxes, id)) continue;  // rebuilt meanwhile
    auto rebuilt = co_await rehydrate_persisted_sandbox(*p, guard);
    if (rebuilt) {
      spdlog::info("Reattached {} sandbox {} from persisted metadata", driver::debug_name(p->backend_type), id);
    } else {
      spdlog::warn("Failed to reattach {} sandbox {}: {}", driver::debug_name(p->backend_type), id,
                   rebuilt.error().message());
    }
  }
  co_return Result<void>{};
}

// Every saved VM gets a record, running or not; the owner file then decides about a handle. A live
// owner in another process leads to a ReattachHandle, a dead owner's file is deleted, and this
// process's own file is left alone because a start or stop here may be using it.
boost::asio::awaitable<Result<void>> SandboxManager::reconcile_apple_virt_from_persisted() {
  CO_TRY_ASSIGN(ids, state_->persistence.list_sandbox_directories());
  const auto& dir = state_->persistence.sandboxes_dir();
  for (const auto& id : ids) {
    auto p = state_->persistence.load_sandbox_metadata(id);
    if (!p || p->backend_type != BackendType::AppleVirt) continue;
    if (!co_await has_record(state_->sandboxes, id)) {
      auto meta = p->to_meta(state_->clock());
      // try_emplace keeps a record that another task added since the check. The write lock ends
      // with this block, before the owner file is read.
      auto g = co_await state_->sandboxes.lock.write();
      state_->sandboxes.map.try_emplace(id, std::move(meta));
    }
    auto owner = read_owner_json(dir, id);
    if (!owner || !*owner) continue;
    if (owned_by_other_live_process(**owner)) {
      co_await insert_handle_if_vacant(id, std::make_unique<ReattachHandle>(**owner, true));
    } else if ((*owner)->owner_pid != static_cast<std::uint32_t>(::getpid())) {
      (void)remove_owner_json(dir, id);
    }
  }
  co_return Result<void>{};
}

namespace {
struct ReconcilePass {
  BackendType kind;
  boost::asio::awaitable<Result<void>> (SandboxManager::*run)();
  std::string_view failure;
};

// One back end's reconcile; a back end that is not available is skipped.
boost::asio::awaitable<void> run_reconcile_pass(SandboxManager manager, ReconcilePass pass) {
  if (!manager.state().backend_registry->is_available(pass.kind)) co_return;
  auto done = co_await (manager.*pass.run)();
  // The format string is chosen at run time, so fmt cannot check it while compiling; it must ask
  // for no argument beyond the one message. The error ends here, and the listing goes on with what
  // memory holds.
  if (!done) spdlog::warn(fmt::runtime(pass.failure), done.error().message());
}
}  // namespace

boost::asio::awaitable<std::vector<SandboxInfo>> SandboxManager::list() {
  using namespace boost::asio::experimental::awaitable_operators;
  // The passes touch different back ends' sandboxes: they run side by side, so a listing costs
  // the slowest tool's answer, not the sum of them all.
  // Named first: g++ 12 mishandles temporaries handed to a coroutine's parameters.
  const SandboxManager self = *this;
  const ReconcilePass apple{BackendType::AppleVf, &SandboxManager::reconcile_apple_vf_from_container_list,
                            "Apple VF container reconcile on list: {}"};
  const ReconcilePass docker{BackendType::Docker, &SandboxManager::reconcile_docker_from_container_list,
                             "Docker container reconcile on list: {}"};
  const ReconcilePass wasix{BackendType::Wasix, &SandboxManager::reconcile_wasix_from_persisted,
                            "WASIX reconcile on list failed: {}"};
  const ReconcilePass vms{BackendType::AppleVirt, &SandboxManager::reconcile_apple_virt_from_persisted,
                          "Apple Virt reconcile on list failed: {}"};
  // A tool's start holds its thread until the tool runs (the spawn waits for the exec), and
  // each pass here starts only when the one before it waits: the Docker pass goes first, to
  // another thread, so neither tool's start waits for the other's.
  co_await (boost::asio::co_spawn(runtime::connection_shards().next_apart(), run_reconcile_pass(self, docker),
                                  boost::asio::use_awaitable) &&
            run_reconcile_pass(self, apple) && run_reconcile_pass(self, wasix) && run_reconcile_pass(self, vms));

  struct Live {
    std::string id;
    models::SandboxMeta meta;
    std::shared_ptr<HandleSlot> slot;
  };
  std::vector<Live> live;
  std::vector<models::SandboxMeta> idle;
  {
    // Both locks are held together so that each record is paired with the handle of the same
    // moment. Only copies leave this block: the metrics calls below can take time and must not
    // hold up writers of either map.
    auto records = co_await state_->sandboxes.lock.read();
    auto handles = co_await state_->handles.lock.read();
    for (const auto& [id, meta] : state_->sandboxes.map) {
      if (auto h = state_->handles.map.find(id); h != state_->handles.map.end()) {
        live.push_back({id, meta, h->second});
      } else {
        idle.push_back(meta);
      }
    }
  }

  std::vector<SandboxInfo> result;
  for (auto& entry : live) {
    auto lease = co_await entry.slot->lease_shared();
    // An empty lease means the handle was taken away after the snapshot. The sandbox is still
    // reported, as stopped and without metrics, rather than dropped from this answer.
    if (!lease) {
      idle.push_back(std::move(entry.meta));  // removed meanwhile
      continue;
    }
    auto metrics = co_await lease->handle().get_metrics();
    auto status = metrics.running ? SandboxStatus::Running : SandboxStatus::Stopped;
    if (entry.meta.backend_type == BackendType::AppleVirt && status == SandboxStatus::Running) {
      co_await republish_apple_virt_owner_if_needed(entry.id, lease->handle());
    }
    result.push_back(SandboxInfo::from_meta(entry.meta, status, metrics.cpu_usage, metrics.memory_usage, state_->clock()));
  }
  for (const auto& meta : idle) {
    result.push_back(SandboxInfo::from_meta(meta, SandboxStatus::Stopped, std::nullopt, std::nullopt, state_->clock()));
  }
  co_return result;
}

// Pages through saved sandboxes that are not in memory. The cursor is the last id of the previous
// page, looked up by position, so paging relies on the folder list keeping its order between calls
// and on the same slug being passed.
boost::asio::awaitable<Result<InactivePage>> SandboxManager::list_inactive_sandboxes(std::optional<std::string> cursor,
                                                                                     std::size_t count,
                                                                                     std::optional<std::string> slug) {
  const auto& store = state_->persistence;
  CO_TRY_ASSIGN(ids, store.list_sandbox_directories());
  // Filtering comes before the cursor is looked up, so start and the end test count positions in
  // the filtered list. Metadata that fails to load matches no slug.
  if (slug) {
    std::erase_if(ids, [&](const std::string& id) {
      auto p = store.load_sandbox_metadata(id);
      return !p || p->slug != *slug;
    });
  }
  std::size_t start = 0;
  if (cursor) {
    // For ids a, b, c, d and cursor b, start is 2 and the page begins at c. A cursor no longer in
    // the list leaves start at 0, so paging begins again.
    if (auto it = std::find(ids.begin(), ids.end(), *cursor); it != ids.end()) start = (it - ids.begin()) + 1;
  }
  std::set<std::string> in_memory;
  {
    auto g = co_await state_->sandboxes.lock.read();
    for (const auto& [id, meta] : state_->sandboxes.map) in_memory.insert(id);
  }
  // With ids a to e, b in memory and count 2, the page is a and c; 0 + 2 is below 5, so c becomes
  // the cursor. The next call starts at 3, takes d and e, and 3 + 2 reaches 5, so no cursor
  // follows.
  std::vector<std::string> page;
  for (std::size_t i = start; i < ids.size() && page.size() < count; ++i) {
    if (!in_memory.contains(ids[i])) page.push_back(ids[i]);
  }
  InactivePage out;
  for (const auto& id : page) {
    auto p = store.load_sandbox_metadata(id);
    // A record that fails to load leaves the answer one short, yet its id can still be the next
    // cursor, since that comes from page and not from the loaded results.
    if (!p) {
      spdlog::error("Failed to load metadata for {}: {}", id, p.error().message());
      continue;
    }
    out.sandboxes.push_back(SandboxInfo::from_meta(p->to_meta(state_->clock()), SandboxStatus::Stopped, std::nullopt,
                                                   std::nullopt, state_->clock()));
  }
  // As the listing has always answered: the cursor counts the page's places from the start
  // index, skipped in-memory ids included.
  if (!page.empty() && start + page.size() < ids.size()) out.next_cursor = page.back();
  co_return out;
}

// Calls get_sandbox for its side effect of bringing each sandbox back into memory. Failed and
// timed-out lookups only log a warning, and the hosts sync runs once at the end either way.
boost::asio::awaitable<void> SandboxManager::reconcile_firecracker_sibling_hosts(std::vector<std::string> sandbox_ids,
                                                                                 std::chrono::milliseconds per_lookup) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  for (const auto& id : sandbox_ids) {
    boost::asio::steady_timer timer(ex, per_lookup);
    // The first to finish cancels the other. get_sandbox returns its errors as a value, so a
    // failed lookup still finishes with index 0, and index 1 means the timer ran out. as_tuple
    // likewise keeps a cancelled timer from throwing.
    auto outcome = co_await (get_sandbox(id) ||
                             timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (outcome.index() == 1) {
      spdlog::warn("Timed out restoring sandbox {} before sibling /etc/hosts sync", id);
    } else if (auto& found = std::get<0>(outcome); !found) {
      spdlog::warn("Could not restore sandbox {} before sibling /etc/hosts sync: {}", id, found.error().message());
    }
  }
  co_await sync_firecracker_siblings_etc_hosts();
}

}  // namespace kel_ctrl::sandbox
