#pragma once
// Small pieces shared by the daemon's NATS clients. Plain blocking client calls.
#include <optional>
#include <string>

#include <nats/nats.h>

namespace kel_ctrl::utils {

// The client's last error on this thread without its "(file.c:123): " origin, or the status text.
std::string nats_error_text(natsStatus status);

// Creates the work-queue stream (file storage, old messages discarded, limits at the server's
// defaults) or replaces the configuration of the one that exists; the error text when neither works.
std::optional<std::string> ensure_work_queue_stream(jsCtx* js, const std::string& name, const std::string& description,
                                                    const std::string& subjects);

}  // namespace kel_ctrl::utils
