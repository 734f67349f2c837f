/*
 * Turns the cloud's service and member lists into the input of the guests' /etc/hosts writer: name
 * and ref pairs on one side, the set of local member refs on the other. The parsers work on JSON
 * alone and skip elements that do not fit. Both lists are fetched before the writer is called, so
 * a failed fetch changes no guest.
 */
#include "cli/network_hosts_sync.hpp"

#include <optional>

#include "network_client/network_client.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::cli {

namespace asio = boost::asio;
using nlohmann::json;

std::vector<SdnServiceHostEntry> network_service_host_entries(const json& answer) {
  std::vector<SdnServiceHostEntry> out;
  if (!answer.is_array()) return out;
  for (const auto& e : answer)
    if (auto pair = network_client::string_pair(e, "name", "sandbox_ref")) out.push_back({pair->first, pair->second});
  return out;
}

// Being a set, the result holds a sandbox once even if it is listed several times. Members of any
// kind other than "local" are left out.
std::set<std::string> network_member_refs_from_value(const json& answer) {
  std::set<std::string> out;
  if (!answer.is_array()) return out;
  for (const auto& e : answer) {
    auto pair = network_client::string_pair(e, "sandbox_kind", "sandbox_ref");
    if (pair && pair->first == "local") out.insert(pair->second);
  }
  return out;
}

asio::awaitable<Result<std::set<std::string>>> network_member_refs(std::string cloud_url, std::string token) {
  // An empty optional: the GET carries no body.
  std::optional<json> none;
  auto answer = co_await network_client::authed_json(
      std::move(token), "GET", utils::trim_trailing_slashes(cloud_url) + "/networks/me/members", std::move(none));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return network_member_refs_from_value(*answer);
}

asio::awaitable<Result<void>> sync_network_services_to_hosts(sandbox::SandboxManager& manager, std::string cloud_url,
                                                             std::string token) {
  auto listed = co_await network_client::list_services(cloud_url, token);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  auto entries = network_service_host_entries(*listed);
  auto refs = co_await network_member_refs(cloud_url, token);
  if (!refs) co_return std::unexpected(std::move(refs).error());
  co_await sandbox::networking::sync_sdn_service_etc_hosts_for_members(manager, std::move(*refs), std::move(entries));
  co_return Result<void>{};
}

}  // namespace kel_ctrl::cli
