#pragma once
// The running port-proxy forwards of the API, shared by every copy of its state. Key:
// "<sandbox id>-<guest port>". In memory only: empty at every start of the process.
#include <map>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/abortable.hpp"
#include "runtime/async_rwlock.hpp"

namespace kel_ctrl::proxy {

using runtime::AbortHandle;
using runtime::spawn_abortable;

struct PortProxyTasks {
  runtime::AsyncRwLock lock;
  std::map<std::string, AbortHandle> map;  // guarded by lock
};

using PortProxies = std::shared_ptr<PortProxyTasks>;

std::string port_proxy_key(std::string_view sandbox_id, std::uint16_t port);

}  // namespace kel_ctrl::proxy
