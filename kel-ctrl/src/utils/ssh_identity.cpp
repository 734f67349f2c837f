/*
 * Finds or makes the daemon's SSH key pair and returns the public key. ensure_keypair takes the
 * lock and returns an existing public key; otherwise it prepares the folder, runs ssh-keygen and
 * reads the file that wrote. The paths follow the home directory and are worked out anew on each
 * call.
 */
#include "utils/ssh_identity.hpp"

#include <stdlib.h>

#include <fmt/format.h>

#include "persistence/durable_file.hpp"
#include "proc/run_blocking.hpp"
#include "utils/data_dir.hpp"
#include "utils/read_file.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::ssh_identity {
namespace {

namespace fs = std::filesystem;

std::string host_name() {
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    const char* v = ::getenv(name);
    if (v && utils::is_valid_utf8(v)) return v;
  }
  return "unknown";
}

std::expected<std::string, std::string> read_trimmed(const fs::path& p) {
  auto text = utils::read_file_bytes(p);
  if (!text) return std::unexpected(text.error().message());
  return std::string(utils::trim_unicode_space(*text));
}

// The link itself is examined, so a dangling link counts as present and no new pair is made. An
// error during the check counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

fs::path tovvm_key_path() {
  const fs::path home = utils::home_dir().value_or(fs::path("."));
  return home / ".tovu" / "keys" / "id_tovvm";
}

fs::path tovvm_pubkey_path() {
  fs::path p = tovvm_key_path();
  p.replace_filename(p.filename().string() + ".pub");
  return p;
}

// Not recursive: a caller already holding it must not call ensure_keypair, which locks it again.
std::mutex& keypair_lock() {
  static std::mutex m;
  return m;
}

// Does not take the lock, so the caller must hold it. With the null device as input, ssh-keygen
// gets no yes to its question about overwriting an existing key and exits non-zero.
std::expected<int, std::string> run_ssh_keygen(const fs::path& private_key, std::string_view comment) {
  proc::Command cmd{.program = "ssh-keygen",
                    .args = {"-t", "ed25519", "-N", "", "-C", std::string(comment), "-f", private_key.string()},
                    .inherit_env = true,
                    .in = proc::Stdio::Null,
                    .out = proc::Stdio::Null,
                    .err = proc::Stdio::Null};
  auto ran = proc::run_blocking(cmd);
  if (!ran) return std::unexpected(ran.error().text());
  return ran->status.code_or(-1);
}

std::expected<std::string, std::string> ensure_keypair() {
  const fs::path key = tovvm_key_path();
  const fs::path pub = tovvm_pubkey_path();
  // Taken before the check, so two threads cannot both find no key and both run ssh-keygen.
  std::lock_guard lock(keypair_lock());
  if (present(pub)) {
    auto text = read_trimmed(pub);
    if (!text) return std::unexpected(fmt::format("read existing tovvm pubkey at {}: {}", pub.string(), text.error()));
    return text;
  }
  // The key folder is private: it holds the daemon's login key for every guest.
  if (auto ec = persistence::create_private_directories(key.parent_path())) {
    return std::unexpected(fmt::format("create tovvm key dir {}: {}", key.parent_path().string(), ec.message()));
  }
  auto code = run_ssh_keygen(key, "tovvm-" + host_name());
  if (!code) return std::unexpected(fmt::format("spawn ssh-keygen: {} \xE2\x80\x94 is ssh-keygen on PATH?", code.error()));
  if (*code != 0) {
    // The lock covers only this process. Another one may have made the pair since the check, which
    // makes ssh-keygen fail; its public key is then the answer.
    if (present(pub)) {
      auto text = read_trimmed(pub);
      if (!text) return std::unexpected(fmt::format("read tovvm pubkey after race: {}", text.error()));
      return text;
    }
    return std::unexpected(fmt::format("ssh-keygen exited with status {}", *code));
  }
  auto text = read_trimmed(pub);
  if (!text) return std::unexpected(fmt::format("read newly-generated tovvm pubkey at {}: {}", pub.string(), text.error()));
  return text;
}

}  // namespace kel_ctrl::ssh_identity
