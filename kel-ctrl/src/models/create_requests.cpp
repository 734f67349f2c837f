/*
 * Ties the two create bodies to the codec and works out a sandbox's type. For each body a spec,
 * built once on first use, pairs key names with struct members and marks those that may fall back
 * to a default; the macros at the end hand these specs to the codec. Type choice is separate: an
 * explicit type wins, otherwise the image name is lower-cased, cut to its last two segments and
 * matched by prefix.
 */
#include "models/create_requests.hpp"

#include "codec/record.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::models {

using codec::field;

std::string default_image() { return "rerovozazuzi/python"; }
std::string default_sandbox_path() { return "/workspace"; }

namespace {

using CS = CreateSandboxRequest;
using CA = CreateFromArchiveRequest;

const auto& create_sandbox_spec() {
  // The order here is the order of values in the array form, so a field moved or inserted shifts
  // what existing arrays mean. It must match the struct's declaration order.
  static const auto spec = codec::positional_record<CS>(
      "CreateSandboxRequest", field("name", &CS::name), field("sandbox_type", &CS::sandbox_type),
      field("image", &CS::image).or_default(), field("cpus", &CS::cpus),
      field("memory", &CS::memory).read_with(deserialize_memory), field("mounts", &CS::mounts).or_default(),
      field("ttl_seconds", &CS::ttl_seconds).or_default(), field("slug", &CS::slug),
      field("start_command", &CS::start_command), field("backend_type", &CS::backend_type),
      field("open_ports", &CS::open_ports).or_default(), field("port_mappings", &CS::port_mappings).or_default(),
      field("disk_size_gb", &CS::disk_size_gb), field("working_directory", &CS::working_directory),
      field("env_vars", &CS::env_vars).check_with(check_env_names), field("setup_hooks", &CS::setup_hooks),
      field("size_class", &CS::size_class), field("s3_image_key", &CS::s3_image_key),
      field("needs_network", &CS::needs_network).or_default(), field("project_snapshot", &CS::project_snapshot));
  return spec;
}

const auto& create_from_archive_spec() {
  static const auto spec = codec::positional_record<CA>(
      "CreateFromArchiveRequest", field("name", &CA::name), field("s3_archive_key", &CA::s3_archive_key),
      field("image", &CA::image), field("s3_image_key", &CA::s3_image_key),
      field("s3_image_format", &CA::s3_image_format), field("backend_type", &CA::backend_type),
      field("start_command", &CA::start_command), field("sandbox_path", &CA::sandbox_path).or_default(),
      field("mounts", &CA::mounts).or_default(), field("ttl_seconds", &CA::ttl_seconds),
      field("open_ports", &CA::open_ports).or_default(), field("port_mappings", &CA::port_mappings).or_default(),
      field("working_directory", &CA::working_directory),
      field("env_vars", &CA::env_vars).check_with(check_env_names), field("setup_hooks", &CA::setup_hooks),
      field("size_class", &CA::size_class), field("cpus", &CA::cpus), field("memory", &CA::memory));
  return spec;
}

// Drops registry and organisation prefixes: at most the last two `/` segments remain.
std::string_view last_two_segments(std::string_view image) {
  // For "host/team/rerovozazuzi/python:3" the second search stops at the slash after "team",
  // leaving "rerovozazuzi/python:3"; with one slash or none the image comes back whole.
  const auto last = image.rfind('/');
  if (last == std::string_view::npos) return image;
  const auto before = image.substr(0, last).rfind('/');
  if (before == std::string_view::npos) return image;
  return image.substr(before + 1);
}

}  // namespace

SandboxType CreateSandboxRequest::get_sandbox_type() const {
  return sandbox_type ? *sandbox_type : infer_type_from_image(image);
}

SandboxType CreateSandboxRequest::infer_type_from_image(std::string_view image) {
  // `tail` is a view into `lower`, which must outlive it.
  const std::string lower = utils::to_lowercase(image);
  const std::string_view tail = last_two_segments(lower);
  // A prefix test, so tags pass: "rerovozazuzi/node:20" is Node. A bare "python" lacks the first
  // segment and ends as Shell.
  if (tail.starts_with("rerovozazuzi/node")) return SandboxType::Node;
  if (tail.starts_with("rerovozazuzi/python")) return SandboxType::Python;
  return SandboxType::Shell;
}

}  // namespace kel_ctrl::models

// The spec functions have internal linkage, so these lines must stay in this file.
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::CreateSandboxRequest, kel_ctrl::models::create_sandbox_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::CreateFromArchiveRequest, kel_ctrl::models::create_from_archive_spec())
