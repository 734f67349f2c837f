// A user's whole road on a host-process sandbox confined by the sandbox-exec stand-in, against the built daemon.
#include <gtest/gtest.h>

#include "journey/road.hpp"

namespace kel_ctrl::test::journey {
namespace {

TEST(Journey, SandboxExec) {
  const auto& row = backend("sandbox_exec");
  const std::string why = prepare_engine(row);
  ASSERT_EQ(why, "");
  walk(row);
}

}  // namespace
}  // namespace kel_ctrl::test::journey
