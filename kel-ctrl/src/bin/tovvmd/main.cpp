#include <cstdio>
#include <variant>

#include "daemon/args.hpp"
#include "logging.hpp"

int main(int argc, char** argv) {
  kel_ctrl::logging::init();
  auto parsed = tovvmd::parse_args(argc, argv);
  if (auto* exit = std::get_if<tovvmd::ParseExit>(&parsed)) {
    std::fputs(exit->output.c_str(), exit->code == 0 ? stdout : stderr);
    return exit->code;
  }
  return 0;
}
