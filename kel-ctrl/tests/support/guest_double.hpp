#pragma once
// A stand-in for a VM guest: a network namespace reached over a veth pair on a private /30, a
// private mount namespace (its own /etc/hosts, /etc/passwd and /etc/shadow with the account
// `tovu`, /etc/ssh, /root, /home and /run), an sshd on the guest address reading the guest's
// /etc/ssh/sshd_config, and a VmHandle that runs commands inside it. Needs root.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {

struct GuestOptions {
  std::string password;                      // tovu's login password
  std::optional<std::string> authorized_key;  // a public key root and tovu accept
  bool hosts_fifo = false;                   // /etc/hosts is a FIFO nobody writes: reads hang
};

class GuestDouble {
 public:
  explicit GuestDouble(GuestOptions options);
  ~GuestDouble();
  GuestDouble(const GuestDouble&) = delete;
  GuestDouble& operator=(const GuestDouble&) = delete;

  // Empty when the guest came up; else why not (tests skip on it).
  const std::string& failure() const { return failure_; }
  const std::string& host_ip() const { return host_ip_; }
  const std::string& guest_ip() const { return guest_ip_; }
  const std::string& netns() const { return netns_; }
  pid_t holder() const { return holder_; }

  // Runs `sh -c command` inside the guest; its exit code (output into `out` when given).
  int run(const std::string& command, std::string* out = nullptr) const;
  // Starts a long-running program inside the guest, ended with the guest.
  void spawn(const std::string& command);
  // The guest's /etc/hosts.
  std::string hosts() const;
  // What the guest's sshd logged so far.
  std::string sshd_log() const;
  // A handle over this guest: SSH on port 22, addresses (host side, guest side).
  std::unique_ptr<driver::VmHandle> handle() const;

 private:
  TempDir dir_;
  std::string netns_, veth_host_, host_ip_, guest_ip_, failure_;
  pid_t holder_ = -1;
  std::vector<pid_t> children_;
};

// True once a fresh connection to ip:port receives the "SSH-" banner.
bool greets_with_ssh_banner(const std::string& ip, std::uint16_t port);

// The command line prefix that enters the guest's namespaces.
std::vector<std::string> enter_guest(pid_t holder);

}  // namespace kel_ctrl::test
