// The test programs' main: logging set up once, and a run whose filter selects no test fails, so
// a CTest case whose tests were renamed or removed cannot pass by running nothing.
#include <cstdio>

#include <gtest/gtest.h>

#include "logging.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kel_ctrl::logging::init();
  kel_ctrl::logging::LogCapture::prepare();
  const int status = RUN_ALL_TESTS();
  const auto& unit = *testing::UnitTest::GetInstance();
  if (status == 0 && !GTEST_FLAG_GET(list_tests) && GTEST_FLAG_GET(filter) != "*" && unit.test_to_run_count() == 0) {
    std::fprintf(stderr, "no test matches the filter %s\n", GTEST_FLAG_GET(filter).c_str());
    return 1;
  }
  return status;
}
