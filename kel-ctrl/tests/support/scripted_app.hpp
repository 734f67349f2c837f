#pragma once
// A scripted app (tests/support/apps/*.py) on a free loopback port for one test, with what it
// recorded read back over its /test/requests path.
#include <unistd.h>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "proc/child.hpp"

namespace kel_ctrl::test {

class ScriptedApp {
 public:
  // `script`: the file name under tests/support/apps; `port` 0: any free one.
  explicit ScriptedApp(const std::string& script, std::uint16_t port = 0) {
    proc::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {std::string(TOVVM_SOURCE_DIR "/kel-ctrl/tests/support/apps/") + script, std::to_string(port)};
    cmd.inherit_env = true;
    cmd.err = proc::Stdio::Inherit;
    auto child = proc::spawn(io_.get_executor(), cmd);
    if (!child) {
      ADD_FAILURE() << script << ": " << child.error().message();
      return;
    }
    std::string printed;
    const int fd = child->stdout_pipe()->native_handle();
    for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) printed += c;
    if (printed.empty()) ADD_FAILURE() << script << " printed no port";
    else port_ = static_cast<std::uint16_t>(std::stoi(printed));
    child_.emplace(std::move(*child));
  }

  std::uint16_t port() const { return port_; }

  nlohmann::json recorded() const {
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/test/requests";
    auto resp = http::send_blocking(req);
    if (!resp) return nullptr;
    return nlohmann::json::parse(resp->body);
  }

 private:
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  std::optional<proc::Child> child_;  // killed and reaped with the fixture
};

// A header of a recorded request ([[name, value], ...]), names without regard to case.
inline std::optional<std::string> recorded_header(const nlohmann::json& request, std::string_view name) {
  for (const auto& h : request.at("headers")) {
    auto n = h.at(0).get<std::string>();
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return h.at(1).get<std::string>();
  }
  return std::nullopt;
}

}  // namespace kel_ctrl::test
