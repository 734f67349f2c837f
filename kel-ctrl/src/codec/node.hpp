#pragma once
// A parsed document with the positions the readers report. JSON text, an already parsed
// nlohmann value and YAML all become this tree, so one set of record readers serves them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codec/decode_error.hpp"

namespace YAML {
class Node;
}

namespace kel_ctrl::codec {

enum class Source : std::uint8_t { JsonText, JsonValue, Yaml };

// How a YAML scalar was written; JSON values are always Plain.
enum class ScalarStyle : std::uint8_t {
  Plain,   // unquoted (`~`, `null`, `5`, `abc`)
  Quoted,  // single or double quoted, a block scalar, or an explicit string tag
  Empty    // no value at all (`key:`)
};

struct Member;

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

  Kind kind = Kind::Null;
  Source source = Source::JsonText;
  ScalarStyle style = ScalarStyle::Plain;
  bool boolean = false;
  bool negative = false;       // Integer: held in `integer` (negative) or `unsigned_integer`
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  // String: the decoded text. YAML scalars of every kind: the scalar's text as written.
  std::string text;
  std::vector<Node> items;       // Array
  std::vector<Member> members;   // Object, in document order, repeated keys kept
  // JSON text: the value's last character (closing bracket for containers).
  // YAML: the node's first character. {0, 0} when unknown.
  Position position;

  bool is_null() const { return kind == Kind::Null; }
  bool is_yaml() const { return source == Source::Yaml; }
  // A YAML scalar (any style) or a JSON scalar.
  bool is_scalar() const { return kind != Kind::Array && kind != Kind::Object; }
};

struct Member {
  std::string key;             // the key's text (YAML: the scalar text of a scalar key)
  bool key_is_scalar = true;   // false for a YAML sequence or mapping used as a key
  Position key_position;       // JSON text: the key's closing quote
  Node value;
};

// JSON text: one value from the start; whatever follows it is not examined. Syntax errors use
// the standard parser wordings ("EOF while parsing a value", "expected `,` or `}`", ...).
Decoded<Node> parse_json_text(std::string_view text);
// The same, every string value read as empty: a body checked for its shape alone holds its
// text once, however long its strings.
Decoded<Node> parse_json_shape(std::string_view text);
// An already parsed value: no positions, and repeated keys are already gone.
Decoded<Node> from_json_value(const nlohmann::json& value);
// The first document of a YAML stream; an empty stream is one Empty null.
Decoded<Node> parse_yaml_text(std::string_view text);
// A node already loaded with yaml-cpp (its tag tells plain from quoted scalars).
Decoded<Node> from_yaml_node(const YAML::Node& node);

// For messages: "integer `5`", "floating point `1.5`", "string \"x\"", "boolean `true`",
// "null", "sequence", "map".
std::string describe(const Node& node);

// Nesting deeper than this is refused ("recursion limit exceeded").
inline constexpr std::size_t kMaxDepth = 128;

}  // namespace kel_ctrl::codec
