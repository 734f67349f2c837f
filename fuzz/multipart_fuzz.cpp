// The multipart/form-data reader: the first line of the input is the boundary, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mp = kel_ctrl::api::multipart;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto boundary = mp::boundary_of("multipart/form-data; boundary=" + std::string(text.substr(0, nl)));
  if (!boundary) return 0;
  mp::Reader reader(text.substr(nl + 1), *boundary);
  for (int i = 0; i < 2000; ++i) {
    auto part = reader.next_part();
    if (!part || !*part) break;
    auto content = reader.content();
    if (!content) break;
    (void)mp::decode_text(*content, (*part)->charset);
  }
  return 0;
}
