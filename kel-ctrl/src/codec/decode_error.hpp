#pragma once
// The one refusal value of the body and record readers. The codec never throws.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace kel_ctrl::codec {

// 1-based line and column (bytes) of the character the reader stopped at.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct DecodeError {
  enum class Kind {
    Syntax,  // the text is not JSON/YAML at all (a parse error or a premature end)
    Data,    // well-formed, but it does not fit the target type
    Invalid  // it fits the type, but a value is not acceptable (answered as InvalidRequest)
  };
  Kind kind = Kind::Data;
  std::string path;                  // `mounts[0].host_path`; empty at the root or when unknown
  std::string message;               // the reader's text, e.g. "missing field `name`"
  std::optional<Position> position;  // absent when read from an already parsed value

  // "path: message at line L column C", each part only where known.
  std::string detail() const;
  // "message at line L column C" (no path).
  std::string message_with_position() const;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

}  // namespace kel_ctrl::codec
