/*
 * Collects the user's public SSH keys from the home folder and builds shell text that installs
 * them for root and `tovu`; nothing here runs that text. Both command builders carry the keys as
 * one base64 payload. The merge script keeps entries already present and creates `tovu` if needed,
 * while the post-boot command overwrites both files and leaves a missing `tovu` alone.
 */
#include "driver/ssh_bootstrap.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/base64.hpp"
#include "utils/data_dir.hpp"
#include "utils/read_file.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::ssh_bootstrap {
namespace {

// Base64 never holds a single quote, so it sits safely inside '...'.
std::string key_payload(const std::vector<std::string>& keys) {
  std::string joined;
  for (const auto& k : keys) {
    auto t = utils::trim_unicode_space(k);
    if (t.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += t;
  }
  // The newline ends the last key's line. With no usable key it is the whole payload, "Cg==",
  // which the merge's awk drops as a blank line.
  joined += '\n';
  return utils::base64_encode(joined);
}

// Existing lines come first and awk keeps the first of each repeat: A, B merged with B, C gives A,
// B, C. The result goes to a second file because redirecting onto `authorized_keys` would empty it
// before `cat` read it. The rename installs a new file, so callers set mode and owner afterwards.
std::string merge_into(std::string_view dir, std::string_view payload) {
  return fmt::format(
      "{{ cat {0}/authorized_keys; printf '%s' '{1}' | base64 -d; }} | awk 'NF && !seen[$0]++' > "
      "{0}/authorized_keys.tovvm-merge\n"
      "mv {0}/authorized_keys.tovvm-merge {0}/authorized_keys\n",
      dir, payload);
}

}  // namespace

std::vector<std::string> find_user_ssh_public_keys() {
  std::vector<std::string> keys;
  auto home = utils::home_dir();
  if (!home) return keys;
  // This order decides which key `find_user_ssh_public_key` returns.
  for (const char* name : {"id_ed25519.pub", "id_rsa.pub", "id_ecdsa.pub"}) {
    const auto path = *home / ".ssh" / name;
    auto text = utils::read_file_bytes(path);
    if (!text) continue;
    auto key = utils::trim_unicode_space(*text);
    if (key.empty()) continue;
    keys.emplace_back(key);
    spdlog::info("Found SSH public key at {}", path.string());
  }
  if (keys.empty()) spdlog::warn("No SSH public key found in ~/.ssh/");
  return keys;
}

std::optional<std::string> find_user_ssh_public_key() {
  auto keys = find_user_ssh_public_keys();
  if (keys.empty()) return std::nullopt;
  return keys.front();
}

std::string merge_authorized_keys_command(const std::vector<std::string>& keys) {
  const std::string payload = key_payload(keys);
  std::string s;
  s += "set -e\n";
  s += "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n";
  s += "mkdir -p /root/.ssh\nchmod 700 /root/.ssh\ntouch /root/.ssh/authorized_keys\n";
  s += merge_into("/root/.ssh", payload);
  s += "chmod 600 /root/.ssh/authorized_keys\n";
  // The second `adduser` form uses BusyBox's short options, for systems where the long ones are
  // rejected.
  s += "if ! id -u tovu >/dev/null 2>&1; then\n"
       "  if command -v useradd >/dev/null 2>&1; then\n"
       "    useradd -m -s /bin/sh tovu\n"
       "  elif command -v adduser >/dev/null 2>&1; then\n"
       "    adduser --disabled-password --gecos '' --shell /bin/sh tovu || adduser -D -h /home/tovu -s /bin/sh tovu\n"
       "  else\n"
       "    echo 'ERROR: cannot create tovu user \xE2\x80\x94 neither useradd nor adduser found in PATH' >&2\n"
       "    exit 1\n"
       "  fi\n"
       "fi\n";
  s += "if ! id -u tovu >/dev/null 2>&1; then\n"
       "  echo 'ERROR: tovu user creation reported success but the user is still missing' >&2\n"
       "  exit 1\n"
       "fi\n";
  // Under `set -e` a failed chown would end the script; `|| true` lets it continue.
  s += "mkdir -p /home/tovu\nchown tovu:tovu /home/tovu 2>/dev/null || true\n";
  s += "mkdir -p /home/tovu/.ssh\nchmod 700 /home/tovu/.ssh\ntouch /home/tovu/.ssh/authorized_keys\n";
  s += merge_into("/home/tovu/.ssh", payload);
  s += "chown -R tovu:tovu /home/tovu/.ssh\nchmod 600 /home/tovu/.ssh/authorized_keys\n";
  // Printed only if no earlier step ended the script.
  s += "echo 'tovvm-merge: ok'\n";
  return s;
}

std::string post_boot_authorized_keys_command(const std::vector<std::string>& keys) {
  return fmt::format(
      "mkdir -p /root/.ssh && printf '%s' '{0}' | base64 -d > /root/.ssh/authorized_keys && chmod 700 /root/.ssh && "
      "chmod 600 /root/.ssh/authorized_keys && if id -u tovu >/dev/null 2>&1; then mkdir -p /home/tovu/.ssh && "
      "printf '%s' '{0}' | base64 -d > /home/tovu/.ssh/authorized_keys && chown -R tovu:tovu /home/tovu/.ssh && "
      "chmod 700 /home/tovu/.ssh && chmod 600 /home/tovu/.ssh/authorized_keys; fi",
      key_payload(keys));
}

}  // namespace kel_ctrl::driver::ssh_bootstrap
