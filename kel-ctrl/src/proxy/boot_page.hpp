#pragma once
// Holding answers while a sandbox starts or restarts: a 503 JSON for programs, an HTML page for
// browsers that polls the boot status and reloads when the sandbox is ready, and the status JSON
// itself. Plain functions; none can fail.
#include <string>
#include <string_view>

#include "http/server_request.hpp"
#include "http_response.hpp"
#include "sandbox/trackers.hpp"

namespace kel_ctrl::boot_page {

using sandbox::ProvisionState;
using sandbox::RestartPhase;
using sandbox::RestartState;

HttpResponse boot_status_503(std::string_view sandbox_id);
HttpResponse boot_status_json(const RestartPhase& phase);
std::string render_boot_page(std::string_view sandbox_id);
HttpResponse boot_page_response(std::string_view sandbox_id);
// The page when the first Accept header is visible ASCII and names text/html, else the 503.
HttpResponse boot_or_503(const http::server::HeaderList& headers, std::string_view sandbox_id);

}  // namespace kel_ctrl::boot_page
