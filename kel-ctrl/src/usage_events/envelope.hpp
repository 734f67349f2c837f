#pragma once
#include "utils/uuid.hpp"
// Wire format of sandbox usage events: one envelope carrying a started or stopped payload,
// written as compact JSON with a fixed key order for the cloud's usage accounting.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kel_ctrl::usage_events {

inline constexpr std::string_view kStartedSubject = "sandbox.usage.started";
inline constexpr std::string_view kStoppedSubject = "sandbox.usage.stopped";
inline constexpr std::string_view kProducer = "kel-ctrl";
// Written in `size_class` for a sandbox without a size class.
inline constexpr std::string_view kCustomSizeClass = "custom";

struct UsageStartedPayload {
  std::string sandbox_id;
  std::optional<std::string> account_id;
  std::optional<std::string> user_id;
  std::string size_class;
  std::uint32_t vcpus = 0;
  std::uint64_t memory_bytes = 0;
  std::string started_at;
};

struct UsageStoppedPayload {
  std::string sandbox_id;
  std::optional<std::string> account_id;
  std::optional<std::string> user_id;
  std::string stopped_at;
  std::string reason;
};

// Members in key order.
template <class Payload>
struct SandboxEnvelope {
  std::string message_id;
  std::string event_type;
  std::uint32_t payload_version = 1;
  std::string occurred_at;
  std::string correlation_id;
  std::optional<std::string> causation_id;
  std::string idempotency_key;
  std::string producer;
  std::optional<std::string> account_id;
  std::optional<std::string> job_id;
  std::optional<std::string> sandbox_id;
  std::optional<std::string> user_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
  std::optional<std::string> traceparent;
  std::optional<std::string> tracestate;
  Payload payload;
};

// Compact JSON; fails (with the reason) only on text that is not valid UTF-8.
std::expected<std::string, std::string> serialize(const UsageStartedPayload& payload);
std::expected<std::string, std::string> serialize(const UsageStoppedPayload& payload);
std::expected<std::string, std::string> serialize(const SandboxEnvelope<UsageStartedPayload>& envelope);
std::expected<std::string, std::string> serialize(const SandboxEnvelope<UsageStoppedPayload>& envelope);

using TimePoint = std::chrono::system_clock::time_point;
using Clock = TimePoint (*)();
inline TimePoint system_now() { return std::chrono::system_clock::now(); }

// Whole seconds since the Unix epoch; 0 for a clock that reads earlier.
std::uint64_t unix_secs_at(TimePoint t);
inline std::uint64_t unix_secs() { return unix_secs_at(system_now()); }

// RFC 3339 in UTC with offset +00:00; a fraction of 3, 6 or 9 digits only when the
// sub-second part is not zero.
std::string format_event_time(TimePoint t);

using utils::new_uuid_v4;

// What an event reads of the sandbox record (all optional, as the record keeps them).
struct SandboxUsageRecord {
  std::optional<std::string> account_id;
  std::optional<std::string> user_id;
  std::optional<std::string> size_class;  // the size class's written lower-case name
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint64_t> memory_bytes;
};

// Build the events the publisher sends, reading the clock in the order the consumers
// rely on: Unix seconds, payload time, then `occurred_at`.
SandboxEnvelope<UsageStartedPayload> build_started_event(std::string sandbox_id,
                                                         const SandboxUsageRecord& record,
                                                         Clock now = system_now);
SandboxEnvelope<UsageStoppedPayload> build_stopped_event(std::string sandbox_id,
                                                         const SandboxUsageRecord& record,
                                                         std::string reason,
                                                         Clock now = system_now);

}  // namespace kel_ctrl::usage_events
