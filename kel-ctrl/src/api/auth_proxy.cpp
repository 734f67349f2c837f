/*
 * Forwards a request to the configured auth server and hands its answer back to the client.
 * proxy_to_auth checks the path before it reads the body, copies the headers that pass the filters
 * in both directions, and relays the upstream status unchanged, error statuses included.
 */
#include "api/body.hpp"
#include "api/handlers.hpp"
#include "api/router.hpp"
#include "error.hpp"
#include "http/client.hpp"

namespace kel_ctrl::api {
namespace {

HttpResponse fail(std::string text) { return AppError::invalid_request(std::move(text)).into_response(); }

// A `.` or `..` segment, also percent-encoded or hidden behind an encoded separator, could
// move the forwarded request out from under its prefix on the auth server.
bool has_dot_segment(std::string_view path) {
  // Only this copy is decoded; the path is forwarded as it came. `/api/%2e%2e/x` splits into an
  // empty segment, `api`, `..` and `x`, and is refused at the third. A name such as `a..b` passes,
  // since whole segments are compared.
  std::string decoded = percent_decode(path);
  for (char& c : decoded)
    if (c == '\\') c = '/';
  std::string_view rest = decoded;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// Framing and hop-by-hop headers: the forwarded message is framed anew.
bool skip_request_header(std::string_view name) {
  return iequals(name, "host") || iequals(name, "connection") || iequals(name, "content-length") ||
         iequals(name, "transfer-encoding") || iequals(name, "expect");
}

bool skip_response_header(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "transfer-encoding") || iequals(name, "content-length");
}

}  // namespace

// `state` is taken by value, so the coroutine keeps its own copy across suspensions; `req` is a
// reference and must outlive the call.
boost::asio::awaitable<HttpResponse> proxy_to_auth(ApiState state, Request& req) {
  if (!state.auth_server_url) co_return fail("Auth proxy not configured");
  std::string path = req.path.empty() ? "/" : req.path;
  if (has_dot_segment(path)) co_return fail("Invalid path");
  std::string base = *state.auth_server_url;
  while (base.ends_with('/')) base.pop_back();

  auto body = co_await read_body_bytes(req);
  if (!body) co_return std::move(body).error();

  http::Request out;
  out.method = req.method;
  out.url = base + path + (req.query ? "?" + *req.query : std::string());
  out.body = std::move(*body);
  for (const auto& [name, value] : req.headers)
    if (!skip_request_header(name) && is_visible_ascii(value)) out.headers.emplace_back(name, value);

  auto answer = co_await http::send(std::move(out));
  if (!answer) co_return fail("Auth proxy error: " + answer.error().message);
  if (answer->status < 100 || answer->status > 999) co_return fail("Invalid status code from auth server");
  HttpResponse resp;
  resp.status = answer->status;
  // Appending keeps repeated headers, such as several Set-Cookie lines, as separate entries.
  for (auto& [name, value] : answer->headers)
    if (!skip_response_header(name) && is_visible_ascii(value)) resp.headers.emplace_back(name, std::move(value));
  resp.body = std::move(answer->body);
  co_return resp;
}

}  // namespace kel_ctrl::api
