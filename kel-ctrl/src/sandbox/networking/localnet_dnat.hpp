#pragma once
// Localnet DNAT: each open port of a guest reaches the same port on the guest's loopback, so an
// app that listens only on 127.0.0.1 answers from outside the guest.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "driver/driver.hpp"

namespace kel_ctrl::sandbox::networking {

// route_localnet on, then one check-or-append DNAT rule per port (in list order).
std::string localnet_dnat_command(std::span<const std::uint16_t> ports);
// "[3000, 8080]".
std::string format_port_list(std::span<const std::uint16_t> ports);

// Runs the command in the guest and logs the outcome; a guest that does not answer within
// `limit` is abandoned with a warning.
boost::asio::awaitable<void> ensure_localnet_dnat(driver::VmHandle& handle, std::string sandbox_id,
                                                  std::vector<std::uint16_t> ports, std::chrono::milliseconds limit);

}  // namespace kel_ctrl::sandbox::networking
