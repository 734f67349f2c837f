/*
 * Builds the setup script for a macOS guest and packs it onto a disc image that the guest can
 * mount. The script is assembled from fixed text pieces with the public key, token and port set
 * between them as single-quoted shell values. The image builder writes that script to a scratch
 * folder, clears the target path and has hdiutil turn the folder into the image. A failed step
 * returns an internal error naming the step, and the scratch folder is removed on success and
 * failure alike.
 */
#include "driver/macos_bootstrap.hpp"

#include <stdlib.h>

#include <fstream>

#include <fmt/format.h>

#include "proc/run_blocking.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::macos_bootstrap {
namespace {

namespace fs = std::filesystem;

// The script text spells out /Volumes/tovvm-bootstrap in its usage lines, so a change here must be
// made there too.
constexpr std::string_view kVolumeName = "tovvm-bootstrap";

// The piece stops right after "PUBKEY=", because the opening quote comes from the format string in
// build_setup_script. The script runs under "set -euo pipefail", so a command that may fail
// harmlessly needs its "|| true" or the whole setup ends there.
constexpr std::string_view kHead = R"TOVVM(#!/bin/bash
# tovvm macOS guest bootstrap. Run once, post-Setup-Assistant:
#   sudo bash /Volumes/tovvm-bootstrap/setup.sh
set -euo pipefail

if [ -z "${SUDO_USER:-}" ] || [ "$(id -u)" -ne 0 ]; then
  echo "error: run as 'sudo bash /Volumes/tovvm-bootstrap/setup.sh'" >&2
  exit 64
fi

echo "==> enabling Remote Login (sshd)"
# Load the launchd plist directly. `systemsetup -setremotelogin on`
# silently no-ops on modern macOS unless the invoking process has
# Full Disk Access — Terminal.app in a fresh Setup-Assistant'd VM
# doesn't, so the toggle never takes effect. Direct launchctl load
# bypasses that TCC check and mirrors how we enable Screen Sharing
# below (which already worked for the same reason).
launchctl load -w /System/Library/LaunchDaemons/ssh.plist 2>/dev/null || true
# Belt-and-suspenders: also try systemsetup. It's a no-op when sshd
# is already loaded (above) and a non-fatal failure when TCC blocks
# the change.
systemsetup -setremotelogin on >/dev/null 2>&1 || true

echo "==> enabling Screen Sharing"
launchctl load -w /System/Library/LaunchDaemons/com.apple.screensharing.plist 2>/dev/null || true
dscl . append /Groups/com.apple.access_screensharing GroupMembership "$SUDO_USER" 2>/dev/null || true

echo "==> installing tovvm SSH key for $SUDO_USER"
SSH_DIR="/Users/$SUDO_USER/.ssh"
AUTH_KEYS="$SSH_DIR/authorized_keys"
install -d -m 700 -o "$SUDO_USER" "$SSH_DIR"
PUBKEY=)TOVVM";
// The key is appended when grep does not find it, so a second run adds no duplicate. The script
// runs as root, so a newly created authorized_keys would belong to root; chown and chmod give it
// the owner and mode sshd expects.
constexpr std::string_view kAfterKey = R"TOVVM(
if [ ! -f "$AUTH_KEYS" ] || ! grep -qF "$PUBKEY" "$AUTH_KEYS"; then
  printf '%s\n' "$PUBKEY" >> "$AUTH_KEYS"
fi
chown "$SUDO_USER" "$AUTH_KEYS"
chmod 600 "$AUTH_KEYS"

echo "==> recording admin username"
printf '%s\n' "$SUDO_USER" > /etc/tovvm-bootstrap-user

# Optional host registration: POST the admin username back to the owner
# subprocess so the host doesn't have to guess it for SSH. The token is
# fresh per boot and validated by the listener; an empty token means we
# were built without a registration endpoint (in-process CLI VM) and
# we skip the call.
REGISTER_TOKEN=)TOVVM";
constexpr std::string_view kAfterToken = R"TOVVM(
REGISTER_PORT=)TOVVM";
// Registration is skipped for an empty token or port 0, the values build_setup_script writes when
// it gets no registration. The guest reaches the host through its default gateway. A curl failure
// becomes a warning, so it does not abort a setup that is otherwise done.
constexpr std::string_view kTail = R"TOVVM(
if [ -n "$REGISTER_TOKEN" ] && [ "$REGISTER_PORT" != "0" ]; then
  echo "==> registering admin user with host"
  GATEWAY=$(route get default 2>/dev/null | awk '/gateway/ {print $2}' | head -1)
  if [ -n "$GATEWAY" ]; then
    curl --silent --show-error --max-time 5 -X POST \
        --data-urlencode "token=$REGISTER_TOKEN" \
        --data-urlencode "user=$SUDO_USER" \
        "http://${GATEWAY}:${REGISTER_PORT}/v1/register" \
        >/dev/null 2>&1 \
        || echo "warn: host registration failed (host may pick up username from /etc/tovvm-bootstrap-user on next attach)" >&2
  else
    echo "warn: could not resolve default gateway for host registration" >&2
  fi
fi

echo "==> bootstrap complete"
)TOVVM";

// Drops single quotes instead of escaping them: "it's" becomes "its". Within single quotes a POSIX
// shell treats no other character specially, so the result cannot end its assignment early.
std::string without_quotes(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\'') out += c;
  return out;
}

AppError internal(std::string text) { return AppError::internal_error(std::move(text)); }

// A fresh folder in the system's temporary directory, removed with its contents at the end.
struct ScratchDir {
  // Each copy of this struct would remove the folder at its own end, so keep it as one object
  // built in place.
  fs::path path;
  ~ScratchDir() {
    if (path.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // error itself is dropped.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::string build_setup_script(std::string_view public_key, const std::optional<BootstrapRegistration>& registration) {
  // Quotes are dropped so each value stays inside its single-quoted assignment.
  const std::string key(utils::trim_unicode_space(without_quotes(public_key)));
  // Without a registration the script gets REGISTER_TOKEN='' and REGISTER_PORT='0', which its last
  // part tests for.
  const std::string token = registration ? without_quotes(registration->token) : std::string();
  const unsigned port = registration ? registration->port : 0;
  // The script pieces are passed as arguments, not as the format string, so braces such as those
  // in ${GATEWAY} are copied as they stand. With port 5000 the end of kAfterToken and the next two
  // pieces give REGISTER_PORT='5000'.
  return fmt::format("{}'{}'{}'{}'{}'{}'{}", kHead, key, kAfterKey, token, kAfterToken, port, kTail);
}

Result<void> build_bootstrap_iso(std::string_view public_key, const fs::path& iso_path,
                                 const std::optional<BootstrapRegistration>& registration) {
  // mkdtemp needs a writable template ending in six X characters and replaces them in place, so
  // afterwards this string holds the real folder path.
  std::string pattern = (fs::temp_directory_path() / "tovvm-bootstrap-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(internal(fmt::format("create temp dir for bootstrap iso: {}", std::error_code(errno, std::generic_category()).message())));
  }
  // Made after mkdtemp has succeeded, so from here on each return removes the folder.
  ScratchDir scratch{pattern};
  const fs::path script = scratch.path / "setup.sh";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << build_setup_script(public_key, registration);
    // A short script may sit in the stream's buffer, so it is flushed before the check to bring a
    // full disk or similar failure to light. The enclosing block closes the file before hdiutil
    // reads it.
    out.flush();
    if (!out) return std::unexpected(internal(fmt::format("write {}: {}", script.string(), std::error_code(errno, std::generic_category()).message())));
  }
  std::error_code ec;
  fs::permissions(script, fs::perms(0755), ec);
  if (ec) return std::unexpected(internal(fmt::format("chmod {}: {}", script.string(), ec.message())));
  // A bare file name such as "boot.iso" has an empty parent path and needs no folder created.
  if (!iso_path.parent_path().empty()) {
    fs::create_directories(iso_path.parent_path(), ec);
    if (ec) return std::unexpected(internal(fmt::format("create iso parent dir {}: {}", iso_path.parent_path().string(), ec.message())));
  }
  // symlink_status looks at the path itself, so a dangling link is seen and removed too. If the
  // lookup fails for another reason the type is not not_found, and the remove below reports the
  // error.
  if (fs::symlink_status(iso_path, ec).type() != fs::file_type::not_found) {
    fs::remove(iso_path, ec);
    if (ec) return std::unexpected(internal(fmt::format("remove old bootstrap iso {}: {}", iso_path.string(), ec.message())));
  }
  // The folder's contents become the root of the volume, which puts setup.sh directly under the
  // mount point.
  proc::Command cmd{.program = "hdiutil",
                    .args = {"makehybrid", "-iso", "-joliet", "-quiet", "-default-volume-name", std::string(kVolumeName),
                             "-o", iso_path.string(), scratch.path.string()},
                    .inherit_env = true};
  auto ran = proc::run_blocking(cmd);
  if (!ran) return std::unexpected(internal(fmt::format("spawn hdiutil makehybrid: {}", ran.error().text())));
  // A program that could not be run is reported above; here it ran and exited badly, so its
  // trimmed stderr goes into the message.
  if (!ran->status.success()) {
    return std::unexpected(internal(fmt::format("hdiutil makehybrid failed ({}): {}", proc::exit_status_text(ran->status),
                                                utils::trim_unicode_space(utils::utf8_lossy(ran->err)))));
  }
  return ok();
}

}  // namespace kel_ctrl::macos_bootstrap
