// Every route that dials into an Apple VM sandbox, on the built-in NAT road and inside a network
// namespace with only loopback (a dial of the guest's own NAT address fails at once there). One
// ssh guest for all of them.
#include <gtest/gtest.h>

#include "api/apple_virt_routes.hpp"

namespace kel_ctrl::test {
namespace {

TEST(InLoopbackNet, EveryRouteReachesTheGuestThroughItsForwards) {
  run_in_loopback_net([] { vm_routes::every_route_reaches_the_guest(false); });
}

}  // namespace
}  // namespace kel_ctrl::test
