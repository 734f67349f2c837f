/*
 * Turns an image name into a WebAssembly module path and builds the command lines for the sandbox
 * process and for its commands. The backend probes the runtime first, then settles the image and
 * stores the result in a handle. The handle's start launches one process and keeps it in the
 * inherited child_, while run_shell_command spawns a separate instance and talks to it over pipes.
 * The two share mounts and runtime name but no process, so a command does not need start to have
 * run.
 */
#include "driver/wasip2.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/dockerfile_spec.hpp"
#include "driver/guest_command.hpp"
#include "utils/data_dir.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShellImage = "wasi-p2-shell.wasm";
constexpr std::string_view kVorbelWasip2Missing =
    "image=vorbel requires a real third-party/vorbel artifact (set TOVVM_VORBEL_WASIP2_IMAGE or include "
    "third-party/vorbel/dist/vorbel-wasip2.wasm)";

std::string path_text(const fs::path& p) { return utils::utf8_lossy(p.string()); }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Counts the non-empty parts, so a trailing slash adds nothing: `shell.wasm` and `shell.wasm/`
// both give 1, `./shell.wasm` gives 2.
std::size_t component_count(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& part : p) {
    if (!part.empty()) ++n;
  }
  return n;
}

// The asset lookup, with or without its log lines.
std::string lookup_image(std::string_view image, bool log) {
  fs::path p(image);
  // Two or more parts mark the image as a path the caller chose, returned even when no such file
  // exists. This also makes a second lookup harmless: a path found below is absolute or has at
  // least two parts, so it comes back unchanged.
  if (p.is_absolute() || component_count(p) >= 2) return std::string(image);
  if (auto data = utils::get_tovu_data_dir()) {
    auto candidate = *data / "assets" / p;
    if (log) spdlog::debug("Checking asset path: {}", path_text(candidate));
    if (path_exists(candidate)) {
      if (log) spdlog::debug("Resolved image {} to {}", image, path_text(candidate));
      return path_text(candidate);
    }
  }
  std::error_code ec;
  // On Linux this link names the running executable, so the search does not depend on the working
  // directory; a failed read skips the step.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto candidate = exe.parent_path() / p;
    if (log) spdlog::debug("Checking binary-relative path: {}", path_text(candidate));
    if (path_exists(candidate)) {
      if (log) spdlog::debug("Resolved image {} to {}", image, path_text(candidate));
      return path_text(candidate);
    }
  }
  if (log) spdlog::debug("Could not resolve {}, falling back to raw string", image);
  return std::string(image);
}

bool is_static_server(std::string_view image) {
  return wasm::contains_lower(image, {"static-web-server", "spin-fileserver"});
}

}  // namespace

bool WasiP2Handle::expects_shell_stdin(std::string_view image) {
  return wasm::contains_lower(image, {"wasi-p2-shell"});
}

proc::Command WasiP2Handle::base_command_for_image(std::string_view image) const {
  std::vector<std::string> args{"run", "-Sinherit-network", "-Sallow-ip-name-lookup", "-Stcp", "-Sudp"};
  for (const auto& m : mounts_) {
    args.emplace_back("--dir");
    args.push_back(fmt::format("{}::{}", m.host_path, m.sandbox_path));
  }
  auto resolved = lookup_image(image, false);
  spdlog::debug("base_command: runtime={}, image={}, resolved={}", runtime_, image, resolved);
  // The module path goes last because the runtime hands whatever follows it to the guest as
  // arguments. start relies on this when it appends the words of the start command.
  args.push_back(std::move(resolved));
  return wasm::runtime_command(runtime_, std::move(args));
}

// Commands need a guest that reads stdin, so a sandbox running some other module still has its
// commands run by the default shell module.
std::string WasiP2Handle::shell_image() const {
  return expects_shell_stdin(image_) ? image_ : std::string(kShellImage);
}

Task<void> WasiP2Handle::start() {
  // A second start while the process lives succeeds without touching it; launching again would
  // replace the held child.
  if (child_.running()) co_return ok();
  // The default applies when no start command was given. One given as an empty string stays empty,
  // and the module then runs without arguments or input.
  const std::string start_command = start_command_.value_or("sleep infinity");
  proc::Command cmd;
  const bool static_server = is_static_server(image_);
  bool feed_shell = false;
  if (static_server) {
    spdlog::info("WASI P2 sandbox {}: using wasmer for static server image {}", id_, image_);
    // This branch runs wasmer whatever runtime_ holds, in wasmer's own syntax: a mount is written
    // `host:guest` here and `host::guest` in base_command_for_image.
    std::vector<std::string> args{"run", image_, "--net"};
    for (const auto& m : mounts_) {
      args.emplace_back("--volume");
      args.push_back(fmt::format("{}:{}", m.host_path, m.sandbox_path));
    }
    if (!start_command.empty()) {
      args.emplace_back("--");
      for (auto& w : wasm::split_words(start_command)) args.push_back(std::move(w));
    }
    cmd = wasm::runtime_command("wasmer", std::move(args));
  } else {
    cmd = base_command_for_image(image_);
    if (!start_command.empty()) {
      if (expects_shell_stdin(image_)) {
        // launch hands over input through a pipe, so stdin must be changed before the spawn.
        cmd.in = proc::Stdio::Pipe;
        feed_shell = true;
      } else {
        for (auto& w : wasm::split_words(start_command)) cmd.args.push_back(std::move(w));
      }
    }
  }
  // Built outside the co_await: g++ 12 mishandles temporaries of a conditional there.
  std::optional<std::string> input;
  if (feed_shell) input = start_command + "\n";
  const std::string_view what = static_server ? "static server for WASI P2 sandbox" : "WASI P2 sandbox";
  co_return co_await launch(cmd, what, std::move(input));
}

Task<models::ExecuteCommandResponse> WasiP2Handle::run_shell_command(std::string command) {
  auto cmd = base_command_for_image(shell_image());
  cmd.in = proc::Stdio::Pipe;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, cmd);
  if (!child) {
    co_return std::unexpected(
        AppError::command_execution_failed(fmt::format("WASI P2 execution failed: {}", child.error().text())));
  }
  // The input is written while the output is read, so a chatty command cannot fill a pipe and
  // stall both sides.
  proc::CollectOptions opts;
  // The exit line ends the shell, and with it the wait for its output: `ls` is sent as `ls`,
  // newline, `exit`, newline.
  opts.input = command + "\nexit\n";
  auto out = co_await commands_.collect(*child, std::move(opts));
  if (!out) {
    co_return std::unexpected(
        AppError::command_execution_failed(fmt::format("Failed to wait for shell: {}", out.error().text())));
  }
  // Reported as a failure even when output was collected, since the shell may not have received
  // the whole command.
  if (out->input_error) {
    co_return std::unexpected(AppError::command_execution_failed(
        fmt::format("Failed to write to shell stdin: {}", out->input_error.message())));
  }
  co_return wasm::response_from_output(*out);
}

Task<void> WasiP2Handle::run_interactive_shell(std::optional<std::string> working_dir) {
  std::optional<std::string> cd;
  if (working_dir) cd = fmt::format("cd {}\n", shell_quote(*working_dir));
  return run_terminal_shell(base_command_for_image(shell_image()), "WASI P2", std::move(cd));
}

std::string WasiP2Backend::runtime_binary() const {
  // The setting or variable wins, then an existing install under HOME, and last the bare program
  // name.
  if (auto v = wasm::setting_or_env(config, "runtime", "TOVVM_WASIP2_RUNTIME")) return *v;
  if (const char* home = std::getenv("HOME")) {
    auto p = fs::path(home) / ".wasmtime" / "bin" / "wasmtime";
    if (path_exists(p)) return path_text(p);
  }
  return "wasmtime";
}

Task<void> WasiP2Backend::ensure_runtime_available() const {
  return wasm::ensure_runtime_available(runtime_binary(), "WASI P2");
}

std::string WasiP2Backend::resolve_image_path(std::string_view image) { return lookup_image(image, true); }

Task<std::unique_ptr<VmHandle>> WasiP2Backend::create_sandbox(const CreateParams& params) const {
  CO_TRY(co_await ensure_runtime_available());
  CO_TRY_ASSIGN(hinted, co_await dockerfile_spec::resolve_image_for_backend(params.image, params.id, BackendType::WasiP2));
  std::string image;
  if (wasm::is_vorbel(hinted)) {
    auto found = wasm::trimmed_env("TOVVM_VORBEL_WASIP2_IMAGE");
    if (!found) found = wasm::trimmed_env("TOVVM_VORBEL_IMAGE");
    if (!found) {
      // Both names are tried in a directory before its parent, so a nearer vorbel.wasm wins over a
      // farther vorbel-wasip2.wasm.
      auto path = wasm::find_upward({"third-party/vorbel/dist/vorbel-wasip2.wasm", "third-party/vorbel/dist/vorbel.wasm"});
      if (path) found = path_text(*path);
    }
    if (!found) co_return std::unexpected(AppError::sandbox_creation_failed(std::string(kVorbelWasip2Missing)));
    image = std::move(*found);
  } else if (wasm::wants_default_image(hinted)) {
    auto configured = wasm::setting_or_env(config, "image", "TOVVM_WASIP2_IMAGE");
    image = resolve_image_path(configured ? *configured : std::string(kShellImage));
  } else {
    image = resolve_image_path(hinted);
  }
  co_return std::make_unique<WasiP2Handle>(params.id, std::move(image), runtime_binary(), params.mounts,
                                           params.start_command);
}

}  // namespace kel_ctrl::driver
