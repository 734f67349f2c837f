#include "api/layers.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace kel_ctrl::api {

std::string new_request_id() {
  // OpenSSL's generator takes locks and a cipher pass per call, a tenth of a small request's
  // time: each thread draws 4 KiB at once and hands out 16 bytes per id.
  thread_local std::array<unsigned char, 4096> pool{};
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      // The id only correlates log lines; a weaker source is acceptable if OpenSSL fails.
      for (auto& c : pool) c = static_cast<unsigned char>(std::rand());
    }
    used = 0;
  }
  std::array<unsigned char, 16> b{};
  std::memcpy(b.data(), pool.data() + used, b.size());
  used += b.size();
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += digits[b[i] >> 4];
    hex += digits[b[i] & 0x0f];
  }
  return hex;
}

void ensure_request_id(Request& req) {
  if (!req.header("x-request-id")) req.headers.emplace_back("x-request-id", new_request_id());
}

void set_response_header(HttpResponse& resp, std::string_view name, std::optional<std::string> value) {
  std::erase_if(resp.headers, [&](const auto& h) { return iequals(h.first, name); });
  if (value) resp.headers.emplace_back(std::string(name), std::move(*value));
}

namespace {

bool is_json_error(const HttpResponse& resp) {
  if (resp.status < 400 || resp.status > 599) return false;
  const std::string* type = resp.header("content-type");
  return type && is_visible_ascii(*type) && type->starts_with("application/json");
}

std::string dump_sorted(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

boost::asio::awaitable<HttpResponse> inject_trace_id_middleware(Request& req, Next next) {
  std::optional<std::string> trace_id;
  if (const std::string* id = req.header("x-request-id"); id && is_visible_ascii(*id)) trace_id = *id;
  HttpResponse resp = co_await next(req);
  // Streamed bodies and hand-offs pass untouched; buffered error answers of apps gain the id too.
  if (!trace_id || resp.stream || resp.takeover || !is_json_error(resp)) co_return resp;
  if (resp.body.size() > kTraceBodyCap) {
    resp.body.clear();
    set_response_header(resp, "content-length", std::nullopt);
    co_return resp;
  }
  // nlohmann's default object keeps keys sorted by byte value, which is the order we write.
  nlohmann::json doc = nlohmann::json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) co_return resp;
  if (doc.is_object() && !doc.contains("trace_id")) doc["trace_id"] = *trace_id;
  resp.body = dump_sorted(doc);
  set_response_header(resp, "content-length", std::nullopt);
  co_return resp;
}

boost::asio::awaitable<HttpResponse> propagate_request_id_middleware(Request& req, Next next) {
  HttpResponse resp = co_await next(req);
  if (const std::string* id = req.header("x-request-id"); id && !resp.header("x-request-id"))
    resp.headers.emplace_back("x-request-id", *id);
  co_return resp;
}

boost::asio::awaitable<HttpResponse> cors_middleware(Request& req, Next next) {
  HttpResponse resp;
  const bool preflight = req.method == "OPTIONS";
  if (preflight) {
    resp.status = 200;
    resp.headers.emplace_back("access-control-allow-methods", "*");
    resp.headers.emplace_back("access-control-allow-headers", "*");
  } else {
    resp = co_await next(req);
  }
  set_response_header(resp, "access-control-allow-origin", "*");
  set_response_header(resp, "vary", "origin, access-control-request-method, access-control-request-headers");
  if (!preflight) set_response_header(resp, "access-control-expose-headers", "*");
  co_return resp;
}

HttpResponse json_response(unsigned status, const nlohmann::json& value) {
  HttpResponse resp;
  resp.status = status;
  resp.headers.emplace_back("content-type", "application/json");
  resp.body = dump_sorted(value);
  return resp;
}

}  // namespace kel_ctrl::api
