/*
 * Turns an AppError into its display text, its diagnostic text and its HTTP answer. One constant
 * table, indexed by the enum's value, supplies name, prefix and status. Two kinds step outside it:
 * FileTooLarge builds its text from a byte count, and SandboxCreationFailed picks its status by
 * looking into its payload. into_response combines message and status, so the log line and the
 * JSON body carry the same text.
 */
#include "error.hpp"

#include <array>
#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "utils/debug_quote.hpp"

namespace kel_ctrl::error {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;  // message = prefix + payload; empty for the bare-text variants
  unsigned status;
};

// Rows must stand in the order of AppError::Kind, because info indexes by the enum's value:
// MountNotFound is 8 and so takes the ninth row. A surplus row does not compile, but a missing one
// does, leaving the last entry with an empty name and status 0.
constexpr std::array<KindInfo, AppError::kKindCount> kKinds{{
    {"SandboxNotFound", "Sandbox not found: ", 404},
    {"SandboxCreationFailed", "Failed to create sandbox: ", 400},
    {"CommandExecutionFailed", "Failed to execute command: ", 500},
    {"InvalidRequest", "Invalid request: ", 400},
    {"InternalError", "Internal error: ", 500},
    {"UnsupportedSandboxType", "Unsupported sandbox type: ", 400},
    {"MountError", "Mount error: ", 400},
    {"InvalidMountPath", "Invalid mount path: ", 400},
    {"MountNotFound", "Mount not found: ", 404},
    {"FileUploadError", "File upload error: ", 400},
    {"FileNotFound", "File not found: ", 404},
    {"FileTooLarge", "File too large: ", 413},
    {"PathTraversalError", "Path traversal detected: ", 400},
    {"S3Error", "S3 error: ", 500},
    {"S3ConfigError", "S3 configuration error: ", 500},
    {"PersistenceError", "Persistence error: ", 500},
    {"SandboxNotFoundInFilesystem", "Sandbox not found in filesystem: ", 404},
    {"InvalidSlug", "Invalid slug: ", 400},
    {"LinkNotFound", "Link not found: ", 404},
    {"InvalidLinkConfig", "Invalid link configuration: ", 400},
    {"ProxyError", "Proxy error: ", 502},
    {"JwtAuthError", "JWT authentication error: ", 401},
    {"ContainerNotInstalled", "", 400},
    {"ContainerServiceNotRunning", "", 503},
    {"ImageBuildError", "Image build error: ", 500},
    {"Other", "", 500},
}};

// There is no range check: k must be a declared enumerator, since a larger number would index past
// the table.
const KindInfo& info(AppError::Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

// Phrases of a missing virtualization entitlement or a refused VM configuration.
bool names_unavailable_virtualization(std::string_view text) {
  // Only A to Z are folded, so the phrases below must be written in lower case or they would never
  // match.
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  for (std::string_view phrase : {"com.apple.security.virtualization",
                                  "invalid virtual machine configuration",
                                  "vm creation failed: config invalid"}) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

AppError::AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

// The text stays empty and the size goes into bytes_, which message and debug read for this kind
// instead of text_.
AppError AppError::file_too_large(std::uint64_t bytes) {
  AppError e(Kind::FileTooLarge, {});
  e.bytes_ = bytes;
  return e;
}

std::string_view kind_name(AppError::Kind kind) { return info(kind).name; }

std::string AppError::message() const {
  if (kind_ == Kind::FileTooLarge) return fmt::format("File too large: {} bytes", bytes_);
  std::string out(info(kind_).prefix);
  out += text_;
  return out;
}

std::string AppError::debug() const {
  if (kind_ == Kind::FileTooLarge) return fmt::format("FileTooLarge({})", bytes_);
  return fmt::format("{}({})", info(kind_).name, utils::debug_quoted(text_));
}

unsigned AppError::status() const {
  // This kind is settled here and does not reach the table's status: a payload holding one of the
  // phrases, in any letter case, answers 503, any other 400.
  if (kind_ == Kind::SandboxCreationFailed) return names_unavailable_virtualization(text_) ? 503 : 400;
  return info(kind_).status;
}

HttpResponse AppError::into_response() const {
  const std::string msg = message();
  spdlog::error("HTTP error response: {}", msg);
  // The inner pair starts with a string, so the library reads the nested braces as an object with
  // one key, not as an array.
  nlohmann::ordered_json body = {{"error", msg}};
  HttpResponse resp;
  resp.status = status();
  resp.headers.emplace_back("content-type", "application/json");
  // Replace rather than throw on invalid UTF-8: building the answer cannot fail.
  resp.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return resp;
}

}  // namespace kel_ctrl::error
