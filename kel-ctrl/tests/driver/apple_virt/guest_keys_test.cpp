// The daemon's key pair (both writers) and the authorized-keys scripts run as root in a
// private root.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "driver/apple_virt/keypair.hpp"
#include "driver/ssh_bootstrap.hpp"
#include "support/private_root.hpp"
#include "support/scoped_env.hpp"
#include "utils/base64.hpp"
#include "utils/ssh_identity.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace av = driver::apple_virt;
namespace sb = driver::ssh_bootstrap;

// Checks how SSH keys are made, found and installed for guests. The key tests point HOME at a
// temporary folder and run two separate ensure_keypair functions that share one pair of files
// there, at the same time and in broken states. The script tests take the generated shell text,
// decode its payload or run it in a private root, and then read the resulting files. File modes
// are compared as well, as part of the expected result.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask removes the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those fails the comparison too.
  return st.st_mode & 07777;
}

TEST(Keypair, ConcurrentFirstCallsMakeOnePrivatePair) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  // Sized before the threads start: each writes its own element and nothing reallocates, so no
  // lock is needed.
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      // Odd threads use one writer and even threads the other, four each, so the two must also
      // agree with one another. An error is stored as text, which then shows up in the failed
      // comparison.
      if (i % 2) {
        auto k = ssh_identity::ensure_keypair();
        keys[i] = k ? *k : "error: " + k.error();
      } else {
        auto k = av::ensure_keypair();
        keys[i] = k ? *k : "error: " + k.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(keys[0].starts_with("ssh-ed25519 ")) << keys[0];
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  const fs::path key = home.path() / ".tovu" / "keys" / "id_tovvm";
  EXPECT_EQ(ssh_identity::tovvm_key_path(), key);
  EXPECT_EQ(ssh_identity::tovvm_pubkey_path(), home.path() / ".tovu" / "keys" / "id_tovvm.pub");
  // The file ends in a newline, while the returned key has it trimmed.
  EXPECT_EQ(read_text(ssh_identity::tovvm_pubkey_path()), keys[0] + "\n");
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  EXPECT_EQ(mode_of(key), 0600u);
}

// Walks through three states in order, each made from the files the last one left: a fresh pair, a
// private key whose public half is gone, and no ssh-keygen to be found. The two writers word their
// errors differently, so each text is checked separately.
TEST(Keypair, CommentsAndFailures) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv host("HOSTNAME", "hostx");
  auto made = ssh_identity::ensure_keypair();
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->ends_with(" tovvm-hostx")) << *made;

  // A private key without its public half: ssh-keygen will not overwrite it unasked.
  fs::remove(ssh_identity::tovvm_pubkey_path());
  auto av_failed = av::ensure_keypair();
  ASSERT_FALSE(av_failed);
  EXPECT_EQ(av_failed.error().message(), "Internal error: ssh-keygen failed to generate tovvm keypair");
  auto id_failed = ssh_identity::ensure_keypair();
  ASSERT_FALSE(id_failed);
  EXPECT_EQ(id_failed.error(), "ssh-keygen exited with status 1");

  // With the private key gone as well, generation is no longer stopped by an existing file, and
  // the failure that follows comes from the empty search path.
  fs::remove(ssh_identity::tovvm_key_path());
  ScopedEnv path("PATH", "/nonexistent");
  auto no_keygen = ssh_identity::ensure_keypair();
  ASSERT_FALSE(no_keygen);
  EXPECT_EQ(no_keygen.error(), "spawn ssh-keygen: No such file or directory \xE2\x80\x94 is ssh-keygen on PATH?");
  auto av_no_keygen = av::ensure_keypair();
  ASSERT_FALSE(av_no_keygen);
  EXPECT_EQ(av_no_keygen.error().message(), "Internal error: spawn ssh-keygen: No such file or directory");
}

// The files are written in another order than the expected one: ed25519 comes before ecdsa because
// of the lookup's own order. The RSA file holds only white space and is skipped, and the
// single-key function gives the first entry of the list.
TEST(UserKeys, FoundInOrderBlankSkipped) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  EXPECT_TRUE(sb::find_user_ssh_public_keys().empty());
  EXPECT_EQ(sb::find_user_ssh_public_key(), std::nullopt);
  fs::create_directories(home.path() / ".ssh");
  std::ofstream(home.path() / ".ssh" / "id_ecdsa.pub") << "ecdsa-key c\n";
  std::ofstream(home.path() / ".ssh" / "id_rsa.pub") << "  \n\t";
  std::ofstream(home.path() / ".ssh" / "id_ed25519.pub") << "  ed-key a \n";
  EXPECT_EQ(sb::find_user_ssh_public_keys(), (std::vector<std::string>{"ed-key a", "ecdsa-key c"}));
  EXPECT_EQ(sb::find_user_ssh_public_key(), "ed-key a");
}

TEST(AuthorizedKeysScripts, PayloadTrimsAndDropsEmptyKeys) {
  const std::string script = sb::merge_authorized_keys_command({"  ssh-ed25519 AAAA k1 ", "", "ssh-ed25519 AAAA k1"});
  const std::string marker = "printf '%s' '";
  // The payload starts right after the marker's opening quote and ends at the next one; base64
  // text contains no single quote, so that is the closing one.
  const auto at = script.find(marker) + marker.size();
  const std::string payload = script.substr(at, script.find('\'', at) - at);
  // Keys are trimmed and the empty one is dropped, but the duplicate stays in the payload.
  // Removing repeats is left to the script, as the next test shows.
  EXPECT_EQ(utils::base64_decode(payload), "ssh-ed25519 AAAA k1\nssh-ed25519 AAAA k1\n");
  EXPECT_TRUE(script.starts_with("set -e\nexport PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"));
}

TEST(AuthorizedKeysScripts, MergeThenPostBootAsRootInAPrivateRoot) {
  PrivateRoot root;
  auto first = root.run(sb::merge_authorized_keys_command({"  key-one a ", "", "key-one a"}));
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(first.output.ends_with("tovvm-merge: ok\n")) << first.output;
  // Adds a blank line and a key that the script did not install, to see what a second merge does
  // with foreign content.
  std::ofstream(root.host("/root/.ssh/authorized_keys"), std::ios::app) << "\nmine b\n";
  auto second = root.run(sb::merge_authorized_keys_command({"key-two c", "key-one a"}));
  ASSERT_EQ(second.status, 0) << second.output;
  // The merge keeps existing keys in their order, drops the blank line, does not repeat key-one
  // and appends key-two. The key added by hand stays in root's file and does not spread to the
  // tovu account below.
  EXPECT_EQ(read_text(root.host("/root/.ssh/authorized_keys")), "key-one a\nmine b\nkey-two c\n");
  EXPECT_EQ(read_text(root.host("/home/tovu/.ssh/authorized_keys")), "key-one a\nkey-two c\n");
  EXPECT_EQ(mode_of(root.host("/home/tovu/.ssh")), 0700u);
  EXPECT_EQ(mode_of(root.host("/home/tovu/.ssh/authorized_keys")), 0600u);
  // The leading newline ties the match to the start of a line, so a longer account name ending in
  // tovu does not count.
  EXPECT_NE(read_text(root.host("/etc/passwd")).find("\ntovu:"), std::string::npos);

  // Unlike the merge, the post-boot script replaces both files: the earlier keys, the hand-added
  // one included, are gone.
  auto post = root.run(sb::post_boot_authorized_keys_command({"key-three d"}));
  ASSERT_EQ(post.status, 0) << post.output;
  EXPECT_EQ(read_text(root.host("/root/.ssh/authorized_keys")), "key-three d\n");
  EXPECT_EQ(read_text(root.host("/home/tovu/.ssh/authorized_keys")), "key-three d\n");
}

}  // namespace
}  // namespace kel_ctrl::test
