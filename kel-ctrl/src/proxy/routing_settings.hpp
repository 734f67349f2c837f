#pragma once
// The waits of routing into sandboxes (tests shorten them) and the short-lived trust in a
// passed readiness probe, both shared through the API state.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "proxy/readiness.hpp"

namespace kel_ctrl::proxy {

struct ForwardWaits {
  std::chrono::milliseconds before_second{100};
  std::chrono::milliseconds before_third{200};
};

struct RoutingTimings {
  ProbeTimings probe;
  std::chrono::milliseconds pause_after_probe{50};
  std::chrono::milliseconds ready_hold{30'000};
  std::chrono::milliseconds failed_hold{60'000};
  // How long a passed probe of a port spares the next requests their own probe.
  std::chrono::milliseconds probe_trust{2'000};
  ForwardWaits forward;
  std::chrono::milliseconds websocket_connect{5'000};
};

// Probe addresses that answered recently. Plain mutex: held for map operations only.
class ProbeTrust {
 public:
  bool trusted(const std::string& key, std::chrono::milliseconds window) {
    std::lock_guard lock(mu_);
    auto it = passed_.find(key);
    return it != passed_.end() && std::chrono::steady_clock::now() - it->second < window;
  }
  void grant(const std::string& key) {
    std::lock_guard lock(mu_);
    if (passed_.size() > 4096) passed_.clear();  // stale keys of gone sandboxes
    passed_[key] = std::chrono::steady_clock::now();
  }
  void drop(const std::string& key) {
    std::lock_guard lock(mu_);
    passed_.erase(key);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> passed_;
};

}  // namespace kel_ctrl::proxy
