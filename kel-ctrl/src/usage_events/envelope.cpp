/*
 * Builds the usage events for a sandbox's start and stop and turns them into JSON.
 * build_started_event and build_stopped_event hand build_event a subject and a function for the
 * payload's own fields; build_event fills in the rest of the payload and the envelope around it.
 * The serialize overloads all go through dump, which picks the matching to_object and reports
 * failures as text. The caller passes in the clock, so times can be controlled.
 */
#include "usage_events/envelope.hpp"

#include <array>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/utc_text.hpp"

namespace kel_ctrl::usage_events {
namespace {

using nlohmann::ordered_json;

// An absent value is written as null, so the key is present in the JSON either way.
ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// The keys both payloads open with.
template <class P>
ordered_json payload_object(const P& p) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of keys in
  // the output. The callers append their own fields after these.
  ordered_json j = ordered_json::object();
  j["sandbox_id"] = p.sandbox_id;
  j["account_id"] = optional_text(p.account_id);
  j["user_id"] = optional_text(p.user_id);
  return j;
}

ordered_json to_object(const UsageStartedPayload& p) {
  auto j = payload_object(p);
  j["size_class"] = p.size_class;
  j["vcpus"] = p.vcpus;
  j["memory_bytes"] = p.memory_bytes;
  j["started_at"] = p.started_at;
  return j;
}

ordered_json to_object(const UsageStoppedPayload& p) {
  auto j = payload_object(p);
  j["stopped_at"] = p.stopped_at;
  j["reason"] = p.reason;
  return j;
}

template <class P>
ordered_json to_object(const SandboxEnvelope<P>& e) {
  ordered_json j = ordered_json::object();
  j["message_id"] = e.message_id;
  j["event_type"] = e.event_type;
  j["payload_version"] = e.payload_version;
  j["occurred_at"] = e.occurred_at;
  j["correlation_id"] = e.correlation_id;
  j["causation_id"] = optional_text(e.causation_id);
  j["idempotency_key"] = e.idempotency_key;
  j["producer"] = e.producer;
  j["account_id"] = optional_text(e.account_id);
  j["job_id"] = optional_text(e.job_id);
  j["sandbox_id"] = optional_text(e.sandbox_id);
  j["user_id"] = optional_text(e.user_id);
  j["trace_id"] = optional_text(e.trace_id);
  j["span_id"] = optional_text(e.span_id);
  j["traceparent"] = optional_text(e.traceparent);
  j["tracestate"] = optional_text(e.tracestate);
  // The payload is nested as an object, not as a string of JSON, through the overload for its
  // type.
  j["payload"] = to_object(e.payload);
  return j;
}

template <class T>
std::expected<std::string, std::string> dump(const T& value) {
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that into an error result
    // instead of letting it escape.
    return to_object(value).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Reads the clock in the order consumers rely on (Unix seconds, payload time, then
// `occurred_at`); `fill` sets the payload's own fields from the payload time.
template <class P, class Fill>
SandboxEnvelope<P> build_event(std::string_view subject, std::string sandbox_id,
                               const SandboxUsageRecord& record, Clock now, Fill fill) {
  // The clock is read three times in all, so the seconds in the idempotency key can be one less
  // than those in the payload time when a second boundary falls between the reads.
  auto secs = unix_secs_at(now());
  P payload;
  fill(payload, format_event_time(now()));
  // A copy, because sandbox_id is still needed for the idempotency key and is moved into the
  // envelope only near the end.
  payload.sandbox_id = sandbox_id;
  payload.account_id = record.account_id;
  payload.user_id = record.user_id;

  SandboxEnvelope<P> e;
  // "sandbox.usage.started" gives "sandbox:usage:started:<id>:<secs>"; ids are not escaped.
  auto kind = subject.substr(subject.rfind('.') + 1);
  // Two events of the same kind for one sandbox within the same second get the same key, although
  // their message ids are generated separately.
  e.idempotency_key = fmt::format("sandbox:usage:{}:{}:{}", kind, sandbox_id, secs);
  e.message_id = new_uuid_v4();
  e.occurred_at = format_event_time(now());
  e.correlation_id = new_uuid_v4();
  e.event_type = std::string(subject);
  e.payload_version = 1;
  e.producer = std::string(kProducer);
  // The account and user are written both here and in the payload, from the same record, so the
  // two places agree.
  e.account_id = record.account_id;
  e.user_id = record.user_id;
  e.sandbox_id = std::move(sandbox_id);
  e.payload = std::move(payload);
  // Fields not assigned above, such as job_id and the trace fields, are left at their defaults.
  return e;
}

}  // namespace

std::expected<std::string, std::string> serialize(const UsageStartedPayload& p) { return dump(p); }
std::expected<std::string, std::string> serialize(const UsageStoppedPayload& p) { return dump(p); }
std::expected<std::string, std::string> serialize(const SandboxEnvelope<UsageStartedPayload>& e) {
  return dump(e);
}
std::expected<std::string, std::string> serialize(const SandboxEnvelope<UsageStoppedPayload>& e) {
  return dump(e);
}

std::uint64_t unix_secs_at(TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Times before the epoch become 0, as the cast would otherwise wrap a negative count to a huge
  // number. floor rounds down, so 1.9 s gives 1 and -0.5 s gives -1, then 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string format_event_time(TimePoint t) {
  return utils::format_rfc3339_utc(std::chrono::floor<std::chrono::nanoseconds>(t), "+00:00");
}


SandboxEnvelope<UsageStartedPayload> build_started_event(std::string sandbox_id,
                                                         const SandboxUsageRecord& record,
                                                         Clock now) {
  return build_event<UsageStartedPayload>(
      kStartedSubject, std::move(sandbox_id), record, now,
      [&](UsageStartedPayload& p, std::string at) {
        p.size_class = record.size_class.value_or(std::string(kCustomSizeClass));
        p.vcpus = record.cpus.value_or(0);
        p.memory_bytes = record.memory_bytes.value_or(0);
        p.started_at = std::move(at);
      });
}

SandboxEnvelope<UsageStoppedPayload> build_stopped_event(std::string sandbox_id,
                                                         const SandboxUsageRecord& record,
                                                         std::string reason, Clock now) {
  // build_event calls the function once, before it returns. That makes it sound to capture
  // `reason` by reference and move from it.
  return build_event<UsageStoppedPayload>(kStoppedSubject, std::move(sandbox_id), record, now,
                                          [&](UsageStoppedPayload& p, std::string at) {
                                            p.stopped_at = std::move(at);
                                            p.reason = std::move(reason);
                                          });
}

}  // namespace kel_ctrl::usage_events
