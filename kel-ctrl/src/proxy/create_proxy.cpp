#include "proxy/create_proxy.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proxy/proxy_entries.hpp"
#include "proxy/port_forwards.hpp"

namespace kel_ctrl::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool is_wasm(const models::SandboxInfo& info) {
  return info.backend_type == driver::BackendType::Wasix || info.backend_type == driver::BackendType::WasiP2;
}

}  // namespace

asio::awaitable<Result<models::ProxyInfo>> create_proxy_for_sandbox(const http::server::HeaderList&,
                                                                    std::optional<sandbox::SandboxManager> manager_slot,
                                                                    ProxyRequest request) {
  if (!manager_slot) co_return std::unexpected(AppError::internal_error("sandbox manager is not available"));
  auto& manager = *manager_slot;
  auto info = co_await manager.get_sandbox(request.sandbox_id);
  if (!info) co_return std::unexpected(info.error());

  std::optional<std::uint16_t> host_port;
  std::optional<tcp::acceptor> listener;
  tcp::endpoint target;
  if (is_wasm(*info)) {
    spdlog::info("WASM backend sandbox {} — registering direct proxy on port {}", request.sandbox_id, request.port);
  } else {
    // The listener stays bound from here into the forward task: no other process can take
    // the port in between.
    auto bound = bind_forward_listener(co_await asio::this_coro::executor, 0);
    if (!bound) {
      auto error = AppError::internal_error(fmt::format("Failed to bind random port: {}", bound.error()));
      spdlog::error("create_proxy failed: {}", error.message());
      co_return std::unexpected(std::move(error));
    }
    boost::system::error_code ec;
    auto local = bound->local_endpoint(ec);
    if (ec) co_return std::unexpected(AppError::internal_error(fmt::format("local_addr: {}", ec.message())));
    host_port = local.port();
    listener.emplace(std::move(*bound));
    CO_TRY_ASSIGN(to, co_await forward_target(manager, request.sandbox_id, request.port));
    target = to;
  }

  NewProxy entry{.sandbox_id = request.sandbox_id,
                 .port = request.port,
                 .host_port = host_port,
                 .is_public = request.is_public,
                 .account_id = request.account_id,
                 .domain = request.domain};
  auto created = co_await create_proxy(manager, std::move(entry));
  if (!created) {
    spdlog::error("create_proxy failed for sandbox {}: {}", request.sandbox_id, created.error().message());
    co_return std::unexpected(created.error());
  }
  if (listener) {
    // Under the entry's own subdomain: its withdrawal stops exactly this forward.
    co_await start_port_forward(manager, created->subdomain, std::move(*listener), target, request.sandbox_id,
                                request.port);
    spdlog::info("TCP proxy for sandbox {} port {} listening on host port {}", request.sandbox_id, request.port,
                 *host_port);
  }
  co_return std::move(*created);
}

}  // namespace kel_ctrl::proxy
