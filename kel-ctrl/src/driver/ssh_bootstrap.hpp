#pragma once
// The user's SSH public keys, and the guest scripts that install keys as authorized keys.
#include <optional>
#include <string>
#include <vector>

namespace kel_ctrl::driver::ssh_bootstrap {

// ~/.ssh/id_ed25519.pub, id_rsa.pub, id_ecdsa.pub, in that order, those that hold a key.
std::vector<std::string> find_user_ssh_public_keys();
std::optional<std::string> find_user_ssh_public_key();

// Adds the keys for root and tovu (creating tovu when missing), keeping what is there.
std::string merge_authorized_keys_command(const std::vector<std::string>& keys);
// Replaces root's (and an existing tovu's) authorized keys with the keys.
std::string post_boot_authorized_keys_command(const std::vector<std::string>& keys);

}  // namespace kel_ctrl::driver::ssh_bootstrap
