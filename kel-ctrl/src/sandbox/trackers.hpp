#pragma once
// Phases of background restarts and provisioning, as the boot page and the lookup route show them.
#include <string>
#include <string_view>

#include "models/sandbox.hpp"

namespace kel_ctrl::sandbox {

struct RestartPhase {
  enum class Kind { Starting, WarmingUp, Ready, Failed };
  Kind kind = Kind::Starting;
  std::string message;  // Failed only

  static RestartPhase failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  // "starting", "warming_up", "ready", "failed".
  std::string_view name() const;
  bool operator==(const RestartPhase&) const = default;
};

struct RestartState {
  std::string sandbox_id;
  RestartPhase phase;
  models::MonoTime started_at;
  bool operator==(const RestartState&) const = default;
};

struct ProvisionState {
  std::string key;  // sandbox id, or "prewarm:<image>:<format>"
  RestartPhase phase;
  models::MonoTime started_at;
  bool operator==(const ProvisionState&) const = default;
};

}  // namespace kel_ctrl::sandbox
