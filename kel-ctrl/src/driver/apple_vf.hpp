#pragma once
// What the sandbox manager needs of Apple's container tool beyond VmBackend and VmHandle: the
// start of a sandbox's existing container, and a stop of a container by its id.
#include <chrono>
#include <string>

#include "driver/driver.hpp"

namespace kel_ctrl::driver {

// The handle of a sandbox whose instance is a container of Apple's `container` tool.
class AppleVfHandle : public VmHandle {
 public:
  // `container start` of the sandbox's container, which already exists (start and restart use
  // this instead of VmHandle::start).
  virtual Task<void> start_existing_container() = 0;
  // The image the container runs.
  virtual const std::string& image() const = 0;
  // Appends the mount to the container's volumes; a running container is stopped and run
  // again with the whole list, the first failure returned.
  virtual Task<void> add_mount(models::MountConfig mount) = 0;
};

namespace apple_vf {

// `container stop <id>` from the search path. A non-zero exit is only logged; a failure to run
// it, or no end within `timeout` (the child is then killed and reaped), is InternalError.
Task<void> stop_container_by_id(std::string container_id,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace apple_vf
}  // namespace kel_ctrl::driver
