/*
 * Builds and reads the JSON texts and the subject names with which dispatcher and workers talk
 * over NATS. A sender fills an envelope, turns it into Json and then into text; the receiver
 * parses that text back, checking field by field and stopping at the first problem. Malformed JSON
 * comes back as an error text instead of an exception. An AppError crosses the queue as a code and
 * a message, and one table serves both directions, so its order must match the enum. Nothing here
 * keeps state between calls.
 */
#include "command_queue/messages.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <set>

#include <fmt/format.h>

#include "result.hpp"
#include "utils/unicode_text.hpp"
#include "utils/utc_text.hpp"

namespace kel_ctrl::command_queue {
namespace {

// Indexed by AppError::Kind.
constexpr std::array<std::string_view, AppError::kKindCount> kErrorCodes{{
    "sandbox_not_found",
    "sandbox_creation_failed",
    "command_execution_failed",
    "invalid_request",
    "internal_error",
    "unsupported_sandbox_type",
    "mount_error",
    "invalid_mount_path",
    "mount_not_found",
    "file_upload_error",
    "file_not_found",
    "file_too_large",
    "path_traversal",
    "s3_error",
    "s3_config_error",
    "persistence_error",
    "sandbox_not_found_in_filesystem",
    "invalid_slug",
    "link_not_found",
    "invalid_link_config",
    "proxy_error",
    "jwt_auth_error",
    "container_not_installed",
    "container_service_not_running",
    "image_build_error",
    "other",
}};

// nlohmann's texts start with "[json.exception.<kind>.<n>] "; the bracket says nothing to a reader.
std::string exception_text(const std::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ..."; a text
    // with no closing "] " stays whole.
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Scalars are named with their value, containers only by kind, so a large body doesn't end up in
// an error message. dump() puts strings in quotes and escapes them.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

// For the number 5 where text is needed this gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Parses a body, refusing a key given twice in the top-level object or in the objects held
// directly under `record_keys` (the typed records); free-form values may repeat keys.
Decoded<Json> parse_body(std::string_view text, std::initializer_list<std::string_view> record_keys) {
  // A finished Json object holds each key once, so a repeat can be noticed only while the text is
  // being parsed.
  std::set<std::string> top_keys, inner_keys;
  std::string top_key;
  std::optional<std::string> duplicate;
  // The parser reports the keys of the top-level object at depth 1 and those of an object directly
  // under it at depth 2. Returning true keeps every value; the callback only watches.
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Each object directly under the top level starts with an empty set, so two sibling records
    // may use the same key names.
    if (event == Json::parse_event_t::object_start && depth == 1) inner_keys.clear();
    if (event != Json::parse_event_t::key || duplicate) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (depth == 1) {
      // Remembered so that keys at depth 2 can be tied to the field that holds them. With record
      // key "error", {"error":{"code":"a","code":"b"}} is refused, while the same repeat under
      // "sandbox" passes.
      top_key = key;
      if (!top_keys.insert(key).second) duplicate = key;
    } else if (depth == 2 && std::find(record_keys.begin(), record_keys.end(), top_key) != record_keys.end()) {
      if (!inner_keys.insert(key).second) duplicate = key;
    }
    return true;
  };
  Json body;
  try {
    body = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& e) {
    return std::unexpected(exception_text(e));
  }
  // Looked at only after the whole text has parsed, so a syntax error is reported ahead of a
  // duplicate. Of several duplicates the first is named.
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  return body;
}

// Null means the key is missing; a JSON null gives a pointer to a null value. The pointer refers
// into obj and is valid only as long as obj is unchanged.
const Json* find(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A JSON null counts as a wrong type here, not as a missing field. An empty string is accepted.
Decoded<std::string> required_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  return v->get<std::string>();
}

// Missing and null both read as absent.
Decoded<std::optional<std::string>> optional_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// An absent value is written as null and not left out; optional_string reads both the same way.
Json optional_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The code isn't checked against the table, so a reply with an unknown code still parses;
// from_command_error decides what becomes of it.
Decoded<CommandError> command_error_from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct CommandError"));
  CommandError out;
  out.code = TRY(required_string(v, "code"));
  out.message = TRY(required_string(v, "message"));
  return out;
}

}  // namespace

// Absent, empty and all-space ids become "default"; " eu-1 " becomes "eu-1".
std::string resolve_backend_id(std::optional<std::string_view> id) {
  if (id) {
    auto trimmed = utils::trim_unicode_space(*id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "default";
}

// Backend "eu-1" and type "create" give "kel.cmd.eu-1.create". Dots separate tokens in a NATS
// subject, so the backend id takes the third place that the filter below relies on.
std::string cmd_subject(std::string_view backend_id, std::string_view command_type) {
  return fmt::format("kel.cmd.{}.{}", backend_id, command_type);
}
// ">" matches one or more further tokens, so a single filter covers all command types of this
// backend.
std::string cmd_subject_filter(std::string_view backend_id) { return fmt::format("kel.cmd.{}.>", backend_id); }
std::string evt_subject_created(std::string_view backend_id) { return fmt::format("kel.evt.{}.created", backend_id); }
std::string evt_subject_deleted(std::string_view backend_id) { return fmt::format("kel.evt.{}.deleted", backend_id); }
std::string evt_subject_failed(std::string_view backend_id) { return fmt::format("kel.evt.{}.failed", backend_id); }
// The name depends on the backend id alone, so workers serving the same id arrive at the same
// consumer name.
std::string worker_consumer_name(std::string_view backend_id) { return fmt::format("kel-ctrl-worker-{}", backend_id); }


// The offset is written as "+00:00" and not as "Z".
std::string format_occurred_at(std::chrono::system_clock::time_point at) {
  return utils::format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(at), "+00:00");
}

// Every call draws new command, message and correlation ids, while the idempotency key depends
// only on the arguments: type "delete", backend "default" and key "sb-1" give
// "kel:cmd:delete:default:sb-1" each time. A repeated command can thus be recognised although its
// ids differ.
CommandEnvelope build_envelope(std::string_view backend_id, std::string_view command_type,
                               std::string_view key, const CommandContext& context, Json payload) {
  CommandEnvelope e;
  e.command_id = new_uuid_v4();
  e.message_id = new_uuid_v4();
  e.command_type = std::string(command_type);
  e.occurred_at = format_occurred_at(std::chrono::system_clock::now());
  e.correlation_id = new_uuid_v4();
  e.idempotency_key = fmt::format("kel:cmd:{}:{}:{}", command_type, backend_id, key);
  e.producer = std::string(kProducer);
  e.backend_id = std::string(backend_id);
  e.account_id = context.account_id;
  e.user_id = context.user_id;
  e.payload = std::move(payload);
  return e;
}

// The lookup isn't bounds-checked and goes by position, so a kind added to the enum needs its code
// at the same place in the table. An entry left out at the end would compile and give an empty
// code.
std::string_view error_code(AppError::Kind kind) { return kErrorCodes[static_cast<std::size_t>(kind)]; }

// message() carries the kind's display prefix along; from_command_error takes it off again.
CommandError to_command_error(const AppError& error) {
  return {std::string(error_code(error.kind())), error.message()};
}

// The position of the code in the table is the kind: "path_traversal" stands at index 12 and
// becomes the kind with value 12. The mismatch code is mapped to InvalidRequest before the table
// is searched, and an unknown code leaves Other.
AppError from_command_error(CommandError error) {
  auto kind = AppError::Kind::Other;
  if (error.code == kBackendMismatchCode) {
    kind = AppError::Kind::InvalidRequest;
  } else {
    for (std::size_t i = 0; i < kErrorCodes.size(); ++i) {
      if (kErrorCodes[i] == error.code) kind = static_cast<AppError::Kind>(i);
    }
  }
  // This kind is built from a number, not from text, and the reply brings only text; 0 fills the
  // place.
  if (kind == AppError::Kind::FileTooLarge) return AppError::file_too_large(0);
  // The display prefix is what the kind shows before an empty payload.
  const std::string prefix = AppError(kind, {}).message();
  std::string text = std::move(error.message);
  // Without this the prefix would show twice, since AppError puts it in front again. With prefix
  // "P: ", the text "P: bad id" is stored as "bad id" and displayed as "P: bad id". A text that
  // lacks the prefix is kept whole.
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return AppError(kind, std::move(text));
}

// The key names are the ones parse_envelope asks for, so a renamed field has to change in both
// places.
Json to_json(const CommandEnvelope& e) {
  Json out = Json::object();
  out["command_id"] = e.command_id;
  out["message_id"] = e.message_id;
  out["command_type"] = e.command_type;
  out["occurred_at"] = e.occurred_at;
  out["correlation_id"] = e.correlation_id;
  out["idempotency_key"] = e.idempotency_key;
  out["producer"] = e.producer;
  out["backend_id"] = e.backend_id;
  out["account_id"] = optional_json(e.account_id);
  out["user_id"] = optional_json(e.user_id);
  out["payload"] = e.payload;
  return out;
}

Json to_json(const DeleteCommandPayload& p) {
  Json out = Json::object();
  out["id"] = p.id;
  out["reason"] = optional_json(p.reason);
  return out;
}

Json to_json(const CommandError& e) {
  Json out = Json::object();
  out["code"] = e.code;
  out["message"] = e.message;
  return out;
}

// "type" tells parse_reply which alternative follows. The last branch takes the reply to be an
// ErrReply, so a further alternative would need its own branch before it, or std::get would throw.
Json to_json(const CommandReply& reply) {
  Json out = Json::object();
  if (const auto* ok = std::get_if<CreateOk>(&reply)) {
    out["type"] = "create_ok";
    out["sandbox"] = ok->sandbox;
  } else if (std::holds_alternative<DeleteOk>(reply)) {
    out["type"] = "delete_ok";
  } else {
    out["type"] = "err";
    out["error"] = to_json(std::get<ErrReply>(reply).error);
  }
  return out;
}

// dump() throws when a string isn't valid UTF-8; the caller gets that as an error text.
Decoded<std::string> to_json_text(const Json& body) {
  try {
    return body.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(exception_text(e));
  }
}

Decoded<CommandEnvelope> parse_envelope(std::string_view text) {
  // No record keys are given: a repeated field of the envelope itself is refused, but the payload
  // may repeat keys. Unknown fields are ignored.
  auto body = TRY(parse_body(text, {}));
  if (!body.is_object()) return std::unexpected(invalid_type(body, "struct CommandEnvelope"));
  CommandEnvelope e;
  e.command_id = TRY(required_string(body, "command_id"));
  e.message_id = TRY(required_string(body, "message_id"));
  e.command_type = TRY(required_string(body, "command_type"));
  e.occurred_at = TRY(required_string(body, "occurred_at"));
  e.correlation_id = TRY(required_string(body, "correlation_id"));
  e.idempotency_key = TRY(required_string(body, "idempotency_key"));
  e.producer = TRY(required_string(body, "producer"));
  e.backend_id = TRY(required_string(body, "backend_id"));
  e.account_id = TRY(optional_string(body, "account_id"));
  e.user_id = TRY(optional_string(body, "user_id"));
  const Json* payload = find(body, "payload");
  // Only a missing payload is an error; a null one is accepted and left to whoever reads the
  // payload.
  if (!payload) return std::unexpected("missing field `payload`");
  e.payload = *payload;
  return e;
}

Decoded<CommandReply> parse_reply(std::string_view text) {
  // The error record is checked for repeated keys as well, the sandbox object isn't.
  auto body = TRY(parse_body(text, {"error"}));
  if (!body.is_object()) return std::unexpected(invalid_type(body, "internally tagged enum CommandReply"));
  const Json* type = find(body, "type");
  if (!type) return std::unexpected("missing field `type`");
  if (!type->is_string()) return std::unexpected(invalid_type(*type, "variant identifier"));
  const auto& tag = type->get_ref<const std::string&>();
  // Other fields beside this tag are ignored.
  if (tag == "delete_ok") return CommandReply{DeleteOk{}};
  if (tag == "create_ok") {
    const Json* sandbox = find(body, "sandbox");
    if (!sandbox) return std::unexpected("missing field `sandbox`");
    // Only the outer shape is checked; the object is passed on as raw Json, so a wrong field
    // inside it doesn't show up here.
    if (!sandbox->is_object()) return std::unexpected(invalid_type(*sandbox, "struct SandboxInfo"));
    return CommandReply{CreateOk{*sandbox}};
  }
  if (tag == "err") {
    const Json* error = find(body, "error");
    if (!error) return std::unexpected("missing field `error`");
    auto parsed = TRY(command_error_from_json(*error));
    return CommandReply{ErrReply{std::move(parsed)}};
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `create_ok`, `delete_ok`, `err`", tag));
}

// Works on a payload already taken out of its envelope, so repeated keys can no longer be noticed
// here. A null reason reads as absent, a null id is an error.
Decoded<DeleteCommandPayload> delete_payload_from_json(const Json& payload) {
  if (!payload.is_object()) return std::unexpected(invalid_type(payload, "struct DeleteCommandPayload"));
  DeleteCommandPayload out;
  out.id = TRY(required_string(payload, "id"));
  out.reason = TRY(optional_string(payload, "reason"));
  return out;
}

}  // namespace kel_ctrl::command_queue
