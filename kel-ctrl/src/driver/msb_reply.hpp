#pragma once
// What the microsandbox server answers, read without trusting it: JSON-RPC answers, execution
// results and metrics lines. Apart from the client's requests, so any text can be fed to them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kel_ctrl::driver::msb {

// Failures carry the client's display text.
template <class T>
using ClientResult = std::expected<T, std::string>;

struct Execution {
  std::string status;
  std::string stdout;
  std::string stderr;
  bool has_error = false;

  // What the code printed.
  ClientResult<std::string> output() const { return stdout; }
};

// The readers of the server's answers, apart from the requests that fetch them.
namespace reply {
// A JSON-RPC answer: its `result`, or the server's error (message and code), or why the answer
// is none.
ClientResult<nlohmann::json> read_rpc_answer(int http_status, std::string_view body);
ClientResult<Execution> read_execution(const nlohmann::json& result);
// The line of `name` in a metrics result; none when the server does not list it.
ClientResult<std::optional<nlohmann::json>> metrics_entry(nlohmann::json result, const std::string& name);
std::optional<float> cpu_usage(const nlohmann::json& entry);
std::optional<std::uint64_t> memory_usage(const nlohmann::json& entry);
bool running(const nlohmann::json& entry);
}  // namespace reply

}  // namespace kel_ctrl::driver::msb
