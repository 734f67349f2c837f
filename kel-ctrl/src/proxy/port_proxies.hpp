#pragma once
// The running port-proxy forwards of the API, shared by every copy of its state. Key:
// "<sandbox id>-<guest port>". In memory only: empty at every start of the process.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/abortable.hpp"
#include "runtime/async_rwlock.hpp"

namespace kel_ctrl::proxy {

using runtime::AbortHandle;
using runtime::spawn_abortable;

// One forward and the host port it listens on.
struct PortForward {
  std::uint16_t host_port = 0;
  AbortHandle task;
};

struct PortProxyTasks {
  runtime::AsyncRwLock lock;
  // Two proxies of one guest port share a key; each keeps its own forward, so that withdrawing
  // one stops exactly the forward on its host port.
  std::map<std::string, std::vector<PortForward>> map;  // guarded by lock
};

using PortProxies = std::shared_ptr<PortProxyTasks>;

std::string port_proxy_key(std::string_view sandbox_id, std::uint16_t port);

// Removes the forward of `key` that listens on `host_port` and answers it. Call under the write lock.
std::optional<AbortHandle> take_port_forward(PortProxyTasks& tasks, const std::string& key, std::uint16_t host_port);

}  // namespace kel_ctrl::proxy
