// The microsandbox client's readers of the server's answers: the first byte picks the HTTP
// status, the rest is the body. Every answer is a result or an error text, never a fault, and
// every reader of a result takes any JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "driver/msb_reply.hpp"

namespace reply = kel_ctrl::driver::msb::reply;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr int kStatuses[] = {200, 201, 204, 400, 401, 404, 500, 502};
  const int status = kStatuses[data[0] % 8];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto answer = reply::read_rpc_answer(status, body);
  if (!answer) {
    if (answer.error().empty()) __builtin_trap();
    return 0;
  }
  (void)reply::read_execution(*answer);
  (void)reply::cpu_usage(*answer);
  (void)reply::memory_usage(*answer);
  auto entry = reply::metrics_entry(*answer, "a");
  if (entry && *entry) {
    (void)reply::cpu_usage(**entry);
    (void)reply::memory_usage(**entry);
    (void)reply::running(**entry);
  }
  return 0;
}
