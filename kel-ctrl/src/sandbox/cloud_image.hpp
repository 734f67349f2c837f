#pragma once
// Public images of the cloud named in a create request as "(cloud) <name>".
#include <string>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"

namespace kel_ctrl::sandbox {

class SandboxManager;

// For "(cloud) <name>": the catalogue image of that name, downloaded into the local image cache
// unless it is there already; answers the name. Any other image is answered unchanged.
boost::asio::awaitable<Result<std::string>> pull_cloud_image_if_tagged(std::string image);
// The same, holding the manager's download lock of the image's file across the download.
boost::asio::awaitable<Result<std::string>> pull_cloud_image_if_tagged(SandboxManager& manager, std::string image);

}  // namespace kel_ctrl::sandbox
