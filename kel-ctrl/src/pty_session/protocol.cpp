/*
 * Turns the text messages of a client into typed control frames and builds the frames sent back:
 * compact JSON for control, tagged binary for shell output. Reading has two stages:
 * parse_client_control turns the text into a node tree, then read_control picks the frame by its
 * `type` member and reads that frame's fields in a fixed order. The first failure ends the reading
 * and travels up as text. Nothing here keeps state of its own between calls.
 */
#include "pty_session/protocol.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "codec/node.hpp"
#include "codec/reader.hpp"
#include "codec/writer.hpp"
#include "models/records.hpp"
#include "utils/uuid.hpp"

namespace kel_ctrl::pty_session {

namespace {

using codec::Context;
using codec::Node;

// Used only for the error text on an unknown `type`; the accepted names are the string comparisons
// in read_control, so a new frame kind has to be added in both places.
constexpr std::array<std::string_view, 4> kTypes{"init", "resize", "ack", "close"};

// Scans to the end instead of stopping at the first match, so {"cols":80,"cols":100} yields 100.
// The result points into `obj` and is valid only as long as that node; null means the key is
// absent.
const Node* member(const Node& obj, std::string_view key) {
  const Node* found = nullptr;
  for (const auto& m : obj.members)
    if (m.key == key) found = &m.value;  // a repeated key keeps its last value
  return found;
}

// An absent key is reported against the whole object, since there is no value to point at; a
// present value of the wrong type or range is left to the codec to report.
template <class T>
codec::Decoded<T> required(const Node& obj, std::string_view key, Context& c) {
  const Node* v = member(obj, key);
  if (!v) return std::unexpected(c.error(obj, fmt::format("missing field `{}`", key)));
  return codec::Codec<T>::read(*v, c);
}

// An absent key is a success holding an empty optional, so callers can tell "not given" from a
// value that failed to read.
template <class T>
codec::Decoded<std::optional<T>> optional(const Node& obj, std::string_view key, Context& c) {
  const Node* v = member(obj, key);
  if (!v) return std::optional<T>{};
  return codec::Codec<std::optional<T>>::read(*v, c);
}

// Members that no branch asks for are ignored, here and in each frame kind. In an init frame the
// order of checks is cols, rows, sessionId, cwd, env, so a message with several mistakes reports
// the earliest of these.
codec::Decoded<ClientControl> read_control(const Node& n) {
  Context c;
  if (n.kind != Node::Kind::Object) return std::unexpected(c.invalid_type(n, "internally tagged enum ClientControl"));
  const Node* type = member(n, "type");
  if (!type) return std::unexpected(c.error(n, "missing field `type`"));
  if (type->kind != Node::Kind::String) return std::unexpected(c.invalid_type(*type, "variant identifier"));
  const std::string& t = type->text;
  if (t == "init") {
    InitFrame f;
    auto cols = required<std::uint16_t>(n, "cols", c);
    if (!cols) return std::unexpected(cols.error());
    auto rows = required<std::uint16_t>(n, "rows", c);
    if (!rows) return std::unexpected(rows.error());
    auto sid = optional<std::string>(n, "sessionId", c);
    if (!sid) return std::unexpected(sid.error());
    auto cwd = optional<std::string>(n, "cwd", c);
    if (!cwd) return std::unexpected(cwd.error());
    f.cols = *cols;
    f.rows = *rows;
    f.session_id = std::move(*sid);
    f.cwd = std::move(*cwd);
    // A missing `env` and an explicit null both leave the list empty; any other non-object is an
    // error.
    if (const Node* env = member(n, "env"); env && !env->is_null()) {
      if (env->kind != Node::Kind::Object) return std::unexpected(c.invalid_type(*env, "a map"));
      for (const auto& m : env->members) {
        // Names are checked before their values are read. build_remote_command writes them
        // unquoted into a shell line, so this check must stay ahead of storing them.
        if (!models::is_valid_env_name(m.key))
          return std::unexpected(c.error(m.key_position, models::invalid_env_name_message(m.key)));
        auto v = codec::Codec<std::string>::read(m.value, c);
        if (!v) return std::unexpected(v.error());
        // A repeated name takes the later value but keeps its first place: A=1, B=2, A=3 becomes
        // A=3, B=2.
        bool replaced = false;
        for (auto& [k, old] : f.env)
          if (k == m.key) {
            old = std::move(*v);
            replaced = true;
          }
        if (!replaced) f.env.emplace_back(m.key, std::move(*v));
      }
    }
    return ClientControl{std::move(f)};
  }
  if (t == "resize") {
    auto cols = required<std::uint16_t>(n, "cols", c);
    if (!cols) return std::unexpected(cols.error());
    auto rows = required<std::uint16_t>(n, "rows", c);
    if (!rows) return std::unexpected(rows.error());
    return ClientControl{ResizeFrame{*cols, *rows}};
  }
  if (t == "ack") {
    auto seq = required<std::uint64_t>(n, "seq", c);
    if (!seq) return std::unexpected(seq.error());
    return ClientControl{AckFrame{*seq}};
  }
  if (t == "close") return ClientControl{CloseFrame{}};
  return std::unexpected(c.error(*type, fmt::format("unknown variant `{}`, expected {}", t, codec::one_of(kTypes))));
}

// Returns 0 to 15, or -1 for anything but a hex digit; parse_uuid uses only the sign, as a
// validity test.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<ClientControl, std::string> parse_client_control(std::string_view text) {
  auto node = codec::parse_json_text(text);
  if (!node) return std::unexpected(node.error().detail());
  auto got = read_control(*node);
  if (!got) return std::unexpected(got.error().detail());
  return std::move(*got);
}

std::string ready_frame(std::string_view session_id, std::uint64_t last_seq) {
  nlohmann::ordered_json j;
  j["type"] = "ready";
  j["sessionId"] = session_id;
  j["lastSeq"] = last_seq;
  return codec::dump_compact(j);
}

std::string exit_frame(std::int32_t code) {
  nlohmann::ordered_json j;
  j["type"] = "exit";
  j["code"] = code;
  return codec::dump_compact(j);
}

std::string error_frame(std::string_view code, std::string_view message) {
  nlohmann::ordered_json j;
  j["type"] = "error";
  j["code"] = code;
  j["message"] = message;
  return codec::dump_compact(j);
}

std::string output_frame(std::uint64_t seq, std::string_view data) {
  std::string frame;
  // One tag byte plus eight sequence bytes come before the data.
  frame.reserve(9 + data.size());
  frame.push_back(static_cast<char>(kOutputTag));
  // The highest byte goes first: seq 258 is written as six zero bytes, then 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((seq >> shift) & 0xff));
  frame.append(data);
  return frame;
}

// Checks only the shape and the digits, not the version or variant bits. The prefix must be lower
// case, and braces are accepted only around the hyphenated form: 36 characters plus two braces
// make 38.
std::optional<std::string> parse_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both when a hyphen is missing from its place and when one stands anywhere else.
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex_value(hex[i]) < 0) return std::nullopt;
    // These indexes count digits, not characters, so 8, 12, 16 and 20 give hyphens at text
    // positions 8, 13, 18 and 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i]))));
  }
  return out;
}

std::string new_session_id() { return utils::new_uuid_v4(); }

}  // namespace kel_ctrl::pty_session
