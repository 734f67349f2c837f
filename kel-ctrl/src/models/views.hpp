#pragma once
// The records the system answers with: snapshots built for one answer, never stored.
// Write them with codec::to_json_text (declared key order) or codec::to_sorted_json (a value
// tree, keys sorted); only SandboxInfo is also read back.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/reader.hpp"
#include "driver/backend_type.hpp"
#include "models/enums.hpp"
#include "models/records.hpp"
#include "models/sandbox.hpp"
#include "models/sandbox_status.hpp"
#include "models/unix_time.hpp"

namespace kel_ctrl::models {

// Written {"secs": S, "nanos": N}; also read from [S, N].
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  static Duration from(std::chrono::nanoseconds d);  // negative counts as zero
  friend bool operator==(const Duration&, const Duration&) = default;
};

struct BoundUrl {
  std::string subdomain;
  std::string hostname;
  std::string url;
  std::int32_t port = 0;
  bool is_public = false;
  friend bool operator==(const BoundUrl&, const BoundUrl&) = default;
};

// `cpu_usage` and `memory_usage` are written as null when absent (a non-finite CPU figure too);
// every other absent optional is left out.
struct SandboxInfo {
  std::string id;
  std::string name;
  SandboxType sandbox_type = SandboxType::Shell;
  SandboxStatus status = SandboxStatus::Unknown;
  std::string image;
  Duration uptime;
  std::optional<double> cpu_usage;
  std::optional<std::uint64_t> memory_usage;
  std::optional<driver::BackendType> backend_type;
  std::optional<std::string> start_command;
  std::optional<bool> is_deployed;
  std::optional<std::string> region;
  std::optional<std::string> working_directory;
  std::optional<EnvMap> env_vars;
  std::optional<std::vector<std::string>> setup_hooks;
  std::optional<bool> has_checkpoint;
  std::optional<std::uint64_t> ttl_seconds;
  std::optional<std::vector<BoundUrl>> urls;
  std::optional<std::vector<MountConfig>> mounts;
  bool remotely_accessible = false;
  std::optional<std::string> guest_ip;
  std::optional<std::string> tap_device;

  // The view of `meta` with the caller's status and figures; uptime is measured up to `now`.
  static SandboxInfo from_meta(const SandboxMeta& meta, SandboxStatus status, std::optional<double> cpu_usage,
                               std::optional<std::uint64_t> memory_usage,
                               MonoTime now = std::chrono::steady_clock::now());

  friend bool operator==(const SandboxInfo&, const SandboxInfo&) = default;
};

struct ProxyInfo {
  std::string subdomain;
  std::string hostname;
  std::string sandbox_id;
  std::uint16_t port = 0;
  bool is_public = false;
};

struct ListProxiesResponse {
  std::vector<ProxyInfo> proxies;
};

struct LinkInfo {
  std::string micro_id;
  std::string url;
  std::string sandbox_id;
  std::string slug;
};

// `level` is left out when absent.
struct LogEntry {
  WallTime timestamp;
  LogSource source = LogSource::Stdout;
  std::optional<LogLevel> level;
  std::string message;
};

struct LogsResponse {
  std::vector<LogEntry> logs;
  std::uint64_t total = 0;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};

struct FileInfo {
  std::string path;
  std::uint64_t size = 0;
  WallTime modified;
  bool is_directory = false;
};

struct BackupSandboxResponse {
  std::string s3_key;
  std::uint64_t size_bytes = 0;
};

}  // namespace kel_ctrl::models

KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::Duration, "Duration")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::BoundUrl, "BoundUrl")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::SandboxInfo, "SandboxInfo")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::ProxyInfo, "ProxyInfo")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::ListProxiesResponse, "ListProxiesResponse")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::LinkInfo, "LinkInfo")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::LogEntry, "LogEntry")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::LogsResponse, "LogsResponse")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::FileInfo, "FileInfo")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::BackupSandboxResponse, "BackupSandboxResponse")
