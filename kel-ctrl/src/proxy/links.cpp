/*
 * Creates share links and resolves them back to a sandbox id. Creation checks the configuration,
 * finds the sandbox, writes the new link id into its record on disk and only then adds it to the
 * link index, which is all that resolving reads. Disk calls run on the shared blocking pool, and
 * the lock on the sandbox map is released before each of them.
 */
#include "proxy/links.hpp"

#include <array>
#include <optional>

#include <openssl/rand.h>

#include "runtime/blocking.hpp"

namespace kel_ctrl::proxy {

namespace asio = boost::asio;

std::string make_link_id() {
  std::array<unsigned char, kLinkIdLength> bytes{};
  // Only fails when the system has no entropy source at all; then no id can be trusted.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string id;
  id.reserve(kLinkIdLength);
  // The mask keeps the low six bits, so exactly four of the 256 byte values lead to each letter
  // and none is favoured: byte 197 gives 197 & 63 = 5, the letter '3'.
  for (unsigned char b : bytes) id.push_back(kLinkIdAlphabet[b & 0x3f]);
  return id;
}

std::string shortened_link_id(std::string_view id) {
  // An id of up to four characters comes back whole, without the ellipsis.
  if (id.size() <= 4) return std::string(id);
  return std::string(id.substr(0, 4)) + "…";
}

Result<void> check_link_config(const models::LinkConfig& config) {
  if (config.file_path && config.port)
    return std::unexpected(AppError::invalid_link_config("file_path and port are mutually exclusive"));
  if (!config.file_path && !config.port)
    return std::unexpected(AppError::invalid_link_config("Either file_path or port must be specified"));
  // Reached with exactly one of file_path and port set. A mount_path beside a port passes
  // unremarked.
  if (config.file_path && !config.mount_path)
    return std::unexpected(AppError::invalid_link_config("mount_path is required when file_path is specified"));
  return {};
}

asio::awaitable<Result<CreatedLink>> create_link(sandbox::SandboxManager& manager, std::string target,
                                                 models::LinkConfig config) {
  if (auto checked = check_link_config(config); !checked) co_return std::unexpected(checked.error());
  auto& state = manager.state();
  const auto& persistence = state.persistence;

  std::optional<std::string> id;
  {
    auto guard = co_await state.sandboxes.lock.read();
    // The first entry that matches by id or slug wins. Its id is copied out because the entry may
    // change once the lock is gone.
    for (const auto& [key, meta] : state.sandboxes.map) {
      if (meta.id == target || meta.slug == target) {
        id = meta.id;
        break;
      }
    }
  }
  if (!id) {
    auto by_slug = co_await runtime::blocking(runtime::shared_pool(),
                                              [&] { return persistence.find_sandbox_by_slug(target); });
    if (!by_slug) co_return std::unexpected(by_slug.error());
    if (*by_slug) {
      id = **by_slug;
    } else {
      // Slugs on disk go before ids. This load only proves that target names a record; its content
      // is read again below.
      auto loaded = co_await runtime::blocking(runtime::shared_pool(),
                                               [&] { return persistence.load_sandbox_metadata(target); });
      if (!loaded) co_return std::unexpected(AppError::sandbox_not_found(target));
      id = target;
    }
  }

  std::string micro_id = make_link_id();
  auto record = co_await runtime::blocking(runtime::shared_pool(),
                                           [&] { return persistence.load_sandbox_metadata(*id); });
  // Only a missing file is built from memory: an unreadable record is reported, not overwritten.
  if (!record && record.error().kind() != AppError::Kind::SandboxNotFoundInFilesystem)
    co_return std::unexpected(record.error());
  if (!record) {
    std::optional<models::PersistedSandbox> from_memory;
    {
      // The map is searched again under a new lock, since the sandbox may have left it during the
      // disk reads.
      auto guard = co_await state.sandboxes.lock.read();
      auto it = state.sandboxes.map.find(*id);
      if (it != state.sandboxes.map.end()) from_memory = it->second.to_persisted(std::nullopt, std::nullopt);
    }
    if (!from_memory) co_return std::unexpected(AppError::sandbox_not_found(*id));
    record = std::move(*from_memory);
  }
  // The record has one place for each, so a new link replaces the configuration and id stored
  // before.
  record->link_config = config;
  record->micro_id = micro_id;
  auto saved = co_await runtime::blocking(runtime::shared_pool(),
                                          [&] { return persistence.save_sandbox_metadata(*record); });
  if (!saved) co_return std::unexpected(saved.error());

  // Last, so that a failed save leaves no id in the index that the record lacks.
  auto added = co_await state.link_index.add_link(micro_id, *id);
  if (!added) co_return std::unexpected(added.error());
  co_return CreatedLink{.micro_id = std::move(micro_id), .sandbox_id = *id, .slug = record->slug};
}

asio::awaitable<Result<std::string>> get_sandbox_by_micro_id(sandbox::SandboxManager& manager, std::string micro_id) {
  auto found = manager.state().link_index.read([&](const persistence::LinkMap& m) -> std::optional<std::string> {
    auto it = m.find(micro_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!found) co_return std::unexpected(AppError::link_not_found(micro_id));
  co_return std::move(*found);
}

}  // namespace kel_ctrl::proxy
