// Every route that dials into an Apple VM sandbox on the virtual-network road, inside
// tools/guest-net (a bridge with its own DHCP service, in namespaces of the test's own): each
// reaches the guest at its leased address. One ssh guest for all of them.
#include <gtest/gtest.h>

#include "api/apple_virt_routes.hpp"

namespace kel_ctrl::test {
namespace {

TEST(InGuestNet, EveryRouteReachesTheGuestAtItsLease) {
  run_in_guest_net([] { vm_routes::every_route_reaches_the_guest(true); });
}

}  // namespace
}  // namespace kel_ctrl::test
