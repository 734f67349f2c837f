// The reader of a stored sandbox.yaml: any bytes give a record or a refusal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/reader.hpp"
#include "models/sandbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kel_ctrl::codec::read_yaml<kel_ctrl::models::PersistedSandbox>(text);
  return 0;
}
