#pragma once
// A test that runs this program again inside a wrapper (a network namespace of its own) and
// passes on what that inner run did. A filter that matched nothing, or tests that only skipped
// in there, would otherwise look like a pass.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kel_ctrl::test {

struct InnerRun {
  int status = -1;
  int ran = 0;      // tests that ran to their end (not skipped)
  int failed = 0;
  int skipped = 0;
  std::string output;
};

// The running test's full name, as a --gtest_filter pattern.
inline std::string this_test_filter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// `command` gets the arguments for the inner gtest run and gives the shell command that runs
// /proc/<pid>/exe with them.
inline InnerRun run_inner(const std::string& filter, const std::function<std::string(const std::string&)>& command) {
  char dir_template[] = "/tmp/inner-run-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  const auto report = dir / "report.json", log = dir / "log";
  const std::string args = "--gtest_filter='" + filter + "' --gtest_output=json:'" + report.string() + "'";
  InnerRun run;
  const int st = std::system((command(args) + " > '" + log.string() + "' 2>&1").c_str());
  run.status = st == -1 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  {
    std::ifstream in(log);
    run.output.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ifstream in(report);
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_object()) {
    for (const auto& suite : doc.value("testsuites", nlohmann::json::array())) {
      for (const auto& tc : suite.value("testsuite", nlohmann::json::array())) {
        if (tc.value("status", "") != "RUN") continue;
        if (tc.contains("failures")) {
          ++run.failed;
        } else if (tc.value("result", "") == "SKIPPED") {
          ++run.skipped;
        } else {
          ++run.ran;
        }
      }
    }
  }
  std::filesystem::remove_all(dir);
  return run;
}

// The inner run ended well and ran at least one test to its end.
inline void expect_inner_run_passed(const InnerRun& run) {
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.failed, 0) << run.output;
  EXPECT_GT(run.ran, 0) << "the inner run ran no test (" << run.skipped << " skipped)\n" << run.output;
}

}  // namespace kel_ctrl::test
