// Shell-stream messages: a text message read as a client control frame (and the session id it
// names read as a UUID), a binary message's output framing. Accepted frames keep their rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "models/records.hpp"
#include "pty_session/protocol.hpp"

namespace {

namespace ps = kel_ctrl::pty_session;

void check_uuid(std::string_view text) {
  auto id = ps::parse_uuid(text);
  if (!id) return;
  if (id->size() != 36 || ps::parse_uuid(*id) != id) std::abort();
  for (char c : *id)
    if (c >= 'A' && c <= 'F') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_uuid(text);
  if (auto control = ps::parse_client_control(text)) {
    if (auto* init = std::get_if<ps::InitFrame>(&*control)) {
      std::set<std::string> names;
      for (const auto& [k, v] : init->env)
        if (!kel_ctrl::models::is_valid_env_name(k) || !names.insert(k).second) std::abort();
      if (init->session_id) check_uuid(*init->session_id);
    }
  }
  // Output frames: the tag, the sequence big-endian, the data as given.
  if (size >= 8) {
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < 8; ++i) seq = (seq << 8) | data[i];
    const auto frame = ps::output_frame(seq, text.substr(8));
    if (frame.size() != size + 1 || static_cast<unsigned char>(frame[0]) != ps::kOutputTag ||
        std::string_view(frame).substr(1) != text)
      std::abort();
  }
  return 0;
}
