#pragma once
// Small shared records: mounts, port mappings, the exec request and its answer, and the
// memory-size reader of request bodies.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/reader.hpp"
#include "result.hpp"

namespace kel_ctrl::models {

struct MountConfig {
  std::string host_path;
  std::string sandbox_path;
  bool read_only = false;
  friend bool operator==(const MountConfig&, const MountConfig&) = default;
};

// host 0: no host port is fixed for it.
struct PortMapping {
  std::uint16_t host = 0;
  std::uint16_t container = 0;
  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

using EnvMap = std::map<std::string, std::string>;

// Read from JSON only. Environment names must be shell identifiers; others are refused with a
// DecodeError of Kind::Invalid (answered as InvalidRequest).
struct ExecuteCommandRequest {
  std::string command;
  std::vector<std::string> args;
  std::optional<EnvMap> env;
};

// Written only.
struct ExecuteCommandResponse {
  std::string output;
  std::string stdout;
  std::string stderr;
  std::int32_t exit_code = 0;
  friend bool operator==(const ExecuteCommandResponse&, const ExecuteCommandResponse&) = default;
};

// The two forms a memory size may take in a body: bytes, or a size text such as "4g".
struct MemoryInput {
  std::variant<std::uint64_t, std::string> value;
};

inline constexpr std::string_view kInvalidMemoryFormat = "invalid memory format (use e.g. 4g, 512m, or bytes)";

// Reader hook of a `memory` field: `value` is nullptr when the key is absent.
codec::Decoded<std::optional<std::uint64_t>> deserialize_memory(const codec::Node* value, codec::Context& c);

// `[A-Za-z_][A-Za-z0-9_]*`: names that cannot change what a shell line does.
bool is_valid_env_name(std::string_view name);
std::string invalid_env_name_message(std::string_view name);
// Field check of a body's environment map (`.check_with(check_env_names)`).
std::optional<codec::DecodeError> check_env_names(const std::optional<EnvMap>& env, const codec::Node& n,
                                                  codec::Context& c);
// For environments that reach this code by another road than a body reader.
Result<void> validate_env_names(const EnvMap& env);

}  // namespace kel_ctrl::models

KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::MountConfig, "MountConfig")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::PortMapping, "PortMapping")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::ExecuteCommandRequest, "ExecuteCommandRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::ExecuteCommandResponse, "ExecuteCommandResponse")

namespace kel_ctrl::codec {
template <>
struct Codec<models::MemoryInput> {
  static constexpr std::string_view expected = "untagged enum MemoryInput";
  static Decoded<models::MemoryInput> read(const Node& n, Context& c);
};
}  // namespace kel_ctrl::codec
