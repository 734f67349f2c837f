/*
 * Maps the keys of request bodies to struct members, one spec for each request type. A spec is a
 * function-local static, built on first use and then shared by later reads. The macros at the end
 * hand the specs to the codec, which is how a reader of a given type finds its keys. Apart from
 * the environment name check, the specs only describe shape, so rules that span several fields or
 * depend on a sandbox's state belong to the code that receives the record.
 */
#include "models/requests.hpp"

#include "codec/record.hpp"

namespace kel_ctrl::models {

using codec::field;

namespace {

// No key needs a fallback, because every member is an optional and can hold the absence itself.
// check_env_names is shared with the exec request, so a change to the name rule reaches both
// bodies.
const auto& update_spec() {
  using R = UpdateSandboxRequest;
  static const auto spec = codec::record<R>(
      "UpdateSandboxRequest", field("name", &R::name), field("slug", &R::slug),
      field("ttl_seconds", &R::ttl_seconds), field("start_command", &R::start_command),
      field("working_directory", &R::working_directory), field("open_ports", &R::open_ports),
      field("env_vars", &R::env_vars).check_with(check_env_names), field("setup_hooks", &R::setup_hooks));
  return spec;
}

// The Micro in the struct is a member initializer; the spec itself declares no fallback for
// `size_class`.
const auto& resize_spec() {
  using R = ResizeSandboxRequest;
  static const auto spec = codec::record<R>("ResizeSandboxRequest", field("size_class", &R::size_class));
  return spec;
}

// The key is camelCase while the member is not. The string literal is what clients send, so
// renaming the member leaves the format alone.
const auto& reconcile_hosts_spec() {
  using R = ReconcileSandboxHostsRequest;
  static const auto spec =
      codec::record<R>("ReconcileSandboxHostsRequest", field("sandboxIds", &R::sandbox_ids).or_default());
  return spec;
}

// Kept apart from mount_spec in records.cpp, so a key or alias added to one does not appear in the
// other.
const auto& mount_request_spec() {
  using R = MountRequest;
  static const auto spec =
      codec::record<R>("MountRequest", field("host_path", &R::host_path), field("sandbox_path", &R::sandbox_path),
                       field("read_only", &R::read_only).or_default());
  return spec;
}

const auto& prewarm_spec() {
  using R = PrewarmImageRequest;
  static const auto spec =
      codec::record<R>("PrewarmImageRequest", field("s3_image_key", &R::s3_image_key), field("image", &R::image),
                       field("s3_image_format", &R::s3_image_format), field("backend_type", &R::backend_type));
  return spec;
}

// Only `sandbox_path` is given a fallback; the archive key has none.
const auto& replace_mount_spec() {
  using R = ReplaceMountRequest;
  static const auto spec =
      codec::record<R>("ReplaceMountRequest", field("s3_archive_key", &R::s3_archive_key),
                       field("sandbox_path", &R::sandbox_path).or_default());
  return spec;
}

const auto& create_proxy_spec() {
  using R = CreateProxyRequest;
  static const auto spec =
      codec::record<R>("CreateProxyRequest", field("port", &R::port), field("is_public", &R::is_public).or_default());
  return spec;
}

// Nothing here relates `sandbox_id` to `slug`: the spec has no rule for a body that gives both or
// neither, so the user of the record must handle each case.
const auto& create_link_spec() {
  using R = CreateLinkRequest;
  static const auto spec = codec::record<R>("CreateLinkRequest", field("sandbox_id", &R::sandbox_id),
                                            field("slug", &R::slug),
                                            field("link_config", &R::link_config));
  return spec;
}

// The one spec in this file made with positional_record; the others use record.
const auto& file_upload_spec() {
  using R = FileUploadRequest;
  static const auto spec =
      codec::positional_record<R>("FileUploadRequest", field("mount_path", &R::mount_path), field("file_path", &R::file_path),
                       field("content", &R::content));
  return spec;
}

const auto& backup_spec() {
  using R = BackupSandboxRequest;
  static const auto spec =
      codec::record<R>("BackupSandboxRequest", field("s3_destination_key", &R::s3_destination_key));
  return spec;
}

// A body with just `s3_upload_url` yields an empty exclude list and false for both flags.
const auto& export_rootfs_spec() {
  using R = ExportRootfsTarRequest;
  static const auto spec = codec::record<R>(
      "ExportRootfsTarRequest", field("s3_upload_url", &R::s3_upload_url), field("excludes", &R::excludes).or_default(),
      field("no_quiesce", &R::no_quiesce).or_default(), field("include_mounts", &R::include_mounts).or_default());
  return spec;
}

const auto& snapshot_to_image_spec() {
  using R = SnapshotToImageRequest;
  static const auto spec = codec::record<R>("SnapshotToImageRequest", field("name", &R::name));
  return spec;
}

// The archive stays Base64 text in the record; decoding is left to its user.
const auto& write_local_archive_spec() {
  using R = WriteLocalArchiveRequest;
  static const auto spec = codec::record<R>("WriteLocalArchiveRequest", field("storageKey", &R::storage_key),
                                            field("archiveBytesBase64", &R::archive_bytes_base64));
  return spec;
}

const auto& host_upgrade_spec() {
  using R = HostTovvmUpgradeRequest;
  static const auto spec = codec::record<R>("HostTovvmUpgradeRequest", field("target", &R::target),
                                            field("binaryBase64", &R::binary_base64), field("sha256", &R::sha256));
  return spec;
}

}  // namespace

}  // namespace kel_ctrl::models

// The spec functions sit in an unnamed namespace, so these definitions must stay in this source
// file. A new request type needs its spec, a line here and the matching declaration in the header.
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::UpdateSandboxRequest, kel_ctrl::models::update_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::ResizeSandboxRequest, kel_ctrl::models::resize_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::ReconcileSandboxHostsRequest, kel_ctrl::models::reconcile_hosts_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::MountRequest, kel_ctrl::models::mount_request_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::ReplaceMountRequest, kel_ctrl::models::replace_mount_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::CreateProxyRequest, kel_ctrl::models::create_proxy_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::CreateLinkRequest, kel_ctrl::models::create_link_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::PrewarmImageRequest, kel_ctrl::models::prewarm_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::FileUploadRequest, kel_ctrl::models::file_upload_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::BackupSandboxRequest, kel_ctrl::models::backup_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::ExportRootfsTarRequest, kel_ctrl::models::export_rootfs_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::SnapshotToImageRequest, kel_ctrl::models::snapshot_to_image_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::WriteLocalArchiveRequest, kel_ctrl::models::write_local_archive_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::HostTovvmUpgradeRequest, kel_ctrl::models::host_upgrade_spec())
