#pragma once
// A microsandbox server on a free loopback port for one test: the stand-in of tools/bin
// (msb-server, each sandbox a podman container) or, for the failures a real server cannot be
// made to show, the fake (fake_msb_server.py). Killed and reaped with the fixture.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "proc/child.hpp"
#include "support/containers.hpp"

namespace kel_ctrl::test {

class MsbServer {
 public:
  // The fake, which fails on names fail-start-*, fail-stop-* and fail-metrics-*.
  static proc::Command fake(const std::string& key) {
    proc::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {TOVVM_SOURCE_DIR "/kel-ctrl/tests/support/fake_msb_server.py", key};
    cmd.inherit_env = true;
    return cmd;
  }
  // The stand-in, on the podman set-up in this process's environment; its containers carry
  // `prefix` in their names.
  static proc::Command real(const std::string& key, const std::string& prefix) {
    proc::Command cmd;
    cmd.program = TOVVM_SOURCE_DIR "/tools/bin/msb-server";
    cmd.args = {"--port", "0", "--prefix", prefix};
    cmd.inherit_env = true;
    cmd.env = {{"MSB_API_KEY", key}};
    return cmd;
  }

  MsbServer(boost::asio::io_context& io, proc::Command cmd, std::string prefix = {}) : prefix_(std::move(prefix)) {
    cmd.err = proc::Stdio::Inherit;
    auto child = proc::spawn(io.get_executor(), cmd);
    if (!child) {
      ADD_FAILURE() << "msb server: " << child.error().message();
      return;
    }
    // The first line ends in the port; reading it blocks only until the server has bound.
    std::string line;
    const int fd = child->stdout_pipe()->native_handle();
    for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
    const auto port = line.substr(line.find_last_of(':') + 1);
    if (port.empty()) ADD_FAILURE() << "msb server printed no port";
    url_ = "http://127.0.0.1:" + port;
    child_.emplace(std::move(*child));
  }
  ~MsbServer() {
    // Containers a failed test left behind go with it.
    if (!prefix_.empty()) {
      shell_output(fmt::format("podman ps -aq --filter label=tovvm.msb.prefix={} | xargs -r podman rm -f -t 0 >/dev/null 2>&1",
                               prefix_));
    }
  }
  MsbServer(const MsbServer&) = delete;
  MsbServer& operator=(const MsbServer&) = delete;

  const std::string& url() const { return url_; }

  // The fake's log of the RPC methods it received, in order.
  std::vector<std::string> calls() const {
    http::Request req;
    req.url = url_ + "/test/calls";
    auto resp = http::send_blocking(req);
    if (!resp) return {"<unreachable>"};
    return nlohmann::json::parse(resp->body).get<std::vector<std::string>>();
  }

 private:
  std::string prefix_;
  std::string url_;
  std::optional<proc::Child> child_;
};

}  // namespace kel_ctrl::test
