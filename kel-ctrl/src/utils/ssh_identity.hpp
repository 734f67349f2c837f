#pragma once
// The daemon's SSH key pair (~/.tovu/keys/id_tovvm and .pub, whatever the data directory is).
// Two writers make it, the macOS bootstrap route and the Apple VM back end; they share one lock
// so a process runs ssh-keygen for the pair at most once at a time.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace kel_ctrl::ssh_identity {

// <home>/.tovu/keys/id_tovvm (relative .tovu/keys/id_tovvm without a home directory).
std::filesystem::path tovvm_key_path();
std::filesystem::path tovvm_pubkey_path();

// The public key (trimmed), creating the pair with comment "tovvm-<host name>" when there is
// none; the error is a message text.
std::expected<std::string, std::string> ensure_keypair();

// Held by every writer of the pair while it checks for and makes the files.
std::mutex& keypair_lock();

// Runs ssh-keygen for an ed25519 pair without passphrase at `private_key`; standard streams
// go to the null device. The exit code (-1 for a signal), or the error text of a failed start.
std::expected<int, std::string> run_ssh_keygen(const std::filesystem::path& private_key, std::string_view comment);

}  // namespace kel_ctrl::ssh_identity
