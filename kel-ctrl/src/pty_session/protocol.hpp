#pragma once
// What travels on a shell-stream WebSocket: JSON control frames in text messages, shell data in
// binary messages (0x01 + input toward the shell, 0x02 + big-endian sequence + output back).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kel_ctrl::pty_session {

struct InitFrame {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> session_id;
  // In the object's own order; names are checked, they end up in a shell line.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
};
struct ResizeFrame {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct AckFrame {
  std::uint64_t seq = 0;
};
struct CloseFrame {};

using ClientControl = std::variant<InitFrame, ResizeFrame, AckFrame, CloseFrame>;

// One text message read as a client control frame; the error is the JSON reader's text.
std::expected<ClientControl, std::string> parse_client_control(std::string_view text);

// Server control frames, compact, keys in protocol order.
std::string ready_frame(std::string_view session_id, std::uint64_t last_seq);
std::string exit_frame(std::int32_t code);
std::string error_frame(std::string_view code, std::string_view message);

inline constexpr unsigned char kInputTag = 0x01;
inline constexpr unsigned char kOutputTag = 0x02;

// 0x02, `seq` as 8 bytes big-endian, then the data.
std::string output_frame(std::uint64_t seq, std::string_view data);

// Lower-case hyphenated form of a UUID parsed from any of its usual text forms (hyphenated,
// simple, braced, "urn:uuid:"); none when it is not a UUID.
std::optional<std::string> parse_uuid(std::string_view text);
// A fresh random (version 4) UUID in lower-case hyphenated form.
std::string new_session_id();

}  // namespace kel_ctrl::pty_session
