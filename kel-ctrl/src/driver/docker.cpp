/*
 * Runs sandboxes as Docker containers by calling the docker command line. create_sandbox only
 * checks the input and settles the image; the container itself appears on the first start, which
 * lists containers by name and then chooses between `docker start` and `docker run`. Two flags
 * steer the handle: running_ gates stop, execute and the shell, while owns_container_ gates
 * destroy and is set once a start succeeds or a record is reattached. Exec clients started through
 * the handle sit in commands_, so that stop and destroy can end them.
 */
#include "driver/docker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/container_cli.hpp"
#include "driver/dockerfile_spec.hpp"
#include "driver/sandbox_exec.hpp"
#include "proc/child.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver {
namespace {

namespace cli = container_cli;

constexpr std::string_view kDockerTool = "docker";

AppError docker_failed(std::string text) { return AppError::sandbox_creation_failed(std::move(text)); }

std::string trimmed(std::string_view text) { return std::string(utils::trim_unicode_space(text)); }

// Failure has two levels: an error result means docker could not be run, while a non-zero exit
// arrives as a normal result. Callers therefore test both the result and its status. The inherited
// environment lets settings such as DOCKER_HOST reach the client.
boost::asio::awaitable<Result<proc::Output>> run_docker(std::vector<std::string> args) {
  proc::Command cmd{.program = std::string(kDockerTool), .args = std::move(args), .inherit_env = true};
  co_return co_await proc::run(std::move(cmd));
}

// Detached, so a start command that serves forever cannot hold start or create; it runs under
// `sh -c` whatever the sandbox type, since the daemon composed it.
boost::asio::awaitable<void> run_docker_start_command(std::string name, std::string command) {
  // No child set is passed, so the handle's kill_all does not reach this client. The coroutine
  // owns its strings and uses nothing of the handle, which may be gone before the command ends.
  auto ran = co_await cli::exec_shell_line(std::string(kDockerTool), name, std::move(command));
  if (!ran) {
    spdlog::warn("Docker: start_command for {} failed: {}", name, ran.error().message());
  } else if (ran->exit_code != 0) {
    spdlog::warn("Docker: start_command for {} exited with code {}: stderr={}", name, ran->exit_code, ran->stderr);
  }
}

}  // namespace

namespace docker {

std::string normalize_image(std::string_view image) {
  // Trimming comes before both tests, so a name of blanks counts as empty and leading blanks
  // cannot hide the prefix.
  auto t = utils::trim_unicode_space(image);
  if (t.empty() || t.starts_with("rerovozazuzi/")) return std::string(cli::kDefaultImage);
  return std::string(t);
}

std::set<std::string> parse_ps_output(std::string_view out) {
  std::set<std::string> ids;
  for (auto line : cli::output_lines(out)) {
    const auto t = cli::words(line);
    // The first two words are the ID and the name, and both go into one set, so a caller can look
    // up either: "ab12 web" adds "ab12" and "web". A line with one word adds just that.
    for (std::size_t i = 0; i < t.size() && i < 2; ++i) ids.emplace(t[i]);
  }
  return ids;
}

Task<std::set<std::string>> list_container_ids_inner(bool all) {
  std::vector<std::string> args{"ps"};
  if (all) args.emplace_back("-a");
  args.emplace_back("--format");
  // This template sets the column order that parse_ps_output relies on; a further column would be
  // ignored there.
  args.emplace_back("{{.ID}} {{.Names}}");
  auto out = co_await run_docker(std::move(args));
  if (!out) {
    co_return std::unexpected(AppError::internal_error(
        fmt::format("docker ps failed: {}. Ensure docker is installed and running.", out.error().text())));
  }
  if (!out->status.success())
    co_return std::unexpected(AppError::internal_error(fmt::format("docker ps failed: {}", utils::utf8_lossy(out->err))));
  co_return parse_ps_output(utils::utf8_lossy(out->out));
}

Task<std::set<std::string>> list_running_container_ids() { return list_container_ids_inner(false); }
Task<std::set<std::string>> list_all_container_ids() { return list_container_ids_inner(true); }

// Returns null when the record fails the checks, so callers must test the result. An image
// resolved earlier is used exactly as stored; otherwise the recorded name is normalized as for a
// new sandbox.
std::unique_ptr<VmHandle> create_reattach_handle(const models::PersistedSandbox& record) {
  std::string image = record.resolved_image ? *record.resolved_image : normalize_image(record.image);
  if (!cli::check_inputs(record.id, image, record.mounts)) {
    spdlog::warn("Docker: not reattaching {}: its name, image or mounts cannot be passed to docker", record.id);
    return nullptr;
  }
  // The container is taken to be running without asking docker; start() later verifies that with a
  // listing. Passing true also makes the handle the owner, so destroy will remove the container.
  return std::make_unique<DockerHandle>(record.id, std::move(image), record.mounts, record.start_command, true,
                                        record.sandbox_type);
}

// Failures are only logged, as there is no result to carry them. With -f a running container is
// removed too, so no stop is needed first.
boost::asio::awaitable<void> remove_container_by_id(std::string container_id) {
  if (!cli::valid_name(container_id)) co_return;
  std::vector<std::string> args1{"rm", "-f", container_id};
  auto out = co_await run_docker(std::move(args1));
  if (!out) {
    spdlog::warn("Docker: could not remove container {}: {}", container_id, out.error().text());
  } else if (out->status.success()) {
    spdlog::info("Docker: removed container {}", container_id);
  } else {
    spdlog::debug("Docker: rm of {} returned non-zero: {}", container_id, utils::utf8_lossy(out->err));
  }
}

}  // namespace docker

// Ownership starts out equal to `running`. A handle for a new sandbox thus owns nothing until it
// has started, and destroying it before then leaves a container of the same name alone.
DockerHandle::DockerHandle(std::string container_name, std::string image, std::vector<models::MountConfig> mounts,
                           std::optional<std::string> start_command, bool running, models::SandboxType sandbox_type)
    : container_name_(std::move(container_name)),
      image_(std::move(image)),
      mounts_(std::move(mounts)),
      start_command_(std::move(start_command)),
      running_(running),
      sandbox_type_(sandbox_type),
      owns_container_(running) {}

Task<std::unique_ptr<VmHandle>> DockerBackend::create_sandbox(const CreateParams& params) const {
  // The name and mounts are checked before the image is resolved, so a bad id is refused before
  // that step uses it. The image can only be checked afterwards, once its final name is known.
  CO_TRY(cli::check_name_and_mounts(params.id, params.mounts));
  CO_TRY_ASSIGN(built, co_await dockerfile_spec::resolve_image_for_backend(params.image, params.id, BackendType::Docker));
  std::string image = docker::normalize_image(built);
  CO_TRY(cli::check_inputs(params.id, image, params.mounts));
  co_return std::make_unique<DockerHandle>(params.id, std::move(image), params.mounts, params.start_command, false,
                                           params.sandbox_type);
}

Task<void> DockerHandle::start() {
  if (running_) {
    // A container ended outside the daemon (killed, or stopped with the tool) would otherwise
    // stay "running" here and a start would do nothing: one listing tells. When it fails, the
    // start succeeds as before.
    auto live = co_await docker::list_running_container_ids();
    if (!live || live->contains(container_name_)) co_return ok();
    spdlog::info("Docker: container {} is no longer running; starting it again", container_name_);
    // Falls through to the ordinary start below. Ownership is kept, so destroy can still remove
    // the container if that start fails.
    running_ = false;
  }
  auto listed = co_await docker::list_all_container_ids();
  // A stopped container keeps its name, and `docker run --name` would be refused for it, so it is
  // started again with the image and mounts it was created with. If the listing itself fails,
  // run_container is tried and reports what is wrong.
  if (listed && listed->contains(container_name_)) {
    std::vector<std::string> args2{"start", container_name_};
    auto out = co_await run_docker(std::move(args2));
    if (!out) {
      co_return std::unexpected(docker_failed(fmt::format("docker start failed for {}: {}", container_name_, out.error().text())));
    }
    if (!out->status.success()) {
      const auto err = utils::utf8_lossy(out->err);
      const auto lower = cli::ascii_lower(err);
      // A complaint that the container already runs means the goal is reached, so it counts as
      // success. The comparison uses a lower-cased copy, while the error keeps docker's own
      // spelling.
      if (lower.find("already started") == std::string::npos && lower.find("already running") == std::string::npos)
        co_return std::unexpected(docker_failed(fmt::format("docker start failed for {}: {}", container_name_, trimmed(err))));
    }
    running_ = true;
    owns_container_ = true;
  } else {
    CO_TRY(co_await run_container());
  }
  // Reached only after this call has started the container; the early return above skips it, so
  // repeated starts of a live container do not launch the command again.
  if (start_command_ && !start_command_->empty()) {
    spdlog::info("Docker: spawning start_command for {}: {}", container_name_, loggable_start_command(*start_command_));
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          run_docker_start_command(container_name_, *start_command_), boost::asio::detached);
  }
  co_return ok();
}

// A read-only mount of /src on /work gives: run -d --name NAME -v /src:/work:ro IMAGE sleep
// infinity. Options must precede the image, because docker takes whatever follows it as the
// command to run inside.
std::vector<std::string> DockerHandle::run_arguments() const {
  std::vector<std::string> args{"run", "-d", "--name", container_name_};
  for (const auto& m : mounts_) {
    args.emplace_back("-v");
    args.push_back(cli::volume_arg(m));
  }
  args.push_back(image_);
  // A container lives as long as its main process, so an endless sleep keeps it up while the real
  // commands arrive through exec.
  args.emplace_back("sleep");
  args.emplace_back("infinity");
  return args;
}

Task<void> DockerHandle::run_container() {
  // The constructor checks nothing, so the arguments are tested here before they reach docker.
  CO_TRY(cli::check_inputs(container_name_, image_, mounts_));
  // Separates a missing or broken client from later trouble. It does not contact the daemon, so a
  // stopped daemon only shows in the steps below.
  std::vector<std::string> args3{"--version"};
  auto version = co_await run_docker(std::move(args3));
  if (!version) co_return std::unexpected(docker_failed(fmt::format("Failed to execute docker CLI: {}", version.error().text())));
  if (!version->status.success())
    co_return std::unexpected(docker_failed(fmt::format("docker CLI is unavailable: {}", trimmed(utils::utf8_lossy(version->err)))));
  std::vector<std::string> args4{"image", "inspect", image_};
  auto present = co_await run_docker(std::move(args4));
  // Whatever the reason inspect failed, a pull is tried; an image already present locally is used
  // without contacting a registry.
  if (!present || !present->status.success()) {
    std::vector<std::string> args5{"pull", image_};
    auto pulled = co_await run_docker(std::move(args5));
    if (!pulled) {
      co_return std::unexpected(docker_failed(fmt::format("Failed to pull docker image {}: {}", image_, pulled.error().text())));
    }
    if (!pulled->status.success()) {
      co_return std::unexpected(
          docker_failed(fmt::format("docker pull failed for {}: {}", image_, trimmed(utils::utf8_lossy(pulled->err)))));
    }
  }
  auto out = co_await run_docker(run_arguments());
  if (!out) co_return std::unexpected(docker_failed(fmt::format("docker run failed for {}: {}", container_name_, out.error().text())));
  if (!out->status.success()) {
    co_return std::unexpected(
        docker_failed(fmt::format("docker run failed for {}: {}", container_name_, trimmed(utils::utf8_lossy(out->err)))));
  }
  // Both flags change only after docker has reported success, so an earlier return leaves the
  // handle as it was.
  running_ = true;
  owns_container_ = true;
  co_return ok();
}

// The container is kept and stays owned, so a later start finds it by name with its file system
// intact, and destroy can still remove it. If docker cannot be run at all, running_ stays true and
// stop can be called again.
Task<void> DockerHandle::stop() {
  if (!running_) co_return ok();
  std::vector<std::string> args6{"stop", container_name_};
  auto out = co_await run_docker(std::move(args6));
  if (!out) {
    co_return std::unexpected(
        AppError::internal_error(fmt::format("docker stop failed for {}: {}", container_name_, out.error().text())));
  }
  if (!out->status.success())
    spdlog::warn("docker stop for {} returned non-zero: {}", container_name_, utils::utf8_lossy(out->err));
  running_ = false;
  // The container's processes are gone; an exec client still waiting on them ends too.
  commands_.kill_all();
  co_return ok();
}

Task<void> DockerHandle::destroy() {
  // A later sandbox of the same id must not find this one's image and mounts.
  if (!owns_container_) co_return ok();
  co_await docker::remove_container_by_id(container_name_);
  running_ = false;
  // With ownership given up, a second destroy does nothing, and a later start on this handle lists
  // the containers afresh.
  owns_container_ = false;
  commands_.kill_all();
  co_return ok();
}

Task<models::ExecuteCommandResponse> DockerHandle::execute(std::string command) {
  // commands_ is passed by address, so the handle must stay alive until the command has finished.
  co_return co_await cli::execute_in_container(std::string(kDockerTool), container_name_, running_, sandbox_type_,
                                               std::move(command), {}, &commands_);
}

Task<models::ExecuteCommandResponse> DockerHandle::execute_with_env(std::string command, EnvList env) {
  // An empty list takes the plain path, so a shell command is not wrapped in the login shell that
  // the environment variant uses.
  if (env.empty()) co_return co_await execute(std::move(command));
  co_return co_await cli::execute_in_container(std::string(kDockerTool), container_name_, running_, sandbox_type_,
                                               std::move(command), std::move(env), &commands_);
}

// The shell is not placed in commands_, so kill_all does not end its client.
Task<void> DockerHandle::run_interactive_shell(std::optional<std::string> working_dir) {
  co_return co_await cli::shell_in_container(std::string(kDockerTool), container_name_, running_, std::move(working_dir));
}

// Reports the handle's own flag without asking docker; the other metrics keep their defaults.
boost::asio::awaitable<VmMetrics> DockerHandle::get_metrics() { co_return VmMetrics{.running = running_}; }

}  // namespace kel_ctrl::driver
