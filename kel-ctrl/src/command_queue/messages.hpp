#pragma once
#include "utils/uuid.hpp"
// The command queue's wire format: subjects and names, envelopes, payloads, replies (which are
// also the event bodies) and the two-way table between AppError kinds and error codes.
// Bodies are compact JSON with keys in a fixed order; other API instances read them as written.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace kel_ctrl::command_queue {

using Json = nlohmann::ordered_json;

// A reader's or writer's error text; callers put it into their own message or log line.
template <class T>
using Decoded = std::expected<T, std::string>;

inline constexpr std::string_view kCommandCreate = "create";
inline constexpr std::string_view kCommandDelete = "delete";
inline constexpr std::string_view kCommandCreateFromArchive = "create_from_archive";
inline constexpr std::string_view kProducer = "kel-ctrl";
// Only on the wire: the worker's refusal of a command addressed to another back-end server.
inline constexpr std::string_view kBackendMismatchCode = "backend_mismatch";

// The id trimmed of Unicode white space at both ends; "default" when absent or blank.
std::string resolve_backend_id(std::optional<std::string_view> id);

// "kel.cmd.<id>.<command type>": where the dispatcher publishes a command.
std::string cmd_subject(std::string_view backend_id, std::string_view command_type);
std::string cmd_subject_filter(std::string_view backend_id);
std::string evt_subject_created(std::string_view backend_id);
std::string evt_subject_deleted(std::string_view backend_id);
std::string evt_subject_failed(std::string_view backend_id);
std::string worker_consumer_name(std::string_view backend_id);

// The caller's identity, carried into envelopes and usage events.
struct CommandContext {
  std::optional<std::string> account_id;
  std::optional<std::string> user_id;

  bool operator==(const CommandContext&) const = default;
};

// One command. The payload is the command's body already in its JSON form (the request
// exactly as the API received it, or a DeleteCommandPayload); readers keep it free-form.
struct CommandEnvelope {
  std::string command_id;
  std::string message_id;
  std::string command_type;
  std::string occurred_at;
  std::string correlation_id;
  std::string idempotency_key;
  std::string producer;
  std::string backend_id;
  std::optional<std::string> account_id;
  std::optional<std::string> user_id;
  Json payload;

  bool operator==(const CommandEnvelope&) const = default;
};

struct DeleteCommandPayload {
  std::string id;
  std::optional<std::string> reason;

  bool operator==(const DeleteCommandPayload&) const = default;
};

struct CommandError {
  std::string code;
  std::string message;

  bool operator==(const CommandError&) const = default;
};

// The answer to one command, and the body of the event announcing it.
struct CreateOk {
  Json sandbox;  // the new sandbox's SandboxInfo in its JSON form
  bool operator==(const CreateOk&) const = default;
};
struct DeleteOk {
  bool operator==(const DeleteOk&) const = default;
};
struct ErrReply {
  CommandError error;
  bool operator==(const ErrReply&) const = default;
};
using CommandReply = std::variant<CreateOk, DeleteOk, ErrReply>;

using utils::new_uuid_v4;

// RFC 3339 in UTC: seconds always, a fraction of 3, 6 or 9 digits (the fewest that hold it
// exactly, none when zero), and the offset "+00:00".
std::string format_occurred_at(std::chrono::system_clock::time_point at);

// Three fresh UUIDs, the current time, and the key "kel:cmd:<type>:<backend id>:<key>"; the key
// is the request's name for creates and the sandbox id for deletes. Nothing is validated.
CommandEnvelope build_envelope(std::string_view backend_id, std::string_view command_type,
                               std::string_view key, const CommandContext& context, Json payload);

// The code of the error's kind and its display text.
CommandError to_command_error(const AppError& error);
// The kind of the code (unknown codes give Other, "backend_mismatch" gives InvalidRequest) with
// the message, less the kind's display prefix, so the display text survives the trip.
// FileTooLarge carries no size: it comes back with 0 bytes.
AppError from_command_error(CommandError error);
// The wire code of a kind.
std::string_view error_code(AppError::Kind kind);

// Compact JSON bodies. Writers fail only on text that is not valid UTF-8.
Json to_json(const CommandEnvelope& envelope);
Json to_json(const DeleteCommandPayload& payload);
Json to_json(const CommandError& error);
Json to_json(const CommandReply& reply);
Decoded<std::string> to_json_text(const Json& body);

Decoded<CommandEnvelope> parse_envelope(std::string_view text);
Decoded<CommandReply> parse_reply(std::string_view text);
// For a payload already read as a free-form value.
Decoded<DeleteCommandPayload> delete_payload_from_json(const Json& payload);

}  // namespace kel_ctrl::command_queue
