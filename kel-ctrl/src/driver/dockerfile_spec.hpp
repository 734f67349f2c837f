#pragma once
// Image specs that name a Dockerfile, and the WebAssembly module hints such a Dockerfile holds.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "driver/backend_type.hpp"
#include "result.hpp"

namespace kel_ctrl::driver::dockerfile_spec {

// One hint key in its two spellings; the dash form is looked for first.
struct HintKeys {
  std::string_view dash;
  std::string_view dot;
};

// None when the image text names no Dockerfile ("Dockerfile" in any case, "dockerfile:<path>", or a
// path ending in "/Dockerfile"); else the absolute path of the existing regular file it names.
// Relative paths are taken from the working directory.
Result<std::optional<std::filesystem::path>> resolve_dockerfile_path(std::string_view spec);

// The module (path or registry reference) that the Dockerfile's LABEL or comment hint names
// for the WASIX (`wasix` true) or WASI preview 2 back end.
Result<std::string> resolve_wasm_hint_from_dockerfile(const std::filesystem::path& dockerfile, bool wasix);

// The value a Dockerfile's text gives for the key pair: LABELs before comments, dash before dot.
std::optional<std::string> extract_hint_value(std::string_view text, HintKeys keys);

// What the back end of kind `backend` is to run for the image text: the text unchanged when it
// names no Dockerfile, else the module hinted for the WebAssembly kinds, or the tag built with
// `docker build` for the container kinds.
boost::asio::awaitable<Result<std::string>> resolve_image_for_backend(std::string spec, std::string sandbox_name,
                                                                      BackendType backend);

// `docker --version` answers.
boost::asio::awaitable<Result<void>> ensure_docker_available();

// "tovvm-<kind>-<name>:latest": the kind's display name with '-' for '_', the name with '-' for
// every character that is not an ASCII letter or digit.
std::string build_tag(BackendType backend, std::string_view sandbox_name);

// `docker build -f <dockerfile> -t <tag> <its folder>`; the tag.
boost::asio::awaitable<Result<std::string>> build_oci_image_from_dockerfile(std::filesystem::path dockerfile,
                                                                            BackendType backend,
                                                                            std::string sandbox_name);

}  // namespace kel_ctrl::driver::dockerfile_spec
