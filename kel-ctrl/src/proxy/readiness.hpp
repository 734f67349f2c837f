#pragma once
// Whether a service really answers on a TCP address. A bare connect is not enough: a port
// forward in front of a guest accepts before anything listens behind it and then closes, so a
// connection counts as ready only when it stays open for a short wait or delivers data.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kel_ctrl::proxy {

struct ProbeTimings {
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds readable_wait{200};
  std::chrono::milliseconds retry_delay{1000};
};

// `address` is "host:port". True when one of `attempts` attempts found the service ready;
// false after the last (at once for 0). One connection at a time, each closed before the next.
boost::asio::awaitable<bool> probe_tcp_readiness(std::string address, std::uint32_t attempts,
                                                 ProbeTimings timings = {});

// The short name of an I/O error's kind, as the probe logs it: "ConnectionRefused", ...
std::string_view io_error_kind(const boost::system::error_code& ec);

}  // namespace kel_ctrl::proxy
