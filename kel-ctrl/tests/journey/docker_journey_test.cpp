// A user's whole road on a Docker container (podman-docker) of the local image localhost/bookworm, against the built daemon.
#include <gtest/gtest.h>

#include "journey/road.hpp"

namespace kel_ctrl::test::journey {
namespace {

TEST(Journey, Docker) {
  const auto& row = backend("docker");
  const std::string why = prepare_engine(row);
  ASSERT_EQ(why, "");
  walk(row);
}

}  // namespace
}  // namespace kel_ctrl::test::journey
