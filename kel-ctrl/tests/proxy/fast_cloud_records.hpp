#pragma once
// Cloud-record pauses and time-outs shortened for tests (the defaults are 0.5 to 1.5 s and 30 s).
#include <chrono>

#include "proxy/cloud_records.hpp"

namespace kel_ctrl::test {

inline proxy::CloudRecordTimings fast_cloud_records() {
  using std::chrono::milliseconds;
  proxy::CloudRecordTimings t;
  t.pauses = {milliseconds(10), milliseconds(20), milliseconds(30)};
  t.timeout = milliseconds(500);
  return t;
}

}  // namespace kel_ctrl::test
