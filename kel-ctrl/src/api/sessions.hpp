#pragma once
// The session registries the API state shares between handlers: shell- and display-session
// relays by sandbox id, and the WebSocket shell-stream sessions. Both start empty; the session
// handlers fill them.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/manager.hpp"

namespace kel_ctrl::api {

// A running shell-session or display-session relay. Removing it from its map ends the relay.
struct ShellSession {
  std::string connection_url;
  std::shared_ptr<void> relay;  // the relay server; owned here so that dropping the session stops it
};

using ShellSessionMap = sandbox::LockedMap<std::map<std::string, ShellSession>>;

// WebSocket shell-stream sessions by sandbox. Each entry is the signal that ends its session's task.
class PtySessionRegistry {
 public:
  // Removes every session of the sandbox and signals each to end; signals run outside the lock.
  void drop_all_for_sandbox(std::string_view sandbox_id) {
    std::vector<std::function<void()>> ending;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(sandbox_id);
      if (it == sessions_.end()) return;
      ending = std::move(it->second);
      sessions_.erase(it);
    }
    for (auto& end : ending)
      if (end) end();
  }

  std::size_t session_count() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [id, list] : sessions_) n += list.size();
    return n;
  }

 private:
  mutable std::mutex mu_;  // plain: held for map operations only
  std::map<std::string, std::vector<std::function<void()>>, std::less<>> sessions_;
};

}  // namespace kel_ctrl::api
