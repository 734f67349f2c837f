#pragma once
// One command over an OpenSSH control master's socket, spoken by the daemon itself: the master
// is handed the daemon's pipes as the session's stdio and reports the exit status. No `ssh`
// client process starts per command.
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proc/child.hpp"

namespace kel_ctrl::driver::apple_virt {

struct MuxRun {
  // The session's output; its status is the command's exit code, or 255 when the master went
  // away without reporting one (as the `ssh` client exits then).
  std::optional<proc::Output> output;
  // Without output: why.
  std::string error;
  // Whether the command may have run; a failure before the request was sent may be retried.
  bool sent = false;
};

boost::asio::awaitable<MuxRun> mux_run(std::filesystem::path socket, std::string command);

}  // namespace kel_ctrl::driver::apple_virt
