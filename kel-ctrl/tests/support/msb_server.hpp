#pragma once
// The fake microsandbox server (fake_msb_server.py) on a free loopback port for one test.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "proc/child.hpp"

namespace kel_ctrl::test {

class FakeMsbServer {
 public:
  FakeMsbServer(boost::asio::io_context& io, const std::string& key) {
    proc::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {TOVVM_SOURCE_DIR "/kel-ctrl/tests/support/fake_msb_server.py", key};
    cmd.inherit_env = true;
    cmd.err = proc::Stdio::Inherit;
    auto child = proc::spawn(io.get_executor(), cmd);
    if (!child) {
      ADD_FAILURE() << "fake server: " << child.error().message();
      return;
    }
    // The first line is the port; reading it blocks only until the server has bound.
    std::string port;
    const int fd = child->stdout_pipe()->native_handle();
    for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) port += c;
    if (port.empty()) ADD_FAILURE() << "fake server printed no port";
    url_ = "http://127.0.0.1:" + port;
    child_.emplace(std::move(*child));
  }

  const std::string& url() const { return url_; }

  // The RPC methods the server received, in order.
  std::vector<std::string> calls() const {
    http::Request req;
    req.url = url_ + "/test/calls";
    auto resp = http::send_blocking(req);
    if (!resp) return {"<unreachable>"};
    return nlohmann::json::parse(resp->body).get<std::vector<std::string>>();
  }

 private:
  std::string url_;
  std::optional<proc::Child> child_;  // killed and reaped with the fixture
};

}  // namespace kel_ctrl::test
