/*
 * Turns a request body into text or a JSON value, or into the HTTP answer that refuses it.
 * read_json_value chains the steps: read_json_text checks the content type and reads the bytes,
 * parse_json_prefix parses them, and decode_refusal maps a parse error to its status. Each step
 * returns an expected whose error ends the chain.
 */
#include "api/body.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "error.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::api {
namespace {

constexpr std::string_view kWrongType = "Expected request with `Content-Type: application/json`";

// Refuses the empty text, controls, space, non-ASCII bytes and the listed separators.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

// Line and column from nlohmann's text, which names them: "at line L, column C".
void take_position(BodyDecodeError& e, std::string_view what) {
  std::size_t line = 0, column = 0;
  auto at = what.find("at line ");
  // sscanf needs a terminated string, hence the copy of the view. Unless both numbers are read,
  // the position stays unset.
  if (at != std::string_view::npos && std::sscanf(std::string(what.substr(at)).c_str(), "at line %zu, column %zu", &line, &column) == 2) {
    e.position = codec::Position{line, column};
  }
}

// Keeps the DOM parser's result and the first error's position.
class PrefixSax : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
  PrefixSax(nlohmann::json& out) : Base(out, /*allow_exceptions=*/false) {}
  // Hides the base method instead of overriding it, which works because sax_parse is a template
  // that calls the handler by its own type. Returning false stops the parser.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error) {
      error.emplace();
      error->kind = BodyDecodeError::Kind::Syntax;
      std::string what = ex.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
      auto colon = what.find(": ");
      error->message = colon == std::string::npos ? what : what.substr(colon + 2);
      take_position(*error, what.substr(0, colon == std::string::npos ? 0 : colon));
    }
    return false;
  }
  // Unset after a successful parse; parse_json_prefix tests this and not the result of sax_parse.
  std::optional<BodyDecodeError> error;
};

}  // namespace

HttpResponse body_refusal(unsigned status, std::string text) {
  HttpResponse resp;
  resp.status = status;
  resp.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  resp.body = std::move(text);
  return resp;
}

bool is_json_content_type(std::string_view value) {
  if (!is_visible_ascii(value)) return false;
  std::string essence(utils::trim_blanks(value.substr(0, value.find(';'))));
  auto slash = essence.find('/');
  if (slash == std::string::npos) return false;
  std::string type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
  // In `application/a/json` the subtype is `a/json`, which is_token refuses for its slash.
  // `application/problem+json; charset=utf-8` loses its parameter above and passes by its suffix.
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  std::string lowered;
  for (char c : subtype) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "json" || lowered.ends_with("+json");
}

boost::asio::awaitable<std::expected<std::string, HttpResponse>> read_body_bytes(Request& req) {
  auto body = co_await req.read_body();
  if (!body) {
    co_return std::unexpected(body_refusal(body.error().too_large ? 413 : 400,
                                           fmt::format("Failed to buffer the request body: {}", body.error().cause)));
  }
  co_return std::move(*body);
}

boost::asio::awaitable<std::expected<std::string, HttpResponse>> read_json_text(Request& req) {
  const std::string* type = req.header("content-type");
  // Checked before the body is read, so a wrong type is answered with 415 whatever the body's
  // size.
  if (!type || !is_json_content_type(*type)) co_return std::unexpected(body_refusal(415, std::string(kWrongType)));
  co_return co_await read_body_bytes(req);
}

std::expected<nlohmann::json, BodyDecodeError> parse_json_prefix(std::string_view text) {
  nlohmann::json out;
  PrefixSax sax(out);
  // Without strict mode the parser stops after the first complete value, so `{"a":1} xyz` yields
  // the object. An empty text is still a syntax error.
  nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  if (sax.error) {
    return std::unexpected(std::move(*sax.error));
  }
  return out;
}

HttpResponse decode_refusal(const BodyDecodeError& error) {
  if (error.kind == BodyDecodeError::Kind::Syntax)
    return body_refusal(400, "Failed to parse the request body as JSON: " + error.detail());
  if (error.kind == BodyDecodeError::Kind::Invalid) return AppError::invalid_request(error.message).into_response();
  return body_refusal(422, "Failed to deserialize the JSON body into the target type: " + error.detail());
}

boost::asio::awaitable<std::expected<nlohmann::json, HttpResponse>> read_json_value(Request& req) {
  auto text = co_await read_json_text(req);
  if (!text) co_return std::unexpected(std::move(text).error());
  auto value = parse_json_prefix(*text);
  // parse_json_prefix reports only the Syntax kind, so the refusal here is a 400.
  if (!value) co_return std::unexpected(decode_refusal(value.error()));
  co_return std::move(*value);
}

}  // namespace kel_ctrl::api
