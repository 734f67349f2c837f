#pragma once
// Runs a program to its end and captures both of its output streams. A private stand-in for
// the shared child-process module, used by the start-up preflight only.
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace tovvmd {

struct CapturedOutput {
  std::string out;
  std::string err;
  int wait_status = 0;  // as waitpid reports it
};

// argv[0] is looked up on PATH; standard input is empty. The error is the reason the program
// could not be started (ENOENT when it is not on PATH).
std::expected<CapturedOutput, std::error_code> run_and_capture(const std::vector<std::string>& argv);

}  // namespace tovvmd
