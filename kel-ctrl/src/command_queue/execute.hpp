#pragma once
// The create and create-from-archive operations that the dispatcher's direct mode and the
// worker both run against a CommandExecutor.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "command_queue/executor.hpp"
#include "command_queue/messages.hpp"
#include "models/create_requests.hpp"
#include "models/views.hpp"
#include "result.hpp"

namespace kel_ctrl::command_queue {

inline constexpr std::uint64_t kCpuQuotaPeriod = 100000;

struct Resources {
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint64_t> memory;
  std::optional<models::CpuQuota> cpu_quota;

  bool operator==(const Resources&) const = default;
};

// vCPUs, memory and CPU quota of a size class; no class gives none of the three.
Resources size_class_resources(std::optional<models::SizeClass> size_class);

// The create of one CreateSandboxRequest: cloud image, resources (size class only when neither
// cpus nor memory is given; nothing at all for firecracker_containerd), type, ports, then
// create_with_id and the usage start.
boost::asio::awaitable<Result<models::SandboxInfo>> execute_create(CommandExecutor& executor,
                                                                   models::CreateSandboxRequest request,
                                                                   CommandContext context);

// A new sandbox whose workspace is filled from a tar.gz archive (or left empty) and mounted.
boost::asio::awaitable<Result<models::SandboxInfo>> execute_create_from_archive(
    CommandExecutor& executor, models::CreateFromArchiveRequest request, CommandContext context);

// The same with a preset sandbox id and the provision-tracker entry to update (the API's
// background path).
boost::asio::awaitable<Result<models::SandboxInfo>> execute_create_from_archive_inner(
    CommandExecutor& executor, models::CreateFromArchiveRequest request, CommandContext context,
    std::optional<std::string> sandbox_id, std::optional<std::string> provision_id);

// The archive of `key` from the local archive store unpacked into `dest`; what an executor
// without object storage does for extract_cloud_archive. Blocking.
Result<void> extract_local_store_archive(std::string_view key, const std::filesystem::path& dest);

}  // namespace kel_ctrl::command_queue
