#pragma once
// A test whose prerequisite (a program, root, a guest double) is missing skips on a developer's
// machine, but fails in CI (CI=true): there everything is installed, and CTest counts a skip as a
// pass, so a set-up that broke would turn the suite green.
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace kel_ctrl::test {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

inline ::testing::TestPartResult::Type missing_prerequisite_result() {
  return in_ci() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* missing_prerequisite_prefix() {
  return in_ci() ? "missing prerequisite (a failure under CI=true): " : "";
}

}  // namespace kel_ctrl::test

// Use as GTEST_SKIP: `SKIP_MISSING() << "qemu-system-x86_64 is missing";` (returns, like it).
#define SKIP_MISSING()                                                                                   \
  return ::testing::internal::AssertHelper(::kel_ctrl::test::missing_prerequisite_result(), __FILE__,    \
                                           __LINE__, ::kel_ctrl::test::missing_prerequisite_prefix()) = \
             ::testing::Message()
