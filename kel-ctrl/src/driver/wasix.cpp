/*
 * Builds wasmer or host-runner command lines and runs them as the sandbox process, as captured
 * commands and as a terminal shell. They all start from base_command, and append_program_args then
 * adds the guest's arguments in the syntax chosen by wasmer_cli_, which the constructor derives
 * once from the runtime name. The backend settles image and runtime before it makes a handle.
 * start keeps its process in child_, while captured commands go through commands_ so that stop can
 * end them.
 */
#include "driver/wasix.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "driver/dockerfile_spec.hpp"
#include "driver/guest_command.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver {
namespace {

constexpr std::string_view kDefaultImage = "wasmer/bash";
constexpr std::string_view kVorbelWasixMissing =
    "image=vorbel requires a real third-party/vorbel artifact (set TOVVM_VORBEL_WASIX_IMAGE or include "
    "third-party/vorbel/dist/vorbel-wasix.wasm)";

// The size check comes first so that name[i] stays in range. Only the image is lower-cased, so the
// names compared must be lower case already: ` Pelwanoth/Bash ` matches.
bool is_legacy_bash(std::string_view image) {
  auto t = utils::trim_unicode_space(image);
  auto equals = [&](std::string_view name) {
    if (t.size() != name.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) return false;
    }
    return true;
  };
  return equals("wasmer/pelwanoth/bash") || equals("pelwanoth/bash");
}

}  // namespace

// The base class is built first, so the test must read the member runtime_; the parameter runtime
// has been moved from by then.
WasixHandle::WasixHandle(std::string id, std::string image, std::string runtime,
                         std::vector<models::MountConfig> mounts, std::optional<std::string> start_command)
    : WasmHandle(std::move(id), std::move(image), std::move(runtime), std::move(mounts), std::move(start_command)),
      wasmer_cli_(runtime_.find("wasix-host-runner") == std::string::npos) {}

proc::Command WasixHandle::base_command() const {
  std::vector<std::string> args;
  if (wasmer_cli_) {
    args = {"run", image_, "--net"};
    for (const auto& m : mounts_) {
      args.emplace_back("--volume");
      args.push_back(fmt::format("{}:{}", m.host_path, m.sandbox_path));
    }
  } else {
    args = {"--wasm", image_};
  }
  return wasm::runtime_command(runtime_, std::move(args));
}

// For `-lc` and `ls`, wasmer gets `-- -lc ls` and a host runner gets `--arg -lc --arg ls`. Call it
// once per command, since a second call would add another `--`.
void WasixHandle::append_program_args(proc::Command& cmd, std::vector<std::string> args) const {
  if (wasmer_cli_) {
    cmd.args.emplace_back("--");
    for (auto& a : args) cmd.args.push_back(std::move(a));
    return;
  }
  for (auto& a : args) {
    cmd.args.emplace_back("--arg");
    cmd.args.push_back(std::move(a));
  }
}

proc::Command WasixHandle::shell_command(std::string script) const {
  auto cmd = base_command();
  append_program_args(cmd, {"-lc", std::move(script)});
  return cmd;
}

Task<void> WasixHandle::start() {
  if (child_.running()) co_return ok();
  // Without a start command a host runner gets no program arguments at all, while wasmer's guest
  // is told to sleep, which keeps the process alive.
  const std::string start_command = start_command_.value_or(wasmer_cli_ ? "sleep infinity" : "");
  auto cmd = base_command();
  if (!start_command.empty()) {
    // These images take the words as their own arguments; for others the command is a script
    // handed to the shell as one argument.
    if (wasm::contains_lower(image_, {"static-web-server", "spin-fileserver", "vorbel"})) {
      auto words = wasm::split_words(start_command);
      // A command of white space alone gives no words, and then no bare `--` is added.
      if (!words.empty()) append_program_args(cmd, std::move(words));
    } else {
      append_program_args(cmd, {"-lc", start_command});
    }
  }
  co_return co_await launch(cmd, "WASIX sandbox");
}

Task<models::ExecuteCommandResponse> WasixHandle::run_shell_command(std::string command) {
  auto cmd = shell_command(std::move(command));
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  auto out = co_await commands_.run(std::move(cmd));
  if (!out) {
    co_return std::unexpected(
        AppError::command_execution_failed(fmt::format("WASIX execution failed: {}", out.error().text())));
  }
  co_return wasm::response_from_output(*out);
}

Task<void> WasixHandle::run_interactive_shell(std::optional<std::string> working_dir) {
  // exec replaces the shell that `-lc` started with the interactive one, and && keeps it from
  // starting in the wrong directory when cd fails.
  std::string script = working_dir ? fmt::format("cd {} && exec bash -il", shell_quote(*working_dir)) : "exec bash -il";
  return run_terminal_shell(shell_command(std::move(script)), "WASIX", std::nullopt);
}

std::string WasixBackend::runtime_binary() const {
  if (auto v = wasm::setting_or_env(config, "runtime", "TOVVM_WASIX_RUNTIME")) return *v;
  return "wasmer";
}

Task<void> WasixBackend::ensure_runtime_available() const {
  return wasm::ensure_runtime_available(runtime_binary(), "WASIX");
}

Task<std::unique_ptr<VmHandle>> WasixBackend::create_sandbox(const CreateParams& params) const {
  CO_TRY(co_await ensure_runtime_available());
  CO_TRY_ASSIGN(image, co_await dockerfile_spec::resolve_image_for_backend(params.image, params.id, BackendType::Wasix));
  if (wasm::is_vorbel(image)) {
    auto found = wasm::trimmed_env("TOVVM_VORBEL_WASIX_IMAGE");
    if (!found) {
      if (auto path = wasm::find_upward({"third-party/vorbel/dist/vorbel-wasix.wasm"}))
        found = utils::utf8_lossy(path->string());
    }
    if (!found) co_return std::unexpected(AppError::sandbox_creation_failed(std::string(kVorbelWasixMissing)));
    image = std::move(*found);
  } else if (wasm::wants_default_image(image)) {
    image = wasm::setting_or_env(config, "image", "TOVVM_WASIX_IMAGE").value_or(std::string(kDefaultImage));
  }
  // Checked after the branches above, so a legacy name from the settings or the environment is
  // replaced too.
  if (is_legacy_bash(image)) image = kDefaultImage;
  co_return std::make_unique<WasixHandle>(params.id, std::move(image), runtime_binary(), params.mounts,
                                          params.start_command);
}

}  // namespace kel_ctrl::driver
