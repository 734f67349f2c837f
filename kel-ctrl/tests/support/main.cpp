#include <gtest/gtest.h>

#include "logging.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kel_ctrl::logging::init();
  kel_ctrl::logging::LogCapture::prepare();
  return RUN_ALL_TESTS();
}
