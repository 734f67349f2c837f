#include "daemon/network_members.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "support/text.hpp"

namespace tovvmd {

namespace asio = boost::asio;
using kel_ctrl::AppError;
using kel_ctrl::Result;

namespace {

asio::awaitable<Result<nlohmann::json>> get_json(std::string url, std::string token) {
  kel_ctrl::http::Request req;
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  req.connect_timeout = kNetworkRequestTimeout;
  req.total_timeout = kNetworkRequestTimeout;
  req.no_proxy = true;
  auto sent = co_await kel_ctrl::http::send(std::move(req));
  if (!sent) co_return std::unexpected(AppError::internal_error("network request failed: " + sent.error().message));
  if (!sent->success())
    co_return std::unexpected(AppError::internal_error(
        fmt::format("network request failed ({}): {}", kel_ctrl::support::status_text(sent->status), sent->body)));
  if (sent->body.empty()) co_return nlohmann::json::object();
  auto doc = nlohmann::json::parse(sent->body, nullptr, false);
  if (doc.is_discarded())
    co_return std::unexpected(AppError::internal_error("failed to parse network response: invalid JSON"));
  co_return doc;
}

asio::awaitable<std::vector<NetworkMember>> members_of(std::string base, std::string token, std::string network) {
  std::vector<NetworkMember> out;
  auto doc = co_await get_json(base + "/networks/" + kel_ctrl::support::percent_encode_component(network) + "/members",
                               std::move(token));
  if (!doc || !doc->is_object()) co_return out;
  auto members = doc->find("members");
  if (members == doc->end() || !members->is_array()) co_return out;
  for (const auto& m : *members) {
    if (!m.is_object()) continue;
    auto kind = m.find("sandbox_kind");
    auto ref = m.find("sandbox_ref");
    if (kind == m.end() || ref == m.end() || !kind->is_string() || !ref->is_string()) continue;
    out.push_back({kind->get<std::string>(), ref->get<std::string>()});
  }
  co_return out;
}

class ManagerExposure : public RemoteExposure {
 public:
  explicit ManagerExposure(kel_ctrl::sandbox::SandboxManager manager) : manager_(std::move(manager)) {}
  asio::awaitable<std::vector<SandboxFlag>> list() override {
    std::vector<SandboxFlag> out;
    for (const auto& info : co_await manager_.list()) out.push_back({info.id, info.remotely_accessible});
    co_return out;
  }
  asio::awaitable<Result<void>> set_remotely_accessible(std::string id, bool value) override {
    auto set = co_await manager_.set_remotely_accessible(std::move(id), value);
    if (!set) co_return std::unexpected(std::move(set).error());
    co_return Result<void>{};
  }

 private:
  kel_ctrl::sandbox::SandboxManager manager_;
};

}  // namespace

asio::awaitable<Result<std::vector<NetworkMember>>> list_my_members(std::string cloud_url, std::string token) {
  const auto base = kel_ctrl::support::trim_trailing_slashes(cloud_url);
  auto listing = co_await get_json(base + "/networks", token);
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
  std::vector<NetworkMember> all;
  if (ids.empty()) co_return all;

  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, members_of(base, token, ids[0]), asio::deferred));
  std::vector<Op> ops;
  for (const auto& id : ids) ops.push_back(asio::co_spawn(ex, members_of(base, token, id), asio::deferred));
  auto [order, failures, lists] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Results come back in the order the operations were given, i.e. the networks' order.
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (failures[i]) continue;
    all.insert(all.end(), lists[i].begin(), lists[i].end());
  }
  co_return all;
}

std::shared_ptr<RemoteExposure> manager_exposure(kel_ctrl::sandbox::SandboxManager manager) {
  return std::make_shared<ManagerExposure>(std::move(manager));
}

}  // namespace tovvmd
