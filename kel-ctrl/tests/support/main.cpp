#include <stdlib.h>

#include <gtest/gtest.h>

#include "logging.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Left unset, the cloud and auth URLs would default to the public service: a test that forgot
  // its stand-in meets a closed loopback port instead.
  for (const char* name : {"TOVU_CLOUD_URL", "TOVU_AUTH_SERVER_URL"}) {
    if (const char* v = ::getenv(name); !v || !*v) ::setenv(name, "http://127.0.0.1:9", 1);
  }
  kel_ctrl::logging::init();
  kel_ctrl::logging::LogCapture::prepare();
  return RUN_ALL_TESTS();
}
