// The ssh argument lists and texts of guest SSH access (connections themselves are in the VM
// tests).
#include <gtest/gtest.h>

#include <fstream>

#include "driver/apple_virt_ssh.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace ssh = driver::apple_virt_ssh;
using Args = std::vector<std::string>;

// Pins the exact ssh arguments and texts, because an option that is lost or reordered would change
// which key or host is accepted. The first test takes one sandbox through its key states: a bare
// probe, a target with no recorded host key, then the same target once a key is seeded. The second
// feeds plain strings to the functions that summarise ssh's stderr and build the interactive shell
// command, and needs no files.
TEST(AppleVirtSsh, BaseArgsFollowKeyPortAndRememberedHostKey) {
  TempDir t;
  ScopedEnv home("HOME", t.path().c_str());
  // The data folder differs from HOME/.tovu, so the test notices if the key and known_hosts are
  // looked up under the wrong root.
  ScopedEnv data("KEL_DATA_DIR", (t.path() / "data").c_str());
  // A probe: nothing remembered, no key yet, port 22.
  EXPECT_EQ(ssh::ssh_base_args(ssh::SshTarget{"10.0.0.5"}, "root"),
            (Args{"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=8", "-o",
                  "LogLevel=ERROR", "root@10.0.0.5"}));
  std::filesystem::create_directories(t.path() / ".tovu" / "keys");
  std::ofstream(t.path() / ".tovu" / "keys" / "id_tovvm") << "k";
  const std::string kh = (t.path() / "data" / "sandboxes" / "sb-1" / "known_hosts").string();
  auto target = ssh::sandbox_target("sb-1", "127.0.0.1", 40022);
  const std::string key = (t.path() / ".tovu" / "keys" / "id_tovvm").string();
  EXPECT_EQ(ssh::ssh_base_args(target, "tovu"),
            (Args{"-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + kh, "-o",
                  "HostKeyAlias=tovvm-sb-1", "-o", "ConnectTimeout=8", "-o", "LogLevel=ERROR", "-i", key, "-o",
                  "IdentitiesOnly=yes", "-p", "40022", "tovu@127.0.0.1"}));
  // Once the guest's key is recorded, only that key is accepted.
  std::filesystem::create_directories(t.path() / "data" / "sandboxes" / "sb-1");
  ASSERT_TRUE(ssh::seed_known_hosts("sb-1", "ssh-ed25519 AAAAC3Nza"));
  // The target was built before the key was seeded, yet it now gives "yes": the known_hosts file
  // is consulted when the arguments are built.
  auto args = ssh::ssh_base_args(target, "root");
  EXPECT_EQ(args[1], "StrictHostKeyChecking=yes");
  std::ifstream f(kh);
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "tovvm-sb-1 ssh-ed25519 AAAAC3Nza");
  // The mask drops the set-id and sticky bits, leaving the plain mode to compare: read and write
  // for the owner only.
  EXPECT_EQ(std::filesystem::status(kh).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(AppleVirtSsh, StderrClassificationAndShellCommand) {
  for (auto [err, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "key root: (no stderr — likely connect timeout or unreachable host)"},
           {"Warning: Permanently added '10.0.0.5' (ED25519) to the list of known hosts.\n",
            "key root: (no stderr — likely connect timeout or unreachable host)"},
           {"first\nroot@10.0.0.5: Permission denied (publickey).\n", "key root: root@10.0.0.5: Permission denied (publickey)."}}) {
    // The last line is reported without its newline, and ssh's notice about a newly added host
    // counts as no stderr at all.
    EXPECT_EQ(ssh::classify_ssh_stderr("key root", err), want) << err;
  }
  EXPECT_EQ(ssh::interactive_remote_command(std::nullopt),
            "stty sane opost onlcr icrnl echo 2>/dev/null || true; exec ${SHELL:-/bin/sh} -l");
  // The space forces quotes around the path. A semicolon follows cd, so the login shell starts
  // even when the folder is missing.
  EXPECT_EQ(ssh::interactive_remote_command("/srv/my app"),
            "stty sane opost onlcr icrnl echo 2>/dev/null || true; cd '/srv/my app' 2>/dev/null; exec ${SHELL:-/bin/sh} -l");
  EXPECT_EQ(ssh::interactive_remote_command("/srv/app"),
            "stty sane opost onlcr icrnl echo 2>/dev/null || true; cd /srv/app 2>/dev/null; exec ${SHELL:-/bin/sh} -l");
  // An empty path still produces a cd, with '' as its argument; only nullopt leaves the cd out.
  EXPECT_EQ(ssh::interactive_remote_command(""),
            "stty sane opost onlcr icrnl echo 2>/dev/null || true; cd '' 2>/dev/null; exec ${SHELL:-/bin/sh} -l");
}

}  // namespace
}  // namespace kel_ctrl::test
