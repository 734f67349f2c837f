#pragma once
// The two records of a sandbox: `SandboxMeta` in memory and `PersistedSandbox`, what one
// sandbox.yaml holds. The in-memory record carries monotonic instants and the caller's identity,
// which are never stored; the stored one carries the share link and a guest address.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/reader.hpp"
#include "driver/backend_type.hpp"
#include "models/enums.hpp"
#include "models/link_config.hpp"
#include "models/records.hpp"
#include "models/unix_time.hpp"

namespace kel_ctrl::models {

using MonoTime = std::chrono::steady_clock::time_point;
// Whole seconds, unsigned like the stored `ttl_seconds`.
using Ttl = std::chrono::duration<std::uint64_t>;
using CpuQuota = std::pair<std::uint64_t, std::uint64_t>;  // quota, period

// A TTL of 0 stands for 100 × 365 days, so it never expires in practice.
inline constexpr std::chrono::seconds kNoExpiryTtl{3'153'600'000};

// The instant a sandbox started at `start` with `ttl` may be stopped; an expiry the clock cannot
// hold saturates at the clock's maximum (never expires).
MonoTime compute_expires_at(MonoTime start, Ttl ttl);

// "8080:80", or "80" when no host port is fixed (host 0).
std::string port_spec_text(const PortMapping& m);
// The stored text back into a mapping; texts that do not parse, or name guest port 0, give none.
std::optional<PortMapping> parse_port_spec(std::string_view text);

// The clocks a new record reads: monotonic first, then wall.
struct Clocks {
  MonoTime mono;
  WallTime wall;
  static Clocks now();
};

struct PersistedSandbox;

struct SandboxMeta {
  std::string id;
  std::string name;
  std::string slug;
  SandboxType sandbox_type = SandboxType::Shell;
  std::string image;
  std::optional<std::string> resolved_image;
  MonoTime created_instant;  // uptime counts from here; reset on every start
  WallTime created_at;
  std::vector<MountConfig> mounts;
  Ttl ttl{0};
  MonoTime expires_at;
  std::optional<std::string> start_command;
  driver::BackendType backend_type = driver::BackendType::AppleVf;
  std::optional<std::string> shell_workdir;
  std::vector<std::uint16_t> open_ports;
  std::vector<PortMapping> port_specs;
  std::optional<std::uint64_t> disk_size_gb;
  std::optional<std::string> working_directory;
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint64_t> memory;
  std::optional<CpuQuota> cpu_quota;
  EnvMap env_vars;
  std::vector<std::string> setup_hooks;
  bool has_checkpoint = false;
  std::optional<SizeClass> size_class;      // memory only
  std::optional<std::string> account_id;    // memory only
  std::optional<std::string> user_id;       // memory only
  driver::NetworkPolicy network_policy = driver::NetworkPolicy::Isolated;
  std::optional<std::string> project_snapshot;
  bool remotely_accessible = false;
  bool show_display = false;
  std::optional<std::string> macos_guest_user;

  // A fresh record; every field the arguments do not name starts empty.
  static SandboxMeta create(std::string id, std::string name, std::string slug, SandboxType sandbox_type,
                            std::string image, std::vector<MountConfig> mounts, std::uint64_t ttl_seconds,
                            std::optional<std::string> start_command, driver::BackendType backend_type,
                            std::optional<std::string> shell_workdir, std::optional<std::string> working_directory,
                            Clocks clocks = Clocks::now());

  // The stored form; the share link is the caller's, and no guest address is stored.
  PersistedSandbox to_persisted(std::optional<LinkConfig> link_config, std::optional<std::string> micro_id) const;

  friend bool operator==(const SandboxMeta&, const SandboxMeta&) = default;
};

struct PersistedSandbox {
  std::string id;
  std::string name;
  std::string slug;
  SandboxType sandbox_type = SandboxType::Shell;
  std::string image;
  std::optional<std::string> resolved_image;
  std::vector<MountConfig> mounts;
  std::uint64_t ttl_seconds = 0;
  WallTime created_at;
  std::optional<LinkConfig> link_config;
  std::optional<std::string> micro_id;
  std::optional<std::string> start_command;
  driver::BackendType backend_type = driver::BackendType::AppleVf;
  std::optional<std::string> shell_workdir;
  std::vector<std::uint16_t> open_ports;
  std::vector<std::string> port_specs;
  std::optional<std::uint64_t> disk_size_gb;
  std::optional<std::string> working_directory;
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint64_t> memory;
  std::optional<CpuQuota> cpu_quota;
  EnvMap env_vars;
  std::vector<std::string> setup_hooks;
  bool has_checkpoint = false;
  std::optional<std::string> guest_ip;
  driver::NetworkPolicy network_policy = driver::NetworkPolicy::Isolated;
  std::optional<std::string> project_snapshot;
  bool remotely_accessible = false;
  bool show_display = false;
  std::optional<std::string> macos_guest_user;

  // A live record whose uptime and TTL run from `now`; the share link and guest address stay
  // behind, and the caller's identity is unknown.
  SandboxMeta to_meta(MonoTime now = std::chrono::steady_clock::now()) const;

  friend bool operator==(const PersistedSandbox&, const PersistedSandbox&) = default;
};

}  // namespace kel_ctrl::models

// The record of sandbox.yaml: which keys are left out and which are written as null follows
// the declaration (see sandbox.cpp); the YAML text itself is made by the file store.
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::PersistedSandbox, "PersistedSandbox")
