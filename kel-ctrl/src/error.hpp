#pragma once
// AppError: the one error type of the library. A variant and its payload, nothing more.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "http_response.hpp"

namespace kel_ctrl::error {

class AppError {
 public:
  // Declaration order matters: the command queue's error-code table is indexed by it.
  enum class Kind : std::uint8_t {
    SandboxNotFound,
    SandboxCreationFailed,
    CommandExecutionFailed,
    InvalidRequest,
    InternalError,
    UnsupportedSandboxType,
    MountError,
    InvalidMountPath,
    MountNotFound,
    FileUploadError,
    FileNotFound,
    FileTooLarge,
    PathTraversalError,
    S3Error,
    S3ConfigError,
    PersistenceError,
    SandboxNotFoundInFilesystem,
    InvalidSlug,
    LinkNotFound,
    InvalidLinkConfig,
    ProxyError,
    JwtAuthError,
    ContainerNotInstalled,
    ContainerServiceNotRunning,
    ImageBuildError,
    Other,
  };
  static constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::Other) + 1;

  // Any text variant; FileTooLarge is made by file_too_large only.
  AppError(Kind kind, std::string text);

  static AppError sandbox_not_found(std::string t) { return {Kind::SandboxNotFound, std::move(t)}; }
  static AppError sandbox_creation_failed(std::string t) { return {Kind::SandboxCreationFailed, std::move(t)}; }
  static AppError command_execution_failed(std::string t) { return {Kind::CommandExecutionFailed, std::move(t)}; }
  static AppError invalid_request(std::string t) { return {Kind::InvalidRequest, std::move(t)}; }
  static AppError internal_error(std::string t) { return {Kind::InternalError, std::move(t)}; }
  static AppError unsupported_sandbox_type(std::string t) { return {Kind::UnsupportedSandboxType, std::move(t)}; }
  static AppError mount_error(std::string t) { return {Kind::MountError, std::move(t)}; }
  static AppError invalid_mount_path(std::string t) { return {Kind::InvalidMountPath, std::move(t)}; }
  static AppError mount_not_found(std::string t) { return {Kind::MountNotFound, std::move(t)}; }
  static AppError file_upload_error(std::string t) { return {Kind::FileUploadError, std::move(t)}; }
  static AppError file_not_found(std::string t) { return {Kind::FileNotFound, std::move(t)}; }
  static AppError file_too_large(std::uint64_t bytes);
  static AppError path_traversal_error(std::string t) { return {Kind::PathTraversalError, std::move(t)}; }
  static AppError s3_error(std::string t) { return {Kind::S3Error, std::move(t)}; }
  static AppError s3_config_error(std::string t) { return {Kind::S3ConfigError, std::move(t)}; }
  static AppError persistence_error(std::string t) { return {Kind::PersistenceError, std::move(t)}; }
  static AppError sandbox_not_found_in_filesystem(std::string t) { return {Kind::SandboxNotFoundInFilesystem, std::move(t)}; }
  static AppError invalid_slug(std::string t) { return {Kind::InvalidSlug, std::move(t)}; }
  static AppError link_not_found(std::string t) { return {Kind::LinkNotFound, std::move(t)}; }
  static AppError invalid_link_config(std::string t) { return {Kind::InvalidLinkConfig, std::move(t)}; }
  static AppError proxy_error(std::string t) { return {Kind::ProxyError, std::move(t)}; }
  static AppError jwt_auth_error(std::string t) { return {Kind::JwtAuthError, std::move(t)}; }
  static AppError container_not_installed(std::string t) { return {Kind::ContainerNotInstalled, std::move(t)}; }
  static AppError container_service_not_running(std::string t) { return {Kind::ContainerServiceNotRunning, std::move(t)}; }
  static AppError image_build_error(std::string t) { return {Kind::ImageBuildError, std::move(t)}; }
  static AppError other(std::string t) { return {Kind::Other, std::move(t)}; }

  Kind kind() const { return kind_; }
  std::size_t index() const { return static_cast<std::size_t>(kind_); }
  // The payload text (empty for FileTooLarge) and byte count (0 for the text variants).
  const std::string& text() const { return text_; }
  std::uint64_t bytes() const { return bytes_; }

  // The display text: every log line, HTTP body and queued reply shows this.
  std::string message() const;
  // Variant name and payload, for diagnosis: SandboxNotFound("sb-1").
  std::string debug() const;
  // The HTTP status this error answers with.
  unsigned status() const;
  // Logs the error once at error level and builds the JSON answer {"error": message}.
  HttpResponse into_response() const;

  bool operator==(const AppError&) const = default;

 private:
  Kind kind_;
  std::string text_;
  std::uint64_t bytes_ = 0;
};

// "SandboxNotFound", "FileTooLarge", ... in declaration order.
std::string_view kind_name(AppError::Kind kind);

}  // namespace kel_ctrl::error

namespace kel_ctrl {
using error::AppError;
}

template <>
struct fmt::formatter<kel_ctrl::error::AppError> : fmt::formatter<std::string_view> {
  auto format(const kel_ctrl::error::AppError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
