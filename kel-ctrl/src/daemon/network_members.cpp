/*
 * Adapts the sandbox manager to the RemoteExposure interface, so that its user can list the
 * sandboxes' remote-access flags and change them without knowing the manager. The adapter holds
 * its own manager object and forwards both calls to it.
 */
#include "daemon/network_members.hpp"

#include <optional>
#include <utility>


namespace tovvmd {

namespace asio = boost::asio;

namespace {

class ManagerExposure : public RemoteExposure {
 public:
  explicit ManagerExposure(kel_ctrl::sandbox::SandboxManager manager) : manager_(std::move(manager)) {}
  asio::awaitable<std::vector<SandboxFlag>> list() override {
    std::vector<SandboxFlag> out;
    for (const auto& info : co_await manager_.list()) out.push_back({info.id, info.remotely_accessible});
    co_return out;
  }
  asio::awaitable<kel_ctrl::Result<void>> set_remotely_accessible(std::string id, bool value) override {
    auto set = co_await manager_.set_remotely_accessible(std::move(id), value);
    // Only failure is passed on; whatever value the manager returns on success is dropped.
    if (!set) co_return std::unexpected(std::move(set).error());
    co_return kel_ctrl::Result<void>{};
  }

 private:
  kel_ctrl::sandbox::SandboxManager manager_;
};

}  // namespace

std::shared_ptr<RemoteExposure> manager_exposure(kel_ctrl::sandbox::SandboxManager manager) {
  return std::make_shared<ManagerExposure>(std::move(manager));
}

}  // namespace tovvmd
