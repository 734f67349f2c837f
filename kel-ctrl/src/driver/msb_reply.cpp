/*
 * Turns the server's answer texts into results, executions and metrics figures without assuming
 * that they are well formed. The RPC reader comes first and yields the result member, which the
 * execution and metrics readers then take apart. A wrong outer shape is an error with a short
 * excerpt of the text, while a missing or mistyped inner member falls back to an empty, false or
 * absent value.
 */
#include "driver/msb_reply.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::msb {
namespace {

using nlohmann::json;

// Members of a server's answer, read without trusting their types: a wrong-typed member is
// the fallback, never an exception.
std::string string_member(const json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The server's text, kept short enough for an error message.
std::string excerpt(std::string_view body) {
  auto t = utils::trim_unicode_space(body);
  // The cut counts bytes and may split a character, so the UTF-8 repair has to come after it.
  if (t.size() > 200) t = t.substr(0, 200);
  return utils::utf8_lossy(t);
}

}  // namespace

namespace reply {

ClientResult<json> read_rpc_answer(int http_status, std::string_view body_text) {
  // With exceptions turned off, bad JSON gives a discarded value that is not an object, so it
  // falls through to the checks below.
  auto body = json::parse(body_text, nullptr, false);
  // Tested before the HTTP status, so an error object sent with status 500 yields its own message.
  // A message "boom" with code -32000 reads "boom (code -32000)".
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const auto& err = body["error"];
    auto message = string_member(err, "message", "unknown error");
    if (err.contains("code") && err["code"].is_number_integer()) {
      return std::unexpected(fmt::format("{} (code {})", message, err["code"].get<std::int64_t>()));
    }
    return std::unexpected(message);
  }
  if (http_status < 200 || http_status >= 300) {
    return std::unexpected(fmt::format("server answered HTTP {}: {}", http_status, excerpt(body_text)));
  }
  // A result that is present but null passes; judging its content is left to the next reader.
  if (!body.is_object() || !body.contains("result")) {
    return std::unexpected(fmt::format("unexpected answer from the server: {}", excerpt(body_text)));
  }
  return std::move(body["result"]);
}

ClientResult<Execution> read_execution(const json& result) {
  if (!result.is_object()) return std::unexpected(fmt::format("unexpected execution result: {}", excerpt(result.dump())));
  Execution e;
  auto text = [&](const char* key) { return string_member(result, key, std::string()); };
  e.status = text("status");
  e.stdout = text("output");
  e.stderr = text("error");
  e.has_error = bool_member(result, "has_error");
  return e;
}

// Takes the result by value so that the matching entry can be moved out of it. The first entry
// with the name is used.
ClientResult<std::optional<json>> metrics_entry(json result, const std::string& name) {
  auto list = result.is_object() ? result.find("sandboxes") : result.end();
  if (!result.is_object() || list == result.end() || !list->is_array()) {
    return std::unexpected(fmt::format("unexpected metrics result: {}", excerpt(result.dump())));
  }
  for (auto& entry : *list) {
    if (entry.is_object() && string_member(entry, "name", std::string()) == name) return std::optional<json>(std::move(entry));
  }
  return std::optional<json>();
}

std::optional<float> cpu_usage(const json& entry) {
  auto it = entry.find("cpu_usage");
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  // A figure beyond a float's range has no float value: none rather than undefined.
  const double v = it->get<double>();
  // Written as a negated range test so that NaN, which fails both comparisons, is also refused. A
  // figure of 1e39 is too large for a float and gives none.
  if (!(v >= -std::numeric_limits<float>::max() && v <= std::numeric_limits<float>::max())) return std::nullopt;
  return static_cast<float>(v);
}

std::optional<std::uint64_t> memory_usage(const json& entry) {
  auto it = entry.find("memory_usage");
  if (it == entry.end() || !it->is_number() || it->get<double>() < 0) return std::nullopt;
  // Whole numbers are returned directly, because a double would round large ones: 9007199254740993
  // would become 9007199254740992.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A float beyond the range (or NaN) has no integer value: none rather than undefined.
  const double v = it->get<double>();
  // The bound is 2 to the 64th, the first value too large for the result type. Fractions below it
  // are cut off, so 512.7 gives 512.
  if (!(v < 18446744073709551616.0)) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

bool running(const json& entry) { return bool_member(entry, "running"); }

}  // namespace reply

}  // namespace kel_ctrl::driver::msb
