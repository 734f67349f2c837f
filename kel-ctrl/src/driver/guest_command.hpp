#pragma once
// Shell command lines for guests, and streaming a host program's stdout into a writer.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proc/child.hpp"
#include "proc/writer.hpp"
#include "result.hpp"

namespace kel_ctrl::driver {

// One word that a POSIX shell reads back as exactly `text`.
std::string shell_quote(std::string_view text);

// `command` unchanged for the user "root", else run as root through sudo.
std::string wrap_for_user(std::string_view command, std::string_view user);

// "env NAME='value' ... sh -lc 'command'". A name outside [A-Za-z_][A-Za-z0-9_]* is refused
// with InvalidRequest, since names are written into the line unquoted.
Result<std::string> build_execute_env_command(std::string_view command,
                                              const std::vector<std::pair<std::string, std::string>>& env);

struct RootfsExportOpts {
  std::vector<std::string> excludes{};
  bool no_quiesce = false;
  bool include_mounts = false;
  bool gzip = false;

  // The guest pipeline that writes a tar of the root file system to stdout.
  std::string build_guest_command() const;
};

// Runs `cmd` with stdin on the null device and copies its stdout into `writer` in constant
// memory; stderr is collected for the error text. `label` names the program in messages.
// The writer is not closed.
boost::asio::awaitable<Result<void>> stream_command_stdout(proc::Command cmd, std::string label,
                                                           proc::AsyncWriter& writer);

}  // namespace kel_ctrl::driver
