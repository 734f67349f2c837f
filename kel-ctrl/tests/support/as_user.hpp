#pragma once
// Acting as another local user from a test that runs as root: curl through setpriv.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "proc/child.hpp"
#include "proc/run_coro.hpp"

namespace kel_ctrl::test {

inline bool can_switch_users() { return ::geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv"); }

// setpriv's arguments that run the rest of argv as `uid` (its group too, no others).
inline std::vector<std::string> setpriv_as(std::uint32_t uid) {
  const auto id = std::to_string(uid);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

struct CurlResult {
  unsigned status = 0;  // 0 when curl did not get an answer
  std::string body;
};

// One request with curl run as `uid` (directly when that is the test's own).
inline CurlResult curl_as(std::uint32_t uid, const std::string& method, const std::string& url,
                          const std::string& json_body = "", const std::string& bearer = "") {
  std::vector<std::string> argv{"curl", "-s", "-g", "--noproxy", "*", "-m", "20", "-o", "-", "-w", "\n%{http_code}",
                                "-X", method, url};
  if (!json_body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", json_body});
  if (!bearer.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + bearer});
  if (uid != ::geteuid()) {
    auto prefix = setpriv_as(uid);
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
  }
  proc::Command cmd{.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .inherit_env = true};
  auto out = run_coro([&] { return proc::run(cmd); });
  if (!out) return {};
  auto nl = out->out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {static_cast<unsigned>(std::atoi(out->out.c_str() + nl + 1)), out->out.substr(0, nl)};
}

}  // namespace kel_ctrl::test
