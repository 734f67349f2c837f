/*
 * Turns an image name into a folder on disk, either a macOS image or a Linux one. resolve_image
 * asks for a macOS image first and goes on to the Linux path only when that lookup finds none
 * without an error. The Linux path tries the cached folders in order, deletes complete but invalid
 * ones, and downloads through ensure_image when nothing usable is left. Names are checked before
 * they become part of a path, because these folders may be deleted recursively. Two small host
 * helpers follow, one for the macOS major version and one for "~" in paths.
 */
#include "driver/apple_virt/image_store.hpp"

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "codec/record.hpp"
#include "driver/apple_virt/image_download.hpp"
#include "persistence/persistence_manager.hpp"
#include "proc/run_blocking.hpp"
#include "utils/text.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::image_builder_macos {
namespace {

// Built once, on first use, and shared afterwards. Each entry ties a key in meta.json to a member,
// so renaming a key changes which existing files can be read.
const auto& meta_spec() {
  using codec::field;
  static const auto spec = codec::record<MacOsImageMeta>(
      "MacOsImageMeta", field("kind", &MacOsImageMeta::kind), field("schema_version", &MacOsImageMeta::schema_version),
      field("image_name", &MacOsImageMeta::image_name), field("os_version", &MacOsImageMeta::os_version),
      field("build", &MacOsImageMeta::build), field("hardware_model_b64", &MacOsImageMeta::hardware_model_b64),
      field("min_cpus", &MacOsImageMeta::min_cpus), field("min_memory_bytes", &MacOsImageMeta::min_memory_bytes),
      field("disk_size_bytes", &MacOsImageMeta::disk_size_bytes), field("created_at", &MacOsImageMeta::created_at));
  return spec;
}

}  // namespace
}  // namespace kel_ctrl::image_builder_macos

KEL_CODEC_DEFINE_RECORD(kel_ctrl::image_builder_macos::MacOsImageMeta, kel_ctrl::image_builder_macos::meta_spec())

namespace kel_ctrl::driver::apple_virt {
namespace {

namespace fs = std::filesystem;

// The order is the search order, and the first entry is also the name used for a download. A
// request for "default" that finds nothing cached therefore installs "alpine-3.21".
constexpr std::string_view kDefaultNames[] = {"alpine-3.21", "alpine", "alpine:3.21", "default"};

AppError store_failed(std::string text) { return AppError::sandbox_creation_failed(std::move(text)); }

std::string trim(std::string_view s) { return std::string(utils::trim_unicode_space(s)); }

// Follows links, unlike the rootfs check in validate_apple_virt_image_dir. Lookup errors count as
// "no such file".
bool is_regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// Listed names match after trimming and in any ASCII case, so " Alpine " is a default name while
// "alpine-3.20" is not. The prefix test is case-sensitive.
bool is_default_apple_virt_image_name(std::string_view name) {
  const std::string t = trim(name);
  // The request's default image (a container image name), as the container back ends take it.
  if (t.starts_with("rerovozazuzi/")) return true;
  for (auto d : kDefaultNames)
    if (utils::iequals_ascii(t, d)) return true;
  return false;
}

// Never returns an empty list, which resolve_image_dir relies on when it takes the first name. A
// blank name gives the default list.
std::vector<std::string> apple_virt_image_lookup_names(std::string_view name) {
  if (is_default_apple_virt_image_name(name) || trim(name).empty()) return {std::begin(kDefaultNames), std::end(kDefaultNames)};
  return {trim(name)};
}

Result<void> check_apple_virt_image_name(std::string_view name) {
  if (!persistence::is_valid_sandbox_id(name)) {
    return std::unexpected(store_failed(fmt::format("Invalid Apple Virtualization image name '{}'", name)));
  }
  return ok();
}

// Has three outcomes. An empty optional means "not a macOS image, try Linux", an error means the
// folder cannot be judged or is a broken macOS image, and a value means the metadata parsed and
// both disk.img and aux.bin exist.
Result<std::optional<MacOsImage>> try_resolve_macos_image(const fs::path& cache, std::string_view name) {
  // A blank or default name is the default Linux image, never a folder of its own.
  if (trim(name).empty() || is_default_apple_virt_image_name(name)) return std::optional<MacOsImage>{};
  if (auto checked = check_apple_virt_image_name(name); !checked) return std::unexpected(std::move(checked).error());
  const fs::path dir = cache / name;
  const fs::path meta = dir / "meta.json";
  if (!is_regular_file_at(meta)) return std::optional<MacOsImage>{};
  std::ifstream in(meta, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  // A file that could not be opened is caught here. An empty file gets past and fails in the JSON
  // parser below.
  if (!in.good() && !in.eof()) {
    return std::unexpected(store_failed(fmt::format("read {}: {}", meta.string(), std::strerror(errno))));
  }
  const std::string text = buf.str();
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(store_failed(fmt::format("parse {}: {}", meta.string(), e.what())));
  }
  // A loose look at "kind" comes before the strict decoding, so a meta.json belonging to another
  // kind of image is passed over instead of being refused for missing macOS fields.
  if (!value.is_object() || !value.contains("kind") || value["kind"] != "macos") return std::optional<MacOsImage>{};
  auto parsed = codec::read_json<MacOsImageMeta>(text);
  if (!parsed) {
    return std::unexpected(
        store_failed(fmt::format("parse macOS image meta {}: {}", meta.string(), parsed.error().message_with_position())));
  }
  MacOsImage image{dir, dir / "disk.img", dir / "aux.bin", std::move(*parsed)};
  if (!is_regular_file_at(image.disk)) return std::unexpected(store_failed(fmt::format("macOS image {} is missing disk.img", dir.string())));
  if (!is_regular_file_at(image.aux)) return std::unexpected(store_failed(fmt::format("macOS image {} is missing aux.bin", dir.string())));
  return std::optional<MacOsImage>(std::move(image));
}

boost::asio::awaitable<Result<fs::path>> resolve_image_dir(fs::path cache, std::string name) {
  const auto names = apple_virt_image_lookup_names(name);
  // Every name is checked before any of them touches the cache: an invalid cached image is
  // deleted recursively below.
  for (const auto& n : names) CO_TRY(check_apple_virt_image_name(n));
  for (const auto& n : names) {
    const fs::path dir = cache / n;
    std::error_code ec;
    // An incomplete folder is passed over, not deleted. Only one that has both files and then
    // fails validation is removed below.
    if (!fs::is_directory(dir, ec) || !is_regular_file_at(dir / "vmlinuz") || !is_regular_file_at(dir / "rootfs.img")) continue;
    if (validate_apple_virt_image_dir(dir)) co_return dir;
    spdlog::warn("Apple Virtualization image '{}' at {} is invalid; re-downloading", n, dir.string());
    // The search goes on after a removal: if "alpine-3.21" was invalid but "alpine" is valid, the
    // latter is returned without a download.
    fs::remove_all(dir, ec);
    if (ec) {
      co_return std::unexpected(
          store_failed(fmt::format("Failed to remove invalid Apple Virtualization image {}: {}", dir.string(), ec.message())));
    }
  }
  const std::string first = names.front();
  const fs::path target = cache / first;
  spdlog::info("Apple Virtualization image '{}' not found locally, downloading...", first);
  if (auto got = co_await ensure_image(first, target); !got) {
    co_return std::unexpected(store_failed(fmt::format(
        "{} (no Apple Virtualization image '{}' in {}: scripts/install-guest-images.sh builds the guest images and "
        "installs them there)",
        got.error().message(), first, cache.string())));
  }
  // ensure_image validated the unpacked folder; this checks the installed one, which may have been
  // made by copying.
  CO_TRY(validate_apple_virt_image_dir(target));
  co_return target;
}

boost::asio::awaitable<Result<ResolvedImage>> resolve_image(std::string name) {
  CO_TRY_ASSIGN(cache, images_base_dir());
  // Must come before the Linux lookup. A macOS folder without vmlinuz would look like a missing
  // Linux image there, and the download would replace it.
  CO_TRY_ASSIGN(macos, try_resolve_macos_image(cache, name));
  if (macos) co_return ResolvedImage(std::move(*macos));
  CO_TRY_ASSIGN(dir, co_await resolve_image_dir(cache, name));
  co_return ResolvedImage(std::move(dir));
}

// For "14.5" the part before the first dot gives 14, and text without a dot is used whole. A
// failed command, an empty part or a character other than a digit gives no value. Blocks until
// sw_vers has ended.
std::optional<std::uint32_t> macos_major_version() {
  proc::Command cmd{.program = "sw_vers", .args = {"-productVersion"}, .inherit_env = true, .err = proc::Stdio::Inherit};
  auto ran = proc::run_blocking(cmd);
  if (!ran || !ran->status.success()) return std::nullopt;
  const std::string text = trim(utils::utf8_lossy(ran->out));
  std::string_view piece = std::string_view(text).substr(0, text.find('.'));
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so `value` is at most 0xFFFFFFFF before the next multiplication
    // and the 64-bit arithmetic cannot overflow.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// With HOME set to /home/u, "~/images" becomes "/home/u/images". The form "~other/images" is
// returned unchanged, as is every path when HOME is unset or not valid UTF-8.
std::string expand_tilde(std::string_view path) {
  const char* home = ::getenv("HOME");
  if (!home || !utils::is_valid_utf8(home)) return std::string(path);
  if (path == "~") return home;
  if (path.starts_with("~/")) return fmt::format("{}/{}", home, path.substr(2));
  return std::string(path);
}

}  // namespace kel_ctrl::driver::apple_virt
