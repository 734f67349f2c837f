/*
 * Describes four small records to the codec and holds the rules for environment names and memory
 * sizes. The macros near the end tie each spec to its type. The name rule has two users:
 * check_env_names works during the reading of a body and can point at the bad key, while
 * validate_env_names takes a finished map and answers with an AppError. A memory size passes
 * through the MemoryInput reader into deserialize_memory, which turns either form into bytes.
 */
#include "models/records.hpp"

#include "codec/record.hpp"
#include "utils/memory.hpp"

namespace kel_ctrl::models {

using codec::field;

namespace {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// An alias is a second spelling of a key: `host_path` and `hostPath` fill the same member.
const auto& mount_spec() {
  static const auto spec = codec::record<MountConfig>(
      "MountConfig", field("host_path", &MountConfig::host_path).alias("hostPath"),
      field("sandbox_path", &MountConfig::sandbox_path).alias("sandboxPath"),
      field("read_only", &MountConfig::read_only).alias("readOnly").or_default());
  return spec;
}

const auto& port_spec() {
  static const auto spec = codec::record<PortMapping>("PortMapping", field("host", &PortMapping::host),
                                                      field("container", &PortMapping::container));
  return spec;
}

const auto& exec_request_spec() {
  static const auto spec = codec::positional_record<ExecuteCommandRequest>(
      "ExecuteCommandRequest", field("command", &ExecuteCommandRequest::command),
      field("args", &ExecuteCommandRequest::args).or_default(),
      field("env", &ExecuteCommandRequest::env).check_with(check_env_names));
  return spec;
}

const auto& exec_response_spec() {
  static const auto spec = codec::record<ExecuteCommandResponse>(
      "ExecuteCommandResponse", field("output", &ExecuteCommandResponse::output),
      field("stdout", &ExecuteCommandResponse::stdout), field("stderr", &ExecuteCommandResponse::stderr),
      field("exit_code", &ExecuteCommandResponse::exit_code));
  return spec;
}

}  // namespace

bool is_valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto word = [](char c, bool first) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
  };
  // Reading name[0] needs the emptiness test above. A digit is refused only in first place: `A1`
  // passes, `1A` does not.
  if (!word(name[0], true)) return false;
  for (char c : name.substr(1))
    if (!word(c, false)) return false;
  return true;
}

std::string invalid_env_name_message(std::string_view name) {
  return fmt::format("invalid environment variable name `{}`", name);
}

std::optional<codec::DecodeError> check_env_names(const std::optional<EnvMap>& env, const codec::Node& n,
                                                  codec::Context& c) {
  if (!env) return std::nullopt;
  // Walks the node rather than the map, since the map holds no key positions for the error; the
  // first bad name ends the check.
  for (const auto& m : n.members) {
    if (!is_valid_env_name(m.key)) {
      return c.error(m.key_position, invalid_env_name_message(m.key), codec::DecodeError::Kind::Invalid);
    }
  }
  return std::nullopt;
}

Result<void> validate_env_names(const EnvMap& env) {
  for (const auto& [k, v] : env)
    if (!is_valid_env_name(k)) return std::unexpected(AppError::invalid_request(invalid_env_name_message(k)));
  return ok();
}

codec::Decoded<std::optional<std::uint64_t>> deserialize_memory(const codec::Node* value, codec::Context& c) {
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>{};
  auto input = codec::Codec<MemoryInput>::read(*value, c);
  if (!input) return std::unexpected(std::move(input).error());
  // The number 1024 is already a byte count; the text "1024" goes on to the parser below.
  if (const auto* bytes = std::get_if<std::uint64_t>(&input->value)) return std::optional(*bytes);
  auto parsed = utils::parse_memory_to_bytes(std::get<std::string>(input->value));
  // The parser's own error is replaced by one fixed message, reported at the value.
  if (!parsed) return std::unexpected(c.error(*value, std::string(kInvalidMemoryFormat)));
  return std::optional(*parsed);
}

}  // namespace kel_ctrl::models

KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::MountConfig, kel_ctrl::models::mount_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::PortMapping, kel_ctrl::models::port_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::ExecuteCommandRequest, kel_ctrl::models::exec_request_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::ExecuteCommandResponse, kel_ctrl::models::exec_response_spec())

namespace kel_ctrl::codec {

// A byte count is tried first; a string of digits is still a string.
Decoded<models::MemoryInput> Codec<models::MemoryInput>::read(const Node& n, Context& c) {
  // The sign test makes -1 an error instead of letting it pass as an unsigned count.
  if (n.kind == Node::Kind::Integer && !n.negative) return models::MemoryInput{n.unsigned_integer};
  if (n.kind == Node::Kind::String) return models::MemoryInput{n.text};
  return std::unexpected(c.error(n, "data did not match any variant of untagged enum MemoryInput"));
}

}  // namespace kel_ctrl::codec
