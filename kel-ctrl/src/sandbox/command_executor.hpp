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

// The transfers that the queue's operations ask of object storage. The manager's object store
// serves them when it implements this beside ObjectStorage; one that does not counts as absent.
class ObjectDownloads {
 public:
  virtual ~ObjectDownloads() = default;
  // The object streamed to a temporary file beside `path`, then renamed over it.
  virtual boost::asio::awaitable<Result<void>> download_to_file(std::string key, std::filesystem::path path) = 0;
  // The object read whole and unpacked as a tar.gz into `dest`, every entry inside it.
  virtual boost::asio::awaitable<Result<void>> download_and_extract_archive(std::string key,
                                                                            std::filesystem::path dest) = 0;
};

// `pool` runs the operations' blocking file-system work.
std::shared_ptr<command_queue::CommandExecutor> make_command_executor(
    SandboxManager manager, std::shared_ptr<boost::asio::thread_pool> pool);

}  // namespace kel_ctrl::sandbox
