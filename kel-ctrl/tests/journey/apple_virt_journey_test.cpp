// A user's whole road on an Apple VM of the ssh guest image (QEMU), one guest for the whole road, against the built daemon.
#include <gtest/gtest.h>

#include "journey/road.hpp"

namespace kel_ctrl::test::journey {
namespace {

TEST(Journey, AppleVirt) {
  const auto& row = backend("apple_virt");
  const std::string why = prepare_engine(row);
  ASSERT_EQ(why, "");
  walk(row);
}

}  // namespace
}  // namespace kel_ctrl::test::journey
