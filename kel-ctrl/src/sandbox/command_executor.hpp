#pragma once
// The sandbox manager as the command queue sees it: the dispatcher's direct mode and the worker
// run their operations through this.
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "command_queue/executor.hpp"
#include "result.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

// `pool` runs the operations' blocking file-system work.
std::shared_ptr<command_queue::CommandExecutor> make_command_executor(
    SandboxManager manager, std::shared_ptr<boost::asio::thread_pool> pool);

}  // namespace kel_ctrl::sandbox
