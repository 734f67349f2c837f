/*
 * Hands back the daemon's public key, running ssh-keygen only when either half of the pair is
 * absent. The presence check, the generation and the read of the result share one lock, so
 * concurrent callers in this process take turns and a later one finds the finished pair.
 */
#include "driver/apple_virt/keypair.hpp"

#include <fmt/format.h>

#include "persistence/durable_file.hpp"
#include "utils/read_file.hpp"
#include "utils/ssh_identity.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::apple_virt {
namespace {

namespace fs = std::filesystem;

// Links are not followed, so a dangling link counts as present. A path that cannot be examined
// counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Result<std::string> read_pub(const fs::path& pub) {
  auto text = utils::read_file_bytes(pub);
  if (!text) return std::unexpected(AppError::internal_error(fmt::format("read {}: {}", pub.string(), text.error().message())));
  return std::string(utils::trim_unicode_space(*text));
}

}  // namespace

Result<std::string> ensure_keypair() {
  const fs::path key = ssh_identity::tovvm_key_path();
  const fs::path pub = ssh_identity::tovvm_pubkey_path();
  std::lock_guard lock(ssh_identity::keypair_lock());
  if (present(key) && present(pub)) return read_pub(pub);
  // The folder has to exist before ssh-keygen writes the key into it.
  if (auto ec = persistence::create_private_directories(key.parent_path())) {
    return std::unexpected(AppError::internal_error(fmt::format("mkdir {}: {}", key.parent_path().string(), ec.message())));
  }
  auto code = ssh_identity::run_ssh_keygen(key, "tovvm@local");
  if (!code) return std::unexpected(AppError::internal_error(fmt::format("spawn ssh-keygen: {}", code.error())));
  if (*code != 0) {
    // A pair another process finished meanwhile is as good as our own.
    if (present(key) && present(pub)) return read_pub(pub);
    return std::unexpected(AppError::internal_error("ssh-keygen failed to generate tovvm keypair"));
  }
  return read_pub(pub);
}

}  // namespace kel_ctrl::driver::apple_virt
