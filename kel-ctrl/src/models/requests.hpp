#pragma once
// Bodies of the routes that act on an existing sandbox. Read only; keys have no aliases.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/link_config.hpp"
#include "codec/reader.hpp"
#include "models/create_requests.hpp"
#include "models/enums.hpp"
#include "models/records.hpp"

namespace kel_ctrl::models {

// Every key optional; an empty list or map given is a value, unlike an absent key.
struct UpdateSandboxRequest {
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<std::uint64_t> ttl_seconds;
  std::optional<std::string> start_command;
  std::optional<std::string> working_directory;
  std::optional<std::vector<std::uint16_t>> open_ports;
  std::optional<EnvMap> env_vars;  // names must be shell identifiers
  std::optional<std::vector<std::string>> setup_hooks;
  friend bool operator==(const UpdateSandboxRequest&, const UpdateSandboxRequest&) = default;
};

// The body of POST /sandboxes/reconcile-hosts; an absent `sandboxIds` is an empty list.
struct ReconcileSandboxHostsRequest {
  std::vector<std::string> sandbox_ids;
  friend bool operator==(const ReconcileSandboxHostsRequest&, const ReconcileSandboxHostsRequest&) = default;
};

struct ResizeSandboxRequest {
  SizeClass size_class = SizeClass::Micro;
  friend bool operator==(const ResizeSandboxRequest&, const ResizeSandboxRequest&) = default;
};

// Like MountConfig, but without the camelCase keys.
struct MountRequest {
  std::string host_path;
  std::string sandbox_path;
  bool read_only = false;
  friend bool operator==(const MountRequest&, const MountRequest&) = default;
};

struct ReplaceMountRequest {
  std::string s3_archive_key;
  std::string sandbox_path = default_sandbox_path();
  friend bool operator==(const ReplaceMountRequest&, const ReplaceMountRequest&) = default;
};

struct CreateProxyRequest {
  std::uint16_t port = 0;
  bool is_public = true;
  friend bool operator==(const CreateProxyRequest&, const CreateProxyRequest&) = default;
};

struct CreateLinkRequest {
  std::optional<std::string> sandbox_id;
  std::optional<std::string> slug;
  LinkConfig link_config;
  friend bool operator==(const CreateLinkRequest&, const CreateLinkRequest&) = default;
};

struct FileUploadRequest {
  std::string mount_path;
  std::string file_path;
  std::optional<std::string> content;  // Base64; the route refuses a body without it
  friend bool operator==(const FileUploadRequest&, const FileUploadRequest&) = default;
};

struct BackupSandboxRequest {
  std::string s3_destination_key;
  friend bool operator==(const BackupSandboxRequest&, const BackupSandboxRequest&) = default;
};

struct ExportRootfsTarRequest {
  std::string s3_upload_url;
  std::vector<std::string> excludes;
  bool no_quiesce = false;
  bool include_mounts = false;
  friend bool operator==(const ExportRootfsTarRequest&, const ExportRootfsTarRequest&) = default;
};

}  // namespace kel_ctrl::models

namespace kel_ctrl::models {

// Body of POST /images/prewarm; null reads as absent.
struct PrewarmImageRequest {
  std::string s3_image_key;
  std::string image;
  std::optional<std::string> s3_image_format;
  std::optional<driver::BackendType> backend_type;
  friend bool operator==(const PrewarmImageRequest&, const PrewarmImageRequest&) = default;
};

// Body of POST /sandboxes/:id/snapshot-image.
struct SnapshotToImageRequest {
  std::string name;
  friend bool operator==(const SnapshotToImageRequest&, const SnapshotToImageRequest&) = default;
};

// Body of POST /archives/local; camelCase keys only.
struct WriteLocalArchiveRequest {
  std::string storage_key;
  std::string archive_bytes_base64;
  friend bool operator==(const WriteLocalArchiveRequest&, const WriteLocalArchiveRequest&) = default;
};

// Body of POST /host/tovvm/upgrade; camelCase keys only. Read for its shape alone.
struct HostTovvmUpgradeRequest {
  std::string target;
  std::string binary_base64;
  std::string sha256;
  friend bool operator==(const HostTovvmUpgradeRequest&, const HostTovvmUpgradeRequest&) = default;
};

}  // namespace kel_ctrl::models

KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::SnapshotToImageRequest, "SnapshotToImageRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::WriteLocalArchiveRequest, "WriteLocalArchiveRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::HostTovvmUpgradeRequest, "HostTovvmUpgradeRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::PrewarmImageRequest, "PrewarmImageRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::UpdateSandboxRequest, "UpdateSandboxRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::ResizeSandboxRequest, "ResizeSandboxRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::ReconcileSandboxHostsRequest, "ReconcileSandboxHostsRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::MountRequest, "MountRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::ReplaceMountRequest, "ReplaceMountRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::CreateProxyRequest, "CreateProxyRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::CreateLinkRequest, "CreateLinkRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::FileUploadRequest, "FileUploadRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::BackupSandboxRequest, "BackupSandboxRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::ExportRootfsTarRequest, "ExportRootfsTarRequest")
