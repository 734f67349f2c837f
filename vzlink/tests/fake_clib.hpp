// A recording stand-in of the library's C entries, for the wrapper's tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fake {

struct State {
  std::vector<std::string> calls;       // entry names with their text arguments
  std::map<std::string, int64_t> next;  // entry name -> result to give (default 0)
  std::string last_error;
  int configs_live = 0, vms_live = 0;
  int config_destroys = 0, vm_destroys = 0;
};
State& state();
void reset();

}  // namespace fake
