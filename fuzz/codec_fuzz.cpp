// The strict JSON reader and the request bodies it reads: any bytes give a value or a refusal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/reader.hpp"
#include "models/create_requests.hpp"
#include "models/records.hpp"
#include "models/requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel_ctrl;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)codec::read_json<models::CreateSandboxRequest>(text);
  (void)codec::read_json<models::ExecuteCommandRequest>(text);
  (void)codec::read_json<models::FileUploadRequest>(text);
  (void)codec::read_json<models::UpdateSandboxRequest>(text);
  return 0;
}
