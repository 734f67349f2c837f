/*
 * Sends JSON requests with a bearer token to the networks API and returns the parsed answer or an
 * error. The public calls all go through authed_json, which sets the time limits, checks the
 * status and parses the body, while the calls around it build the URL and body. Listing members
 * takes two stages: the networks are read first, then the members of each are fetched concurrently
 * and joined in listing order. The coroutines take their arguments by value, so nothing they use
 * dies while they are suspended.
 */
#include "network_client/network_client.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/client.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::network_client {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Empty text counts as blank too, since the search finds nothing.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// A failed request or an answer of another shape gives an empty list instead of an error, so one
// unreadable network does not spoil the whole listing. Elements without both strings are skipped
// one by one.
asio::awaitable<std::vector<NetworkMemberRef>> members_of(std::string url, std::string token) {
  std::vector<NetworkMemberRef> out;
  std::optional<json> none;
  auto doc = co_await authed_json(std::move(token), "GET", std::move(url), std::move(none));
  if (!doc || !doc->is_object()) co_return out;
  auto members = doc->find("members");
  if (members == doc->end() || !members->is_array()) co_return out;
  for (const auto& m : *members)
    if (auto pair = string_pair(m, "sandbox_kind", "sandbox_ref")) out.push_back({pair->first, pair->second});
  co_return out;
}

}  // namespace

// The type checks come before get, which would throw on a number or null.
std::optional<std::pair<std::string, std::string>> string_pair(const json& element, const char* a, const char* b) {
  if (!element.is_object()) return std::nullopt;
  auto x = element.find(a);
  auto y = element.find(b);
  if (x == element.end() || y == element.end() || !x->is_string() || !y->is_string()) return std::nullopt;
  return std::pair{x->get<std::string>(), y->get<std::string>()};
}

// Transport failures, unsuccessful statuses and unparsable bodies all come back as internal
// errors, told apart only by their text.
asio::awaitable<Result<json>> authed_json(std::string token, std::string method, std::string url,
                                          std::optional<json> body) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  // No body means no Content-Type either. An optional holding a JSON null is still a body and is
  // sent as the text null.
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump();
  }
  // Connecting may use up the whole limit, but the request in total gets no more than that.
  req.connect_timeout = kRequestTimeout;
  req.total_timeout = kRequestTimeout;
  req.no_proxy = true;
  auto sent = co_await http::send(std::move(req));
  if (!sent) co_return std::unexpected(AppError::internal_error("network request failed: " + sent.error().message));
  if (!sent->success()) {
    co_return std::unexpected(AppError::internal_error(
        fmt::format("network request failed ({}): {}", utils::status_text(sent->status), sent->body)));
  }
  // This has to come before parsing, because json::parse throws on empty text.
  if (blank(sent->body)) co_return json::object();
  try {
    co_return json::parse(sent->body);
  } catch (const json::exception& e) {
    co_return std::unexpected(AppError::internal_error(fmt::format("failed to parse network response: {}", e.what())));
  }
}

asio::awaitable<Result<json>> list_services(std::string cloud_url, std::string token) {
  std::optional<json> none;
  // Trailing slashes are trimmed so that a base ending in "/" does not give "//networks".
  co_return co_await authed_json(std::move(token), "GET",
                                 utils::trim_trailing_slashes(cloud_url) + "/networks/me/services", std::move(none));
}

// A missing connection_url is sent as an explicit null; the key is never left out.
asio::awaitable<Result<json>> register_service(std::string cloud_url, std::string token, std::string name,
                                               std::string sandbox_kind, std::string sandbox_ref, std::uint16_t port,
                                               std::optional<std::string> connection_url) {
  // nlohmann::json keeps keys sorted, the order the body is written in.
  json body = {{"connection_url", connection_url ? json(*connection_url) : json(nullptr)},
               {"name", std::move(name)},
               {"port", port},
               {"protocol", "tcp"},
               {"sandbox_kind", std::move(sandbox_kind)},
               {"sandbox_ref", std::move(sandbox_ref)}};
  co_return co_await authed_json(std::move(token), "POST",
                                 utils::trim_trailing_slashes(cloud_url) + "/networks/me/services", std::move(body));
}

asio::awaitable<Result<json>> heartbeat_node(std::string cloud_url, std::string token, std::string node_id,
                                             std::optional<std::string> status) {
  // As in register_service, an absent status is sent as null.
  json body = {{"status", status ? json(*status) : json(nullptr)}};
  co_return co_await authed_json(
      std::move(token), "POST",
      fmt::format("{}/networks/me/nodes/{}/heartbeat", utils::trim_trailing_slashes(cloud_url), node_id),
      std::move(body));
}

// Only a failure of the first request is returned as an error. A listing of an unexpected shape,
// or one without usable ids, gives an empty result.
asio::awaitable<Result<std::vector<NetworkMemberRef>>> list_my_members(std::string cloud_url, std::string token) {
  const auto base = utils::trim_trailing_slashes(cloud_url);
  std::optional<json> none;
  // The token is copied here, not moved, because each member request below needs it again.
  auto listing = co_await authed_json(token, "GET", base + "/networks", std::move(none));
  if (!listing) co_return std::unexpected(std::move(listing).error());
  std::vector<std::string> ids;
  if (listing->is_object()) {
    auto networks = listing->find("networks");
    if (networks != listing->end() && networks->is_array()) {
      for (const auto& n : *networks) {
        if (n.is_object() && n.contains("id") && n["id"].is_string()) ids.push_back(n["id"].get<std::string>());
      }
    }
  }
  std::vector<NetworkMemberRef> all;
  if (ids.empty()) co_return all;

  auto ex = co_await asio::this_coro::executor;
  // With asio::deferred nothing runs yet; the group starts the operations. Each coroutine gets its
  // own copy of the URL and token.
  auto op_for = [&](const std::string& id) {
    return asio::co_spawn(ex, members_of(fmt::format("{}/networks/{}/members", base, id), token), asio::deferred);
  };
  // ids[0] is inside decltype and never evaluated; it only names the operation type.
  std::vector<decltype(op_for(ids[0]))> ops;
  for (const auto& id : ids) ops.push_back(op_for(id));
  // All requests are in flight together, and wait_for_all lets each finish whatever happens to the
  // others.
  auto [order, failures, lists] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Results come back in the order the operations were given, i.e. the networks' order.
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // A set entry is the exception that ended that coroutine, so its list holds no result.
    if (failures[i]) continue;
    // Nothing is deduplicated: a sandbox that belongs to two networks appears twice.
    all.insert(all.end(), lists[i].begin(), lists[i].end());
  }
  co_return all;
}

}  // namespace kel_ctrl::network_client
