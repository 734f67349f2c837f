/*
 * Answers each create request with a creation error that names the back end and the sandbox id,
 * and starts nothing.
 */
#include "driver/pending_backends.hpp"

#include <fmt/format.h>

namespace kel_ctrl::driver {

Task<std::unique_ptr<VmHandle>> PendingBackend::create_sandbox(const CreateParams& params) const {
  co_return std::unexpected(AppError::sandbox_creation_failed(
      fmt::format("the {} backend is not available on this host yet (sandbox {})", display_text(backend_type()), params.id)));
}

}  // namespace kel_ctrl::driver
