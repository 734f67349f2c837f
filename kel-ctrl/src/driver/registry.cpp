/*
 * Decides which back ends this process offers and finds them by kind. The KEL_BACKENDS value is
 * parsed into an optional set, and the registry is filled with the permitted kinds that can be
 * made here. The registry owns the back ends and lends out plain pointers to them.
 */
#include "driver/registry.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver {

// No set at all means no restriction, which is also the outcome for invalid UTF-8. A value holding
// only commas and spaces gives an empty set instead, which permits nothing that depends on it.
std::optional<BackendSet> allowed_backends_from_value(std::optional<std::string_view> value) {
  if (!value || !utils::is_valid_utf8(*value)) return std::nullopt;
  BackendSet set;
  std::string_view rest = *value;
  while (true) {
    // For "a, b" the pieces are "a" and, after trimming, "b". On the last piece comma is npos, so
    // substr takes the rest and the loop ends below.
    auto comma = rest.find(',');
    auto piece = utils::trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) {
      auto kind = from_str(piece);
      if (kind) set.insert(*kind);
      else spdlog::warn("KEL_BACKENDS: ignoring {}: {}", piece, kind.error());
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return set;
}

std::optional<BackendSet> allowed_backends_from_env() {
  const char* v = std::getenv("KEL_BACKENDS");
  return allowed_backends_from_value(v ? std::optional<std::string_view>(v) : std::nullopt);
}

Result<BackendRegistry> BackendRegistry::create() { return with_allowed(allowed_backends_from_env()); }

BackendRegistry BackendRegistry::with_allowed(std::optional<BackendSet> allowed) {
  if (allowed) {
    std::vector<std::string_view> names;
    for (auto k : *allowed) names.push_back(debug_name(k));
    spdlog::info("KEL_BACKENDS restricting to: [{}]", fmt::join(names, ", "));
  }
  auto wanted = [&](BackendType k) { return !allowed || allowed->contains(k); };
  BackendRegistry reg;
  auto add = [&](BackendType k) {
    // A kind for which make_backend gives null is left out, and looking it up later reports it as
    // unavailable.
    if (auto b = make_backend(k)) reg.backends_.emplace(k, std::move(b));
  };
  for (auto k : {BackendType::Msb, BackendType::Wasix, BackendType::WasiP2, BackendType::Docker, BackendType::AppleVf})
    if (wanted(k)) add(k);
  // The VM back end is always offered: KEL_BACKENDS does not remove it.
  add(BackendType::AppleVirt);
  if (wanted(BackendType::SandboxExec)) add(BackendType::SandboxExec);
  return reg;
}

// The pointers must not be null, as each is asked for its kind. If two share a kind, the later one
// replaces the earlier.
BackendRegistry BackendRegistry::with_backends(std::vector<std::unique_ptr<VmBackend>> backends) {
  BackendRegistry reg;
  for (auto& b : backends) {
    auto kind = b->backend_type();
    reg.backends_[kind] = std::move(b);
  }
  return reg;
}

Result<const VmBackend*> BackendRegistry::get_backend(BackendType kind) const {
  auto it = backends_.find(kind);
  if (it == backends_.end())
    return std::unexpected(AppError::internal_error(fmt::format("Backend {} not available on this platform", debug_name(kind))));
  // The registry keeps ownership, so the pointer must not be deleted or used after the registry is
  // gone.
  return it->second.get();
}

bool BackendRegistry::is_available(BackendType kind) const { return backends_.contains(kind); }

}  // namespace kel_ctrl::driver
