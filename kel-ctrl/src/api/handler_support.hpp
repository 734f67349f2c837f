#pragma once
// What the sandbox route handlers share: reading the path id and the query, refusing ids that
// cannot name a sandbox, and writing answers. Include only in .cpp files (it pulls in nlohmann).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/request.hpp"
#include "codec/writer.hpp"
#include "driver/backend_type.hpp"
#include "error.hpp"
#include "http_response.hpp"
#include "result.hpp"

namespace kel_ctrl::api {

// The `:id` capture as text; 400 in plain text when it is not UTF-8.
std::expected<std::string, HttpResponse> path_id(const Request& req);
// Query pairs decoded as a form (`+` is a blank); an unreadable query is a 400 refusal.
std::expected<std::vector<std::pair<std::string, std::string>>, HttpResponse> query_pairs(const Request& req);
// "Failed to deserialize query string: <reason>", plain text, 400.
HttpResponse query_refusal(std::string_view reason);
// An unsigned 16-bit decimal (one leading "+" allowed); the refusal names why.
std::expected<std::uint16_t, std::string> parse_u16(std::string_view text);

// An id that could reach a path outside the store (`..`, `/`, NUL, empty) names no sandbox.
Result<void> checked_id(const std::string& id);
// The state was built without a sandbox manager (only some tests do that).
AppError no_manager_error();

// An optional value as a log line shows it: Some("text") / Some(Kind) / None.
std::string debug_option(const std::optional<std::string>& v);
std::string debug_option(const std::optional<driver::BackendType>& v);

HttpResponse empty_response(unsigned status);
// An ordered value written as it stands (declared key order).
HttpResponse ordered_json_response(unsigned status, const nlohmann::ordered_json& value);

// A declared record (or a list of them) in its declared key order.
template <class T>
HttpResponse record_response(unsigned status, const T& value) {
  return ordered_json_response(status, codec::to_json(value));
}

}  // namespace kel_ctrl::api
