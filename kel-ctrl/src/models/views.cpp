/*
 * Ties each answer struct to its codec record and fills the views that are computed from live
 * data. Every spec is a function-local static, built once on first use and handed out by
 * reference, and the macros at the end attach it to its type. The key strings are the names seen
 * by clients, and their order here is the order they are written in. SandboxInfo::from_meta uses
 * Duration::from for the uptime and turns empty metadata into absent fields, which the spec then
 * leaves out.
 */
#include "models/views.hpp"

#include <algorithm>

#include "codec/record.hpp"

namespace kel_ctrl::models {
namespace {

using codec::field;

// Field order matters twice here, because it also fixes the array form: [5, 250] reads as 5 secs
// and 250 nanos.
const auto& duration_spec() {
  static const auto spec = codec::positional_record<Duration>("Duration", field("secs", &Duration::secs),
                                                              field("nanos", &Duration::nanos));
  return spec;
}

// No field is optional, so all of the keys are written, even when a string is empty or the port is
// 0.
const auto& bound_url_spec() {
  static const auto spec = codec::record<BoundUrl>(
      "BoundUrl", field("subdomain", &BoundUrl::subdomain), field("hostname", &BoundUrl::hostname),
      field("url", &BoundUrl::url), field("port", &BoundUrl::port), field("is_public", &BoundUrl::is_public));
  return spec;
}

using I = SandboxInfo;

// cpu_usage and memory_usage have no skip_if_none, which is what keeps their keys present as null;
// adding it would make the keys vanish for clients. A new optional that should disappear when
// absent needs skip_if_none here as well as its member in the struct.
const auto& sandbox_info_spec() {
  static const auto spec = codec::record<I>(
      "SandboxInfo", field("id", &I::id), field("name", &I::name), field("sandbox_type", &I::sandbox_type),
      field("status", &I::status), field("image", &I::image), field("uptime", &I::uptime),
      field("cpu_usage", &I::cpu_usage), field("memory_usage", &I::memory_usage),
      field("backend_type", &I::backend_type).skip_if_none(), field("start_command", &I::start_command).skip_if_none(),
      field("is_deployed", &I::is_deployed).skip_if_none(), field("region", &I::region).skip_if_none(),
      field("working_directory", &I::working_directory).skip_if_none(),
      field("env_vars", &I::env_vars).skip_if_none(), field("setup_hooks", &I::setup_hooks).skip_if_none(),
      field("has_checkpoint", &I::has_checkpoint).skip_if_none(),
      field("ttl_seconds", &I::ttl_seconds).skip_if_none(), field("urls", &I::urls).skip_if_none(),
      field("mounts", &I::mounts).skip_if_none(), field("remotely_accessible", &I::remotely_accessible).or_default(),
      field("guest_ip", &I::guest_ip).skip_if_none(), field("tap_device", &I::tap_device).skip_if_none());
  return spec;
}

const auto& proxy_info_spec() {
  static const auto spec = codec::record<ProxyInfo>(
      "ProxyInfo", field("subdomain", &ProxyInfo::subdomain), field("hostname", &ProxyInfo::hostname),
      field("sandbox_id", &ProxyInfo::sandbox_id), field("port", &ProxyInfo::port),
      field("is_public", &ProxyInfo::is_public));
  return spec;
}

// The list sits under a key instead of being a bare array, so an empty list is still written as an
// object.
const auto& list_proxies_spec() {
  static const auto spec =
      codec::record<ListProxiesResponse>("ListProxiesResponse", field("proxies", &ListProxiesResponse::proxies));
  return spec;
}

const auto& link_info_spec() {
  static const auto spec = codec::record<LinkInfo>(
      "LinkInfo", field("micro_id", &LinkInfo::micro_id), field("url", &LinkInfo::url),
      field("sandbox_id", &LinkInfo::sandbox_id), field("slug", &LinkInfo::slug));
  return spec;
}

// The timestamp goes through the WallTime codec and loses its fraction, so entries from the same
// second look equal and only their place in the list tells their order.
const auto& log_entry_spec() {
  static const auto spec = codec::record<LogEntry>(
      "LogEntry", field("timestamp", &LogEntry::timestamp), field("source", &LogEntry::source),
      field("level", &LogEntry::level).skip_if_none(), field("message", &LogEntry::message));
  return spec;
}

// total, limit and offset are written just as the builder set them; nothing here compares them
// with the number of logs.
const auto& logs_response_spec() {
  static const auto spec = codec::record<LogsResponse>(
      "LogsResponse", field("logs", &LogsResponse::logs), field("total", &LogsResponse::total),
      field("limit", &LogsResponse::limit), field("offset", &LogsResponse::offset));
  return spec;
}

// `modified` is written in whole seconds too, and a time before 1970 comes out as 0.
const auto& file_info_spec() {
  static const auto spec = codec::record<FileInfo>(
      "FileInfo", field("path", &FileInfo::path), field("size", &FileInfo::size),
      field("modified", &FileInfo::modified), field("is_directory", &FileInfo::is_directory));
  return spec;
}

const auto& backup_response_spec() {
  static const auto spec = codec::record<BackupSandboxResponse>(
      "BackupSandboxResponse", field("s3_key", &BackupSandboxResponse::s3_key),
      field("size_bytes", &BackupSandboxResponse::size_bytes));
  return spec;
}

}  // namespace

// 2.5 s becomes {2, 500000000}. The remainder after rounding down is below one billion, so it fits
// 32 bits. Negative input returns early because the cast to unsigned would turn it into a huge
// number.
Duration Duration::from(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) return {};
  auto secs = std::chrono::floor<std::chrono::seconds>(d);
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>((d - secs).count())};
}

// Status and usage figures come from the caller, the rest from `meta`. is_deployed, region, urls,
// guest_ip and tap_device are not set here, so a caller that wants them in the answer must fill
// them in afterwards.
SandboxInfo SandboxInfo::from_meta(const SandboxMeta& meta, SandboxStatus status, std::optional<double> cpu_usage,
                                   std::optional<std::uint64_t> memory_usage, MonoTime now) {
  SandboxInfo v;
  v.id = meta.id;
  v.name = meta.name;
  v.sandbox_type = meta.sandbox_type;
  v.status = status;
  v.image = meta.image;
  // Both ends must come from the same monotonic clock. If `now` lies before the creation instant,
  // the uptime is zero.
  v.uptime = Duration::from(now - meta.created_instant);
  v.cpu_usage = cpu_usage;
  v.memory_usage = memory_usage;
  v.backend_type = meta.backend_type;
  v.start_command = meta.start_command;
  v.working_directory = meta.working_directory;
  // An empty container leaves the optional unset, so the key is omitted instead of being written
  // as {} or [].
  if (!meta.env_vars.empty()) v.env_vars = meta.env_vars;
  if (!meta.setup_hooks.empty()) v.setup_hooks = meta.setup_hooks;
  // False is also left unset: readers see either true or no key.
  if (meta.has_checkpoint) v.has_checkpoint = true;
  // The raw count is taken, so this relies on meta.ttl being counted in seconds. Unlike the
  // containers above it is set even when zero.
  v.ttl_seconds = meta.ttl.count();
  if (!meta.mounts.empty()) v.mounts = meta.mounts;
  v.remotely_accessible = meta.remotely_accessible;
  return v;
}

}  // namespace kel_ctrl::models

// The definitions stand outside the namespaces but in this file, since the spec functions have
// internal linkage. Each one pairs with a KEL_CODEC_DECLARE_RECORD in the header, so a new record
// needs both.
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::Duration, kel_ctrl::models::duration_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::BoundUrl, kel_ctrl::models::bound_url_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::SandboxInfo, kel_ctrl::models::sandbox_info_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::ProxyInfo, kel_ctrl::models::proxy_info_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::ListProxiesResponse, kel_ctrl::models::list_proxies_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::LinkInfo, kel_ctrl::models::link_info_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::LogEntry, kel_ctrl::models::log_entry_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::LogsResponse, kel_ctrl::models::logs_response_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::FileInfo, kel_ctrl::models::file_info_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::BackupSandboxResponse, kel_ctrl::models::backup_response_spec())
