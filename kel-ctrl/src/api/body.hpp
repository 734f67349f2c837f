#pragma once
// Reading JSON request bodies: content type, size limit, syntax, then conversion into the
// route's body type. Refusals are plain text (no trace_id) with the API's fixed wordings.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/request.hpp"
#include "codec/reader.hpp"
#include "http_response.hpp"

namespace kel_ctrl::api {

// Why a body could not be read as its type: where (`open_ports[1]`, empty at the root or
// when unknown), what, and at which 1-based line and column of the text.
using BodyDecodeError = codec::DecodeError;

template <class T>
using BodyDecoder = std::function<std::expected<T, BodyDecodeError>(std::string_view text)>;

// A refusal answered before the handler runs: plain text, no trace_id.
HttpResponse body_refusal(unsigned status, std::string text);

// `application/json` or `application/<x>+json`, parameters allowed, visible ASCII only.
bool is_json_content_type(std::string_view value);

// Content type and body under the route's limit (415, 413 or 400 on refusal).
boost::asio::awaitable<std::expected<std::string, HttpResponse>> read_json_text(Request& req);

// The whole body under the route's limit, whatever its type (413 or 400 on refusal).
boost::asio::awaitable<std::expected<std::string, HttpResponse>> read_body_bytes(Request& req);

// One JSON value from the start of `text`; whatever follows it is ignored.
std::expected<nlohmann::json, BodyDecodeError> parse_json_prefix(std::string_view text);

// Turns a decoder's refusal into its answer: 400 for syntax, 422 for data, and the
// InvalidRequest answer for a value the type refuses.
HttpResponse decode_refusal(const BodyDecodeError& error);

// The route's body as T: steps in order, the first refusal answers.
template <class T>
boost::asio::awaitable<std::expected<T, HttpResponse>> read_json_body(Request& req, BodyDecoder<T> decode) {
  auto text = co_await read_json_text(req);
  if (!text) co_return std::unexpected(std::move(text).error());
  auto value = decode(*text);
  if (!value) co_return std::unexpected(decode_refusal(value.error()));
  co_return std::move(*value);
}

// The route's body read by the record's codec declaration.
template <codec::Readable T>
boost::asio::awaitable<std::expected<T, HttpResponse>> read_json_body(Request& req) {
  co_return co_await read_json_body<T>(req, BodyDecoder<T>(&codec::read_json<T>));
}

// The body as an arbitrary JSON value (syntax checked, no conversion).
boost::asio::awaitable<std::expected<nlohmann::json, HttpResponse>> read_json_value(Request& req);

}  // namespace kel_ctrl::api
