// A user's whole road on an Apple container (the container stand-in on podman) of the local image localhost/bookworm, against the built daemon.
#include <gtest/gtest.h>

#include "journey/road.hpp"

namespace kel_ctrl::test::journey {
namespace {

TEST(Journey, AppleContainer) {
  const auto& row = backend("apple_container");
  const std::string why = prepare_engine(row);
  ASSERT_EQ(why, "");
  walk(row);
}

}  // namespace
}  // namespace kel_ctrl::test::journey
