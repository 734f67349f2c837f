#pragma once
// The two create bodies: from an image (`POST /sandboxes`, the deploy route, the command queue)
// and from an image plus a tar.gz archive (`POST /sandboxes/from-archive`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/reader.hpp"
#include "driver/backend_type.hpp"
#include "models/enums.hpp"
#include "models/records.hpp"

namespace kel_ctrl::models {

std::string default_image();         // "rerovozazuzi/python"
std::string default_sandbox_path();  // "/workspace"

// Read from an object or from an array of the values in declaration order; written (for the
// command queue) with all 20 keys, none as null.
struct CreateSandboxRequest {
  std::string name;
  std::optional<SandboxType> sandbox_type;
  std::string image = default_image();
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint64_t> memory;  // bytes; read from bytes or a size text such as "4g"
  std::vector<MountConfig> mounts;
  std::uint64_t ttl_seconds = 3600;
  std::optional<std::string> slug;
  std::optional<std::string> start_command;
  std::optional<driver::BackendType> backend_type;
  std::vector<std::uint16_t> open_ports;
  std::vector<PortMapping> port_mappings;
  std::optional<std::uint64_t> disk_size_gb;
  std::optional<std::string> working_directory;
  std::optional<EnvMap> env_vars;  // names must be shell identifiers
  std::optional<std::vector<std::string>> setup_hooks;
  std::optional<SizeClass> size_class;
  std::optional<std::string> s3_image_key;
  bool needs_network = false;
  std::optional<std::string> project_snapshot;

  // The given type, else the one the image implies. Changes nothing.
  SandboxType get_sandbox_type() const;
  // "rerovozazuzi/node..." is node, "rerovozazuzi/python..." python, anything else shell; only
  // the last two path segments count, compared lower-cased.
  static SandboxType infer_type_from_image(std::string_view image);

  friend bool operator==(const CreateSandboxRequest&, const CreateSandboxRequest&) = default;
};

// Like CreateSandboxRequest, but `image` is required, `memory` is bytes only, `ttl_seconds` has
// no default here, and 18 keys in their own order.
struct CreateFromArchiveRequest {
  std::string name;
  std::optional<std::string> s3_archive_key;
  std::string image;
  std::optional<std::string> s3_image_key;
  std::optional<std::string> s3_image_format;
  std::optional<driver::BackendType> backend_type;
  std::optional<std::string> start_command;
  std::string sandbox_path = default_sandbox_path();
  std::vector<MountConfig> mounts;
  std::optional<std::uint64_t> ttl_seconds;
  std::vector<std::uint16_t> open_ports;
  std::vector<PortMapping> port_mappings;
  std::optional<std::string> working_directory;
  std::optional<EnvMap> env_vars;  // names must be shell identifiers
  std::optional<std::vector<std::string>> setup_hooks;
  std::optional<SizeClass> size_class;
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint64_t> memory;

  friend bool operator==(const CreateFromArchiveRequest&, const CreateFromArchiveRequest&) = default;
};

}  // namespace kel_ctrl::models

KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::CreateSandboxRequest, "CreateSandboxRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::CreateFromArchiveRequest, "CreateFromArchiveRequest")
