/*
 * Adapts the sandbox client to the driver's handle and back end interfaces. Creating a sandbox
 * starts it on the server and wraps the client object in a handle, whose operations forward to it.
 * The client reports failures as plain text, which is turned here into the application error that
 * fits the operation. Metrics are the exception: a failed read leaves its figure unset.
 */
#include "driver/msb.hpp"

#include <fmt/format.h>

namespace kel_ctrl::driver {
namespace {

std::string_view language_label(msb::Language l) { return l == msb::Language::Python ? "Python" : "Node"; }

}  // namespace

Task<void> MsbHandle::stop() {
  auto r = co_await sandbox_->stop();
  if (!r) {
    co_return std::unexpected(AppError::internal_error(
        fmt::format("Failed to stop {} sandbox: {}", language_label(language()), r.error())));
  }
  co_return ok();
}

// Tries the stop first and asks for the state only if that is refused. If the state cannot be read
// either, or the sandbox still runs, the caller gets the error of the stop.
Task<void> MsbHandle::destroy() {
  auto stopped = co_await stop();
  if (stopped) co_return ok();
  // A sandbox stopped earlier may be refused a second stop; only one still running is a failure.
  auto running = co_await sandbox_->is_running();
  if (running && !*running) co_return ok();
  co_return stopped;
}

Task<models::ExecuteCommandResponse> MsbHandle::execute(std::string code) {
  auto run = co_await sandbox_->run(std::move(code));
  if (!run) {
    co_return std::unexpected(AppError::command_execution_failed(
        fmt::format("{} sandbox run error: {}", language_label(language()), run.error())));
  }
  auto output = run->output();
  if (!output) {
    co_return std::unexpected(AppError::command_execution_failed(fmt::format("Failed to get output: {}", output.error())));
  }
  models::ExecuteCommandResponse resp;
  // Copied first and moved second; the other order would leave the output field empty.
  resp.output = *output;
  resp.stdout = std::move(*output);
  co_return resp;
}

Task<models::ExecuteCommandResponse> MsbHandle::execute_with_env(std::string code, EnvList env) {
  if (!env.empty()) {
    co_return std::unexpected(AppError::invalid_request("environment variables are not supported for msb backend"));
  }
  co_return co_await execute(std::move(code));
}

Task<void> MsbHandle::run_interactive_shell(std::optional<std::string>) {
  co_return std::unexpected(AppError::unsupported_sandbox_type("interactive shell not supported for msb backend"));
}

boost::asio::awaitable<VmMetrics> MsbHandle::get_metrics() {
  VmMetrics m;
  // Two checks are needed: the request may fail, or succeed without a figure. Each of the three
  // figures comes from its own request, so they may be from slightly different moments.
  if (auto cpu = co_await sandbox_->cpu(); cpu && *cpu) m.cpu_usage = static_cast<double>(**cpu);
  if (auto mem = co_await sandbox_->memory(); mem) m.memory_usage = *mem;
  auto running = co_await sandbox_->is_running();
  // A failed request counts as not running.
  m.running = running && *running;
  co_return m;
}

// The parameters are held by reference across the awaits, so the caller must keep them alive until
// the task ends.
Task<std::unique_ptr<VmHandle>> MsbBackend::create_sandbox(const CreateParams& params) const {
  if (params.sandbox_type == models::SandboxType::Shell) {
    co_return std::unexpected(AppError::unsupported_sandbox_type("Shell sandboxes are not supported by MSB backend"));
  }
  // Shell was refused above, and whatever is not Python is started as Node.
  const auto language = params.sandbox_type == models::SandboxType::Python ? msb::Language::Python : msb::Language::Node;
  // The sandbox id serves as its name on the server, and the client settings are read from the
  // environment at this point.
  auto sandbox = std::make_shared<msb::Sandbox>(language, params.id);
  if (auto started = co_await sandbox->start(); !started) {
    co_return std::unexpected(AppError::sandbox_creation_failed(
        fmt::format("Failed to start {} sandbox: {}", language_label(language), started.error())));
  }
  // The start command's outcome does not decide the create.
  if (params.start_command) (void)co_await sandbox->run(*params.start_command);
  co_return std::make_unique<MsbHandle>(std::move(sandbox));
}

}  // namespace kel_ctrl::driver
