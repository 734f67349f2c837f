#pragma once
// Tunnel connections to an IPv4 loopback target leave from this loopback address (bound
// before connect), so that an API on the same machine, in this process or another, can tell
// them from local clients and never counts them as loopback.
#include <string_view>

namespace tov_proxy {
inline constexpr std::string_view kTunnelSourceAddress = "127.86.0.1";
}
