#include <cstdio>

#include "logging.hpp"

int main() {
  kel_ctrl::logging::init();
  std::puts("tovvmd: built (library kel_ctrl); the daemon's start-up joins in a later step.");
  return 0;
}
