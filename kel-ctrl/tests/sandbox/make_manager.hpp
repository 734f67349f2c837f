#pragma once
// Builds a manager on a test's io_context (its result type has no empty state for use_future).
#include <optional>

#include <boost/asio/io_context.hpp>

#include "sandbox/manager.hpp"
#include "support/run_awaitable.hpp"

namespace kel_ctrl::test {

inline sandbox::SandboxManager::StartupResult make_manager(boost::asio::io_context& io, bool start_cleanup,
                                                           sandbox::ManagerOptions options = {}) {
  auto made = run_awaitable(
      io, [](bool cleanup, sandbox::ManagerOptions o)
              -> boost::asio::awaitable<std::optional<sandbox::SandboxManager::StartupResult>> {
        co_return co_await sandbox::SandboxManager::new_inner(cleanup, std::move(o));
      }(start_cleanup, std::move(options)));
  return std::move(*made);
}

}  // namespace kel_ctrl::test
