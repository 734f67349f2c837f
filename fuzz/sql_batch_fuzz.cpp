// The hosted databases' statement batch body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/reader.hpp"
#include "sqlite/batch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view borrows the fuzzer's buffer, which has no terminating NUL, so the reader must go by
  // its length alone.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kel_ctrl::codec::read_json<kel_ctrl::sqlite::ExecRequest>(text);
  return 0;
}
