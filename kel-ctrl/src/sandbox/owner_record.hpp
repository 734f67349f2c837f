#pragma once
// owner.json: which process runs a sandbox's VM, so that every process sharing the data
// directory can tell a VM that runs elsewhere from one that stopped.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace kel_ctrl::sandbox {

enum class OwnerKind { Dedicated, Embedded };

struct OwnerRecord {
  std::string sandbox_id;
  std::uint32_t owner_pid = 0;
  std::optional<std::string> guest_ip;  // text of an IPv4 or IPv6 address
  std::uint16_t ssh_port = 22;
  std::uint64_t started_at = 0;  // Unix seconds of the write
  OwnerKind owner_kind = OwnerKind::Dedicated;
  bool operator==(const OwnerRecord&) const = default;
};

// <sandboxes dir>/<id>/owner.json.
std::filesystem::path owner_json_path(const std::filesystem::path& sandboxes_dir, std::string_view sandbox_id);

// The JSON text written (keys in declaration order, two-space indent, no final newline), and its
// reader (keys in any order, unknown keys ignored; the error is the reader's message).
std::string owner_record_text(const OwnerRecord& record);
std::expected<OwnerRecord, std::string> parse_owner_record(std::string_view text);

// None when there is no file; PersistenceError "read {path}: {e}" / "parse {path}: {e}".
Result<std::optional<OwnerRecord>> read_owner_json(const std::filesystem::path& sandboxes_dir,
                                                   std::string_view sandbox_id);
// Replaces the file whole (unique temporary file, synced, renamed).
Result<void> write_owner_json(const std::filesystem::path& sandboxes_dir, const OwnerRecord& record);
// A missing file is success.
Result<void> remove_owner_json(const std::filesystem::path& sandboxes_dir, std::string_view sandbox_id);

// bootstrap-registration.json: what a macOS guest's setup script reports back with.
struct BootstrapRegistration {
  std::string token;
  std::uint16_t port = 0;
  bool operator==(const BootstrapRegistration&) const = default;
};

// None when there is no file; PersistenceError "read {path}: {e}" / "parse {path}: {e}".
Result<std::optional<BootstrapRegistration>> read_bootstrap_registration(const std::filesystem::path& sandboxes_dir,
                                                                         std::string_view sandbox_id);

// This process's record for its VM (embedded owner, ssh port 22 unless the guest is reached
// through a forward); failures are logged only.
void publish_owner_json_best_effort(std::string_view sandbox_id, const std::optional<std::string>& guest_ip,
                                    std::uint16_t ssh_port = 22);
// Removes the record only when it names this process; failures are logged only.
void remove_owner_json_best_effort(std::string_view sandbox_id);

// Signal 0: false for pids <= 0 and for ESRCH; any other error counts as alive.
bool pid_alive(pid_t pid);
// The record names another process that is alive. One naming this process is never another
// owner: this process's VMs are its live handles (a record left while one is stopped or started
// is no VM to reattach).
bool owned_by_other_live_process(const OwnerRecord& record);
// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_secs();

}  // namespace kel_ctrl::sandbox
