/*
 * Turns endpoint tickets into short connection strings through a relay's HTTP API, and connection
 * strings back into endpoint addresses. resolve_ticket decides whether a string already holds the
 * ticket or only a code, and for a code fetches the ticket with lookup_from_relay before parsing
 * it. Both relay calls trim and check the base URL, send one request, turn statuses 400 to 599
 * into errors and pass the body to decode_relay_answer. The calls share no state, and the failures
 * they detect come back as error values, mostly with a context line above the cause.
 */
#include "tov_proxy/relay_codes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "http/client.hpp"

namespace tov_proxy {
namespace asio = boost::asio;
using kel_ctrl::general::fail;
namespace http = kel_ctrl::http;

namespace {

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The HTTP client would guess a scheme for "host:port"; a relay base URL must be absolute.
std::optional<kel_ctrl::general::Error> not_absolute(const std::string& url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::nullopt;
  return kel_ctrl::general::Error(fmt::format("relative URL without a base: {}", http::redact_url(url)))
      .context("failed to contact relay server");
}

std::string describe(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    // nlohmann stores a parsed -5 as number_integer but 5 as number_unsigned; both cases print
    // "integer" so the message does not depend on the sign.
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
    // dump() keeps the quotes and escapes, so the text c1 shows as string "c1".
    case nlohmann::json::value_t::string: return fmt::format("string {}", j.dump());
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

Result<std::string> decoded(const http::Response& r, std::string_view field, std::string_view type_name) {
  auto v = decode_relay_answer(r.body, field, type_name);
  if (!v) return std::unexpected(kel_ctrl::general::Error(v.error()).context("error decoding response body"));
  return *v;
}

}  // namespace

std::expected<std::string, std::string> decode_relay_answer(std::string_view body, std::string_view field,
                                                            std::string_view type_name) {
  int seen = 0;
  nlohmann::json j;
  try {
    // nlohmann keeps just one value for a repeated key, so duplicates have to be counted during
    // the parse. Keys of the outermost object arrive at depth 1; the same name in a nested object
    // arrives deeper and does not count. Returning true keeps the element in the result.
    j = nlohmann::json::parse(body, [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
      if (depth == 1 && ev == nlohmann::json::parse_event_t::key && parsed.is_string() &&
          parsed.get_ref<const std::string&>() == field)
        ++seen;
      return true;
    });
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (j.is_array()) {
    if (j.size() != 1) return std::unexpected(fmt::format("invalid length {}, expected struct {} with 1 element", j.size(), type_name));
    if (!j[0].is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(j[0])));
    return j[0].get<std::string>();
  }
  if (!j.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct {}", describe(j), type_name));
  // Must come before the lookup: for {"code":"a","code":"b"} seen is 2, while find would return a
  // single value as if nothing were wrong.
  if (seen > 1) return std::unexpected(fmt::format("duplicate field `{}`", field));
  auto it = j.find(std::string(field));
  if (it == j.end()) return std::unexpected(fmt::format("missing field `{}`", field));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(*it)));
  return it->get<std::string>();
}

asio::awaitable<Result<std::string>> register_with_relay(std::string relay, std::string ticket) {
  relay = trim_slashes(std::move(relay));
  if (auto bad = not_absolute(relay)) co_return std::unexpected(std::move(*bad));
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/api/register", relay);
  req.headers = {{"content-type", "application/json"}};
  req.body = nlohmann::json{{"ticket", ticket}}.dump();
  auto r = co_await http::send(std::move(req));
  if (!r) co_return std::unexpected(kel_ctrl::general::Error(r.error().message).context("failed to contact relay server"));
  // Other statuses go on to the decoder, which fails if the body lacks the expected string.
  if (r->status >= 400 && r->status <= 599)
    co_return std::unexpected(kel_ctrl::general::Error(fmt::format("HTTP status {} for url ({}/api/register)", r->status,
                                                                   http::redact_url(relay)))
                                  .context("relay server returned an error"));
  auto code = decoded(*r, "code", "RelayRegisterResponse");
  if (!code) co_return std::unexpected(std::move(code).error());
  std::string_view host = relay;
  if (host.starts_with("http://")) {
    host.remove_prefix(7);
  } else if (host.starts_with("https://")) {
    host.remove_prefix(8);
  }
  co_return fmt::format("{}{}/{}", kScheme, host, *code);
}

asio::awaitable<Result<std::string>> lookup_from_relay(std::string relay, std::string code) {
  relay = trim_slashes(std::move(relay));
  if (auto bad = not_absolute(relay)) co_return std::unexpected(std::move(*bad));
  http::Request req;
  req.url = fmt::format("{}/api/lookup/{}", relay, code);
  auto r = co_await http::send(std::move(req));
  if (!r) co_return std::unexpected(kel_ctrl::general::Error(r.error().message).context("failed to contact relay server"));
  // The error shows "..." in place of the code, so the code itself does not end up in the message.
  if (r->status >= 400 && r->status <= 599)
    co_return std::unexpected(kel_ctrl::general::Error(fmt::format("HTTP status {} for url ({}/api/lookup/...)",
                                                                   r->status, http::redact_url(relay)))
                                  .context("ticket not found on relay server"));
  co_return decoded(*r, "ticket", "RelayLookupResponse");
}

asio::awaitable<Result<EndpointAddr>> resolve_ticket(std::string connection, std::optional<std::string> relay) {
  if (!connection.starts_with(kScheme)) co_return fail(fmt::format("connection string must start with {}", kScheme));
  std::string rest = connection.substr(kScheme.size());
  std::string ticket;
  std::optional<std::pair<std::string, std::string>> lookup;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    lookup.emplace(relay ? *relay : "http://" + rest.substr(0, slash), rest.substr(slash + 1));
  } else if (rest.size() >= 64) {
    // Without a slash, 64 characters or more count as the ticket itself, and a given relay is not
    // asked.
    ticket = rest;
  } else {
    // 63 characters or fewer are a code without a host, so the relay can only come from the
    // caller.
    if (!relay) co_return fail("short code requires a relay URL (use -r)");
    lookup.emplace(*relay, rest);
  }
  if (lookup) {
    spdlog::info("tov_proxy: looking up ticket from relay relay={} code={}", http::redact_url(lookup->first),
                 shorten(lookup->second));
    auto found = co_await lookup_from_relay(lookup->first, lookup->second);
    if (!found) co_return std::unexpected(std::move(found).error());
    ticket = std::move(*found);
  }
  // A ticket fetched from the relay goes through the same parse as one written in the string.
  auto addr = parse_ticket(ticket);
  if (!addr) co_return fail(fmt::format("invalid ticket: {}", addr.error()));
  co_return *addr;
}

}  // namespace tov_proxy
