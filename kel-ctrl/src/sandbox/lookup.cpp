// Lookup of one sandbox by id or slug, with its status computed from its live handle; a sandbox
// known only on disk comes back into memory here.
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sandbox/manager.hpp"

#include "driver/apple_virt.hpp"
#include "sandbox/helpers.hpp"
#include "sandbox/owner_record.hpp"
#include "sandbox/reattach_handle.hpp"

namespace kel_ctrl::sandbox {

using models::SandboxInfo;
using models::SandboxStatus;

namespace {
SandboxInfo stopped_info(const models::SandboxMeta& meta, const MonoClock& clock) {
  return SandboxInfo::from_meta(meta, SandboxStatus::Stopped, std::nullopt, std::nullopt, clock());
}
}  // namespace

boost::asio::awaitable<std::optional<SandboxInfo>> SandboxManager::status_of_hit(const std::string& key,
                                                                                  const Probe& hit, bool republish) {
  // Shared with running commands: a long execute neither hides the sandbox nor blocks this.
  auto lease = co_await hit.slot->lease_shared();
  if (!lease) co_return std::nullopt;
  auto metrics = co_await lease->handle().get_metrics();
  auto status = metrics.running ? SandboxStatus::Running : SandboxStatus::Stopped;
  if (republish && hit.record->backend_type == driver::BackendType::AppleVirt && status == SandboxStatus::Running) {
    co_await republish_apple_virt_owner_if_needed(key, lease->handle());
  }
  co_return SandboxInfo::from_meta(*hit.record, status, metrics.cpu_usage, metrics.memory_usage, state_->clock());
}

boost::asio::awaitable<Result<SandboxInfo>> SandboxManager::get_sandbox(std::string arg) {
  co_return co_await look_up(std::move(arg), nullptr);
}

boost::asio::awaitable<Result<SandboxInfo>> SandboxManager::get_sandbox_held(std::string arg,
                                                                             const LifecycleGuard& held) {
  co_return co_await look_up(std::move(arg), &held);
}

boost::asio::awaitable<Result<SandboxInfo>> SandboxManager::look_up(std::string arg, const LifecycleGuard* held) {
  {
    auto hit = co_await probe(arg);
    if (hit.record && hit.slot) {
      if (auto info = co_await status_of_hit(arg, hit, true)) co_return std::move(*info);
    }
  }

  auto loaded = load_persisted_by_id_or_slug(state_->persistence, arg);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  models::PersistedSandbox p = std::move(*loaded);
  const std::string id = p.id;

  {
    auto hit = co_await probe(id);
    if (hit.record && hit.slot) {
      if (auto info = co_await status_of_hit(id, hit, false)) co_return std::move(*info);
    }
  }

  if (p.backend_type == driver::BackendType::AppleVirt) co_return co_await lookup_apple_virt(p);

  // Rebuilding or reattaching: one task at a time per sandbox, and never beside a live handle.
  // The mutex is not re-entrant: a caller that holds it for this id lends it instead.
  std::optional<LifecycleGuard> own;
  if (!held || held->id() != id) {
    auto taken = co_await lock_lifecycle(id);
    own.emplace(std::move(taken));
  }
  const LifecycleGuard& guard = own ? *own : *held;
  {
    auto hit = co_await probe(id);
    if (hit.record && hit.slot) {
      if (auto info = co_await status_of_hit(id, hit, false)) co_return std::move(*info);
    }
  }
  // Read again under the mutex: a delete that held it meanwhile has removed the folder, and
  // the copy read before would bring the sandbox back to life.
  {
    auto again = state_->persistence.load_sandbox_metadata(id);
    if (!again) co_return std::unexpected(std::move(again).error());
    p = std::move(*again);
  }

  if (p.backend_type == driver::BackendType::AppleVf) {
    auto containers = state_->seams.containers;
    auto running = co_await containers->apple_vf_running_ids();
    if (!running) {
      spdlog::warn("Apple VF list running failed for get_sandbox: {}", running.error().message());
      running = std::set<std::string>{};
    }
    auto handle = running->contains(id) ? containers->apple_vf_reattach(p) : nullptr;
    if (!handle) co_return stopped_info(p.to_meta(state_->clock()), state_->clock);
    auto replaced = co_await insert_handle(id, std::move(handle), guard);
    release_handle(id, std::move(replaced));
    co_await store_record(p.to_meta(state_->clock()));
    // A container that ran on meanwhile gets every mount from the bucket, even a filled one.
    for (const auto& mount : p.mounts) co_await sync_mount_from_s3(id, mount);
  } else {
    spdlog::info("Restoring sandbox from filesystem: {}", id);
    auto rebuilt = co_await rehydrate_persisted_sandbox(p, guard);
    if (!rebuilt) co_return std::unexpected(std::move(rebuilt).error());
  }

  auto hit = co_await probe(id);
  if (hit.record && hit.slot) {
    if (auto info = co_await status_of_hit(id, hit, false)) co_return std::move(*info);
  }
  co_return std::unexpected(AppError::sandbox_not_found(id));
}

boost::asio::awaitable<Result<SandboxInfo>> SandboxManager::lookup_apple_virt(const models::PersistedSandbox& p) {
  const std::string& id = p.id;
  auto meta = p.to_meta(state_->clock());
  {
    auto g = co_await state_->sandboxes.lock.write();
    state_->sandboxes.map.try_emplace(id, meta);
  }
  const auto& dir = state_->persistence.sandboxes_dir();
  auto owner = read_owner_json(dir, id);
  if (owner && *owner) {
    if (owned_by_other_live_process(**owner)) {
      co_await insert_handle_if_vacant(id, std::make_unique<ReattachHandle>(**owner, true));
      co_return SandboxInfo::from_meta(meta, SandboxStatus::Running, std::nullopt, std::nullopt, state_->clock());
    }
    // This process's own record stays: its stop (or start) is under way and owns the file.
    if ((*owner)->owner_pid != static_cast<std::uint32_t>(::getpid())) (void)remove_owner_json(dir, id);
  }
  co_return stopped_info(meta, state_->clock);
}

boost::asio::awaitable<Result<persistence::ProxyEntry>> SandboxManager::get_sandbox_by_subdomain(std::string subdomain) {
  auto entry = co_await state_->proxy_index.get_proxy_by_subdomain(subdomain);
  if (!entry) {
    co_return std::unexpected(AppError::invalid_request(fmt::format("Proxy not found for subdomain: {}", subdomain)));
  }
  co_return std::move(*entry);
}

std::vector<models::ProxyInfo> SandboxManager::list_proxies(
    const std::vector<std::pair<std::string, persistence::ProxyEntry>>& entries,
    const std::optional<std::string>& domain) {
  std::vector<models::ProxyInfo> out;
  out.reserve(entries.size());
  for (const auto& [subdomain, entry] : entries) {
    models::ProxyInfo info;
    info.subdomain = subdomain;
    info.hostname = domain ? fmt::format("{}.{}", subdomain, *domain) : std::string("localhost");
    info.port = domain ? entry.port : entry.host_port.value_or(entry.port);
    info.sandbox_id = entry.sandbox_id;
    info.is_public = entry.is_public;
    out.push_back(std::move(info));
  }
  return out;
}

bool SandboxManager::is_running_here(driver::VmHandle& handle) const {
  return driver::handle_as<ReattachHandle>(handle) == nullptr;
}

boost::asio::awaitable<void> SandboxManager::republish_apple_virt_owner_if_needed(std::string sandbox_id,
                                                                                  driver::VmHandle& handle) {
  // A VM another process runs keeps that process's record; this process never claims it.
  if (!is_running_here(handle)) co_return;
  const auto& dir = state_->persistence.sandboxes_dir();
  auto current = read_owner_json(dir, sandbox_id);
  if (current && *current && pid_alive(static_cast<pid_t>((*current)->owner_pid))) co_return;

  OwnerRecord record{.sandbox_id = sandbox_id,
                     .owner_pid = static_cast<std::uint32_t>(::getpid()),
                     .guest_ip = std::nullopt,
                     .ssh_port = 22,
                     .started_at = now_secs(),
                     .owner_kind = OwnerKind::Embedded};
  if (auto* vm = driver::handle_as<driver::apple_virt::AppleVirtHandle>(handle); vm && vm->guest_ip()) {
    // The address and port this VM is reached at: behind the built-in NAT that is the loopback
    // forward, not the guest's own address or port 22.
    record.guest_ip = vm->guest_ip();
    record.ssh_port = vm->ssh_port().value_or(22);
  } else if (auto addrs = handle.vm_addresses()) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(addrs->guest, ec);
    if (!ec) record.guest_ip = ip.to_string();
  }
  auto written = write_owner_json(dir, record);
  std::string shown = record.guest_ip ? fmt::format("Some({})", *record.guest_ip) : std::string("None");
  if (written) {
    spdlog::info("republished apple_virt owner.json for {} (pid={}, guest_ip={})", sandbox_id, record.owner_pid, shown);
  } else {
    spdlog::warn("republish apple_virt owner.json for {} failed (peers may keep racing VZ): {}", sandbox_id,
                 written.error().message());
  }
}

}  // namespace kel_ctrl::sandbox
