#pragma once
// The running port-proxy forwards, shared by every copy of the manager's state. Key: the proxy
// entry's subdomain, so that withdrawing an entry stops exactly the forward made for it, whatever
// host port the entry records since. In memory only: empty at every start of the process.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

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
  std::map<std::string, PortForward> map;  // guarded by lock
};

using PortProxies = std::shared_ptr<PortProxyTasks>;

// Removes the forward of `subdomain` and answers it. Call under the write lock.
std::optional<AbortHandle> take_port_forward(PortProxyTasks& tasks, const std::string& subdomain);

}  // namespace kel_ctrl::proxy
