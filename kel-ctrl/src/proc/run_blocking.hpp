#pragma once
// Running a program to its end from plain blocking code (a VM thread, a create step that the
// Part runs synchronously): a private event loop drives the child.
#include "proc/child.hpp"

namespace kel_ctrl::proc {

Result<Output> run_blocking(const Command& cmd, CollectOptions options = {});

}  // namespace kel_ctrl::proc

namespace kel_ctrl::proc {

// "exit status: 2" or "signal: 9", for messages that name how a program ended.
std::string exit_status_text(const ExitStatus& status);

}  // namespace kel_ctrl::proc
