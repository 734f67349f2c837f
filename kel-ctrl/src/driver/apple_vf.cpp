/*
 * Runs sandboxes as containers through the `container` command-line tool. The backend's
 * create_sandbox only checks the request and builds a handle; start() later decides between
 * starting an existing container and pulling the image and running a new one. Commands, mounts,
 * stop and destroy then work on the container named after the sandbox id. Two flags steer the
 * handle: running, and owns_container_, which decides whether destroy may delete the container.
 * Tool calls go through run_tool, and stopping or destroying also ends the exec clients registered
 * in commands_.
 */
#include "driver/apple_vf.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/container_cli.hpp"
#include "driver/dockerfile_spec.hpp"
#include "driver/sandbox_exec.hpp"
#include "proc/child.hpp"
#include "utils/unicode_text.hpp"
#include "runtime/sleep.hpp"

namespace kel_ctrl::driver {
namespace {

namespace cli = container_cli;

constexpr std::string_view kTool = "container";
constexpr std::string_view kRerovozazuziPrefix = "rerovozazuzi/";
constexpr std::string_view kHostGatewayAlias = "host.tovvm.internal";
constexpr std::string_view kHostGatewayIp = "192.168.64.1";
constexpr std::string_view kServiceDown = "Container service is not running. Start it with: container system start";
// Counts the runs in run_container's first loop; one further retry may follow it, so a start makes
// at most four.
constexpr int kRunAttempts = 3;

AppError failed(std::string text) { return AppError::sandbox_creation_failed(std::move(text)); }

std::string opt_text(const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

// Without a timeout the call waits as long as the tool runs. A time-out is not an error result: it
// shows as status.timed_out, which callers that pass a limit can test to tell a hang from a
// failure.
boost::asio::awaitable<Result<proc::Output>> run_tool(std::string_view program, std::vector<std::string> args,
                                                      std::optional<std::chrono::milliseconds> timeout) {
  proc::Command cmd{.program = std::string(program), .args = std::move(args), .inherit_env = true};
  co_return co_await proc::run(std::move(cmd), proc::CollectOptions{.timeout = timeout});
}

// Removes a private folder made for one archive; failures are ignored.
void remove_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Declared ahead because start() spawns it before the definition further down.
boost::asio::awaitable<void> run_start_command_detached(std::string name, std::string command);

}  // namespace

namespace apple_vf {

// A blank name, or one under the prefix, stands for no usable image of its own and gives the
// default. Other names are returned unchanged, including surrounding spaces.
std::string resolve_image(std::string_view image) {
  if (utils::trim_unicode_space(image).empty() || image.starts_with(kRerovozazuziPrefix))
    return std::string(cli::kDefaultImage);
  return std::string(image);
}

// Uses the largest unit that loses nothing, or rounds up within m and k rather than give less than
// asked. 2147483648 gives "2g"; 1610612736 (1.5 GiB) is not a whole number of g and gives "1536m";
// 1048577 gives "2m"; 1025 gives "2k"; 512 stays "512".
std::string format_memory_for_container(std::uint64_t b) {
  constexpr std::uint64_t G = 1ull << 30, M = 1ull << 20, K = 1024;
  if (b >= G && b % G == 0) return fmt::format("{}g", b / G);
  if (b >= M) return fmt::format("{}m", (b + M - 1) / M);
  if (b >= K) return fmt::format("{}k", (b + K - 1) / K);
  return fmt::format("{}", b);
}

// Both phrases must occur, in either order and any letter case. Another XPC time-out fails this
// test and gets just the single late retry in run_container.
bool is_retryable_xpc_create_endpoint_timeout(std::string_view stderr_text) {
  const auto lower = cli::ascii_lower(stderr_text);
  return lower.find("xpc timeout") != std::string::npos && lower.find("createendpoint") != std::string::npos;
}

// SipHash with one mixing round for each 8-byte word and three rounds at the end. It serves to
// derive a file name, so the same bytes must give the same value in every run.
std::uint64_t siphash13_zero_key(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull;
  std::uint64_t v2 = 0x6c7967656e657261ull, v3 = 0x7465646279746573ull;
  const auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Goes from the highest byte down, so the first byte lands lowest and the word does not depend
    // on the host's byte order.
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + k]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word holds the length modulo 256 in its top byte and the up to seven left-over bytes
  // below. For "abc" it is 0x0300000000636261. It is mixed in even when no bytes are left.
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Hashing keeps the slashes and colons of an image name out of the file name. The 0xff byte, which
// valid UTF-8 does not contain, marks the end of the text. The hex digits are not padded, so the
// name's length varies.
std::string fallback_archive_name(std::string_view image) {
  std::string bytes(image);
  bytes.push_back('\xff');
  return fmt::format("tovu-image-{:x}.tar", siphash13_zero_key(bytes));
}

// Collects ids and names in one set, so a caller can look up either. The first line is taken as
// the header. With "ID NAME STATE" and "c1 web running" the name column is 1 and the set is {c1,
// web}. Without a name column the row's last word is added instead. Empty output gives an empty
// set.
std::set<std::string> parse_container_list(std::string_view out) {
  std::set<std::string> ids;
  const auto lines = cli::output_lines(out);
  if (lines.empty()) return ids;
  std::optional<std::size_t> name_col;
  const auto header = cli::words(lines.front());
  for (std::size_t c = 0; c < header.size(); ++c) {
    const auto col = cli::ascii_lower(header[c]);
    if (col == "name" || col == "names") {
      name_col = c;
      break;
    }
  }
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const auto t = cli::words(lines[n]);
    if (t.empty()) continue;
    ids.emplace(t.front());
    if (name_col) {
      // A row shorter than the header has no such cell; its first word was still recorded.
      if (*name_col < t.size()) ids.emplace(t[*name_col]);
    } else if (t.size() > 1) {
      ids.emplace(t.back());
    }
  }
  return ids;
}

// Fails when the tool cannot run, times out or exits non-zero, so an empty set means that the tool
// really listed nothing. start() relies on this difference.
Task<std::set<std::string>> list_container_ids_inner(bool all, std::chrono::milliseconds timeout) {
  std::vector<std::string> args{"list"};
  if (all) args.emplace_back("--all");
  // A hung tool is killed and reaped rather than left behind.
  auto out = co_await run_tool(kTool, std::move(args), timeout);
  if (!out) {
    co_return std::unexpected(AppError::internal_error(
        fmt::format("container list failed: {}. Ensure container CLI is on PATH.", out.error().text())));
  }
  if (out->status.timed_out)
    co_return std::unexpected(AppError::internal_error("container list timed out (CLI or daemon may be unresponsive)"));
  if (!out->status.success())
    co_return std::unexpected(AppError::internal_error(fmt::format("container list failed: {}", utils::utf8_lossy(out->err))));
  co_return parse_container_list(utils::utf8_lossy(out->out));
}

Task<std::set<std::string>> list_running_container_ids() {
  // Takes the default time-out, as there is no handle here whose timings could apply.
  return list_container_ids_inner(false, AppleVfTimings{}.list_timeout);
}

// An error means that the tool could not run or did not finish in time. A non-zero exit is logged
// and still counts as success, so the caller must not read success as proof that the container
// stopped.
Task<void> stop_container_by_id(std::string container_id, std::chrono::milliseconds timeout) {
  spdlog::info("Apple VF: stopping container by id (container stop {})", container_id);
  std::vector<std::string> args1{"stop", container_id};
  auto out = co_await run_tool(kTool, std::move(args1), timeout);
  if (!out) {
    co_return std::unexpected(
        AppError::internal_error(fmt::format("container stop failed for {}: {}", container_id, out.error().text())));
  }
  if (out->status.timed_out) {
    co_return std::unexpected(AppError::internal_error(
        fmt::format("container stop timed out for {} (daemon may be unresponsive)", container_id)));
  }
  if (out->status.success()) {
    spdlog::info("Apple VF: container stop succeeded for {}", container_id);
  } else {
    spdlog::warn("container stop for {} returned non-zero: {}", container_id, utils::utf8_lossy(out->err));
  }
  co_return Result<void>{};
}

// Best effort: failures go to the log and the caller carries on. With --force a running container
// is deleted too, so no stop is needed first.
boost::asio::awaitable<void> remove_container_by_id(std::string container_id) {
  // A name that fails the check does not reach the tool's command line.
  if (!cli::valid_name(container_id)) co_return;
  std::vector<std::string> args2{"delete", "--force", container_id};
  auto out = co_await run_tool(kTool, std::move(args2), AppleVfTimings{}.stop_timeout);
  if (!out) {
    spdlog::warn("Apple VF: could not remove container {}: {}", container_id, out.error().text());
  } else if (out->status.success()) {
    spdlog::info("Apple VF: removed container {}", container_id);
  } else {
    spdlog::debug("Apple VF: container delete for {} returned non-zero: {}", container_id, utils::utf8_lossy(out->err));
  }
}

// Builds a handle for a container from an earlier daemon run without asking the tool about it.
// Returns null when the recorded values fail the checks, so the caller must test the result.
std::unique_ptr<VmHandle> create_reattach_handle(const models::PersistedSandbox& record) {
  // The recorded resolved image wins, so the handle names the image that was really used even if
  // the defaults have changed since.
  std::string image = record.resolved_image ? *record.resolved_image : resolve_image(record.image);
  if (!cli::check_inputs(record.id, image, record.mounts)) {
    spdlog::warn("Apple VF: not reattaching {}: its name, image or mounts cannot be passed to the container tool",
                 record.id);
    return nullptr;
  }
  // running = true is an assumption taken from the record; the next start() verifies it with a
  // listing and starts the container again if it is gone.
  AppleVfHandle::Fields f{.container_name = record.id,
                          .image = std::move(image),
                          .cpus = record.cpus,
                          .memory = record.memory,
                          .mounts = record.mounts,
                          .ports = cli::ports_from_record(record),
                          .start_command = record.start_command,
                          .running = true,
                          .sandbox_type = record.sandbox_type};
  return std::make_unique<AppleVfHandle>(std::move(f), AppleVfTimings{});
}

}  // namespace apple_vf

// A handle made as running (a reattached one) owns its container from the beginning; a new one
// owns it only after a successful start or run. The flag reads the member fields_, since the
// parameter has been moved from by then.
AppleVfHandle::AppleVfHandle(Fields fields, AppleVfTimings timings)
    : fields_(std::move(fields)), timings_(timings), owns_container_(fields_.running) {}

// Makes no container: it settles the image and returns a handle that is not running. Errors in the
// name, mounts or image thus show before anything starts.
Task<std::unique_ptr<VmHandle>> AppleVfBackend::create_sandbox(const CreateParams& params) const {
  // The name and mounts are checked before the image is resolved, so a bad request fails before
  // that work is done.
  CO_TRY(cli::check_name_and_mounts(params.id, params.mounts));
  CO_TRY_ASSIGN(built, co_await dockerfile_spec::resolve_image_for_backend(params.image, params.id, BackendType::AppleVf));
  std::string image = apple_vf::resolve_image(built);
  // Checked once more because the image to pass to the tool is known only now.
  CO_TRY(cli::check_inputs(params.id, image, params.mounts));
  spdlog::info("Apple VF (container): creating sandbox {} with image {} (cpus={}, memory={})", params.id, image,
               opt_text(params.cpus), opt_text(params.memory));
  AppleVfHandle::Fields f{.container_name = params.id,
                          .image = std::move(image),
                          .cpus = params.cpus,
                          .memory = params.memory,
                          .mounts = params.mounts,
                          .ports = params.port_mappings,
                          .start_command = params.start_command,
                          .running = false,
                          .sandbox_type = params.sandbox_type};
  co_return std::make_unique<AppleVfHandle>(std::move(f), timings_);
}

// Brings the container up by one of three ways: it already runs, it exists and is started, or it
// is created. When the listing fails, a plain start is tried first and its error text decides
// whether to create. The start command is spawned after a real start, not when the container was
// already up.
Task<void> AppleVfHandle::start() {
  const auto& name = fields_.container_name;
  if (running().load()) {
    // A container ended outside the daemon would otherwise stay "running" here and a start would
    // do nothing: one listing tells. When it fails, the start succeeds as before.
    auto live = co_await apple_vf::list_container_ids_inner(false, timings_.list_timeout);
    if (!live || live->contains(name)) co_return ok();
    spdlog::info("Apple VF start: container {} is no longer running; starting it again", name);
    // From here the handle counts as stopped, so a failure below does not leave it claiming to
    // run.
    running().store(false);
  }
  spdlog::info("Apple VF start: checking if container exists (container list --all) for {}", name);
  // Stopped containers must be in this listing: their name is taken, so a run with the same name
  // would fail where a start works.
  auto listed = co_await apple_vf::list_container_ids_inner(true, timings_.list_timeout);
  if (listed && listed->contains(name)) {
    spdlog::info("Apple VF start: container {} exists, using container start", name);
    CO_TRY(co_await start_existing_container());
  } else if (listed) {
    spdlog::info("Apple VF start: container {} does not exist, using container run", name);
    CO_TRY(co_await run_container());
  } else {
    spdlog::warn("Apple VF start: list --all failed for {}: {}, trying container start first", name,
                 listed.error().message());
    auto started = co_await start_existing_container();
    if (!started) {
      // The error carries the tool's own text, and only wordings for a missing container lead to a
      // run. Another failure, such as a service that is down, is returned, because a run would not
      // cure it.
      const auto text = started.error().message();
      const bool not_found = text.find("not found") != std::string::npos ||
                             text.find("No such container") != std::string::npos ||
                             text.find("no such container") != std::string::npos ||
                             cli::ascii_lower(text).find("does not exist") != std::string::npos;
      if (!not_found) co_return std::unexpected(started.error());
      spdlog::info("Apple VF start: container start said not found, using container run for {}", name);
      CO_TRY(co_await run_container());
    }
  }
  if (fields_.start_command && !fields_.start_command->empty()) {
    spdlog::info("Apple VF: spawning start_command for {}: {}", name, loggable_start_command(*fields_.start_command));
    // Detached, so start() returns without waiting for a command that may run for as long as the
    // sandbox does. Its failure is logged and does not fail the start.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          run_start_command_detached(name, *fields_.start_command), boost::asio::detached);
  }
  co_return ok();
}

// Works on copies: the handle may be stopped or dropped while the command runs. The composed start
// command is a shell line, so it runs under `sh -c` whatever the sandbox type.
namespace {
boost::asio::awaitable<void> run_start_command_detached(std::string name, std::string command) {
  auto ran = co_await cli::exec_shell_line(std::string(kTool), name, std::move(command));
  if (!ran) {
    spdlog::warn("Apple VF: start_command for {} failed: {}", name, ran.error().message());
  } else if (ran->exit_code != 0) {
    spdlog::warn("Apple VF: start_command for {} exited with code {}: stderr={}", name, ran->exit_code, ran->stderr);
  } else {
    spdlog::info("Apple VF: start_command for {} exited successfully", name);
  }
}
}  // namespace

// Checks the tool first and the service second, so the user hears the nearest cause instead of a
// bare "container start" failure.
Task<void> AppleVfHandle::start_existing_container() {
  const auto& name = fields_.container_name;
  spdlog::info("Apple VF: starting existing container {}", name);
  CO_TRY(co_await ensure_container_available());
  CO_TRY(co_await ensure_container_service_running());
  spdlog::info("Apple VF (container): starting existing container {}: {}", name, fmt::format("container start {}", name));
  std::vector<std::string> args3{"start", name};
  auto out = co_await run_tool(kTool, std::move(args3), std::nullopt);
  if (!out) co_return std::unexpected(failed(fmt::format("container start failed for {}: {}", name, out.error().text())));
  if (!out->status.success()) {
    const auto err = utils::utf8_lossy(out->err);
    spdlog::error("Apple VF container start failed for {}: stdout={} stderr={}", name, utils::utf8_lossy(out->out), err);
    co_return std::unexpected(failed(fmt::format("container start failed for {}: {}", name, err)));
  }
  spdlog::info("Apple VF: container start succeeded for {}", name);
  // Set as soon as the tool reports success and before the host entry is added, as that step may
  // fail without undoing the start.
  running().store(true);
  owns_container_ = true;
  co_await inject_host_gateway_entry();
  co_return ok();
}

boost::asio::awaitable<void> AppleVfHandle::inject_host_gateway_entry() {
  const auto& name = fields_.container_name;
  const std::string script = fmt::format("grep -q '{0}' /etc/hosts || echo '{1} {0}' >> /etc/hosts",
                                         kHostGatewayAlias, kHostGatewayIp);
  std::vector<std::string> args4{"exec", name, "sh", "-c", script};
  auto out = co_await run_tool(kTool, std::move(args4), std::nullopt);
  if (!out) {
    spdlog::warn("Apple VF: could not exec into {} to add the {} host entry: {}", name, kHostGatewayAlias,
                 out.error().text());
  } else if (!out->status.success()) {
    spdlog::warn("Apple VF: {} host entry injection returned non-zero for {}: {}", kHostGatewayAlias, name,
                 utils::utf8_lossy(out->err));
  } else {
    spdlog::info("Apple VF: injected {} -> {} into {}", kHostGatewayAlias, kHostGatewayIp, name);
  }
}

// Options must come before the image and the command after it. For 2 cpus, 1 GiB and port 8080 to
// 80 the result is: run -d --name <id> --cpus 2 --memory 1g --publish 8080:80 <image> sleep
// infinity. Limits that are not set are left out, which leaves them to the tool's defaults.
std::vector<std::string> AppleVfHandle::run_arguments() const {
  std::vector<std::string> args{"run", "-d", "--name", fields_.container_name};
  if (fields_.cpus) {
    args.emplace_back("--cpus");
    args.push_back(std::to_string(*fields_.cpus));
  }
  if (fields_.memory) {
    args.emplace_back("--memory");
    args.push_back(apple_vf::format_memory_for_container(*fields_.memory));
  }
  for (const auto& p : fields_.ports) {
    if (p.host == 0) {
      spdlog::warn("Apple VF: skipping dynamic host port request for {} guest port {} because the container CLI "
                   "requires an explicit published host port",
                   fields_.container_name, p.container);
      continue;
    }
    args.emplace_back("--publish");
    args.push_back(fmt::format("{}:{}", p.host, p.container));
  }
  for (const auto& m : fields_.mounts) {
    args.emplace_back("-v");
    args.push_back(cli::volume_arg(m));
  }
  args.push_back(fields_.image);
  // Gives the container a process that does not end by itself, so that later exec calls find it
  // running.
  args.emplace_back("sleep");
  args.emplace_back("infinity");
  return args;
}

// Creates and starts a new container. The image is pulled before the first run, so the retries
// below repeat just the run itself. The name must be free: add_mount therefore removes the old
// container before it calls this.
Task<void> AppleVfHandle::run_container() {
  const auto& name = fields_.container_name;
  // Repeated here although create_sandbox checked too, because mounts may have been added since.
  CO_TRY(cli::check_inputs(name, fields_.image, fields_.mounts));
  CO_TRY(co_await ensure_container_available());
  CO_TRY(co_await ensure_container_service_running());
  CO_TRY(co_await pull_image());
  const auto args = run_arguments();
  spdlog::info("Apple VF (container): running container for {}: container {}", name, fmt::join(args, " "));
  std::string last_err;
  bool started = false;
  for (int attempt = 1; attempt <= kRunAttempts; ++attempt) {
    // args is copied into the call, not moved, because a later attempt needs it again.
    auto out = co_await run_tool(kTool, args, std::nullopt);
    if (!out) co_return std::unexpected(failed(fmt::format("container run failed for {}: {}", name, out.error().text())));
    if (out->status.success()) {
      spdlog::info("Apple VF (container): container {} started. Use 'container list' or 'container list --all' to "
                   "list containers.",
                   name);
      started = true;
      break;
    }
    last_err = utils::utf8_lossy(out->err);
    // The wait grows by one step each time: one step after the first failure, two after the
    // second. The third failure goes to the error log below, and any other kind of failure leaves
    // the loop at once.
    if (apple_vf::is_retryable_xpc_create_endpoint_timeout(last_err) && attempt < kRunAttempts) {
      const auto delay = timings_.xpc_retry_step * attempt;
      spdlog::warn("Apple VF container run got transient XPC timeout for {} (attempt {}/{}). Retrying in {}ms. "
                   "stderr={}",
                   name, attempt, kRunAttempts, delay.count(), last_err);
      co_await runtime::sleep_for(delay);
      continue;
    }
    spdlog::error("Apple VF container run failed for {} (attempt {}/{}): stdout={} stderr={}", name, attempt,
                  kRunAttempts, utils::utf8_lossy(out->out), last_err);
    break;
  }
  if (!started) {
    const auto lower = cli::ascii_lower(last_err);
    // Wider than the test in the loop: any XPC time-out or a failed bootstrap earns one last run.
    // Three endpoint time-outs thus lead to a fourth run, while a bootstrap failure on the first
    // attempt leads to a second.
    if (lower.find("xpc timeout") == std::string::npos && lower.find("failed to bootstrap container") == std::string::npos)
      co_return std::unexpected(failed(fmt::format("container run failed for {}: {}", name, last_err)));
    spdlog::warn("Apple VF: transient runtime timeout for {}; retrying container run once", name);
    co_await runtime::sleep_for(timings_.transient_retry_wait);
    auto out = co_await run_tool(kTool, args, std::nullopt);
    if (!out)
      co_return std::unexpected(failed(fmt::format("container run retry failed for {}: {}", name, out.error().text())));
    if (!out->status.success()) {
      co_return std::unexpected(
          failed(fmt::format("container run failed for {} after retry: {}", name, utils::utf8_lossy(out->err))));
    }
    spdlog::info("Apple VF (container): container {} started after retry", name);
  }
  // Reached only after a successful run. From now on destroy() may delete the container.
  running().store(true);
  owns_container_ = true;
  co_await inject_host_gateway_entry();
  co_return ok();
}

Task<void> AppleVfHandle::ensure_container_available() {
  spdlog::info("Apple VF: checking container CLI (container --version)");
  std::vector<std::string> args5{"--version"};
  auto out = co_await run_tool(kTool, std::move(args5), std::nullopt);
  if (!out) {
    // A missing program gets its own error kind, so callers can tell "install it" from "it is
    // broken".
    if (cli::program_missing(out.error())) {
      co_return std::unexpected(AppError::container_not_installed(
          "Container CLI is not installed. Install from https://github.com/apple/container and ensure it is on PATH."));
    }
    co_return std::unexpected(failed(fmt::format("Failed to run container CLI: {}", out.error().text())));
  }
  if (!out->status.success())
    co_return std::unexpected(failed(fmt::format("container CLI failed (--version): {}", utils::utf8_lossy(out->err))));
  spdlog::info("Apple VF: container CLI available");
  co_return ok();
}

Task<void> AppleVfHandle::ensure_container_service_running() {
  // Only tests the service; never starts it. A hung check is killed and reaped.
  std::vector<std::string> args6{"list"};
  auto out = co_await run_tool(kTool, std::move(args6), timings_.service_check_timeout);
  if (!out) {
    // A failure to run the tool is sorted by its text: words about connecting, or "not found", are
    // reported as a stopped service, and the rest as an internal error that points at PATH.
    const auto lower = cli::ascii_lower(out.error().text());
    for (std::string_view w : {"refused", "connection", "connect", "not found"})
      if (lower.find(w) != std::string::npos)
        co_return std::unexpected(AppError::container_service_not_running(std::string(kServiceDown)));
    co_return std::unexpected(AppError::internal_error(
        fmt::format("container list failed: {}. Ensure container CLI is on PATH.", out.error().text())));
  }
  // A tool that hangs on a plain list is taken as a sign that its service does not answer.
  if (out->status.timed_out) co_return std::unexpected(AppError::container_service_not_running(std::string(kServiceDown)));
  if (!out->status.success()) {
    const auto err = utils::utf8_lossy(out->err);
    // Both streams are joined, so the words count whichever stream the tool used. The match is by
    // substring: "service" alone is enough.
    const auto lower = cli::ascii_lower(err + " " + utils::utf8_lossy(out->out));
    for (std::string_view w : {"unresponsive", "daemon", "refused", "connection", "service"})
      if (lower.find(w) != std::string::npos)
        co_return std::unexpected(AppError::container_service_not_running(std::string(kServiceDown)));
    co_return std::unexpected(AppError::internal_error(fmt::format("container list failed: {}", err)));
  }
  co_return ok();
}

boost::asio::awaitable<bool> AppleVfHandle::container_image_exists() {
  std::vector<std::string> args7{"image", "inspect", fields_.image};
  auto out = co_await run_tool(kTool, std::move(args7), std::nullopt);
  // A failed inspect and a tool that cannot run both read as "not present"; the cost of a wrong no
  // is a pull.
  co_return out && out->status.success();
}

// Tries the cheapest source first: the container tool's own store, then the local Docker store,
// then the registry, and last a pull through Docker. Success means that the image is in the
// container tool's store.
Task<void> AppleVfHandle::pull_image() {
  const auto& image = fields_.image;
  if (co_await container_image_exists()) {
    spdlog::info("Apple VF: image {} already present, skipping pull", image);
    co_return ok();
  }
  std::vector<std::string> args8{"image", "inspect", image};
  auto in_docker = co_await run_tool("docker", std::move(args8), std::nullopt);
  if (in_docker && in_docker->status.success()) {
    spdlog::info("Apple VF: image {} exists in local Docker store, loading directly", image);
    // The fallback inspects the image again, finds it and goes straight to save and load, without
    // a Docker pull.
    co_return co_await pull_image_via_docker_fallback();
  }
  spdlog::info("Apple VF: pulling image {} for {}", image, fields_.container_name);
  std::vector<std::string> args9{"image", "pull", "--scheme", "https", image};
  auto out = co_await run_tool(kTool, std::move(args9), std::nullopt);
  // A tool that cannot be run ends here, since the fallback needs the same tool to load the
  // archive. A non-zero exit goes on to the fallback.
  if (!out) co_return std::unexpected(failed(fmt::format("Failed to pull image {}: {}", image, out.error().text())));
  if (out->status.success()) {
    spdlog::info("Apple VF: image pull done for {} ({})", fields_.container_name, image);
    co_return ok();
  }
  spdlog::warn("Apple VF: container image pull failed for {}: stdout={} stderr={}", image, utils::utf8_lossy(out->out),
               utils::utf8_lossy(out->err));
  co_return co_await pull_image_via_docker_fallback();
}

// Carries an image from Docker's store to the container tool's store through a tar file: pull if
// absent, save, load. The tools have no shared store here, so the file is the only link between
// them.
Task<void> AppleVfHandle::pull_image_via_docker_fallback() {
  const auto& image = fields_.image;
  spdlog::info("Apple VF: trying Docker save + container load fallback for {}", image);
  std::vector<std::string> args10{"--version"};
  auto version = co_await run_tool("docker", std::move(args10), std::nullopt);
  if (!version || !version->status.success()) {
    co_return std::unexpected(failed(fmt::format("container image pull failed for {} and Docker is not available for "
                                                 "fallback. Install Docker or fix the registry connection.",
                                                 image)));
  }
  std::vector<std::string> args11{"image", "inspect", image};
  auto inspected = co_await run_tool("docker", std::move(args11), std::nullopt);
  // An image that Docker already holds is used as it is, which also serves images built locally
  // that no registry has.
  if (!inspected || !inspected->status.success()) {
    std::vector<std::string> args12{"pull", image};
    auto pulled = co_await run_tool("docker", std::move(args12), std::nullopt);
    if (!pulled) co_return std::unexpected(failed(fmt::format("Docker pull failed for {}: {}", image, pulled.error().text())));
    if (!pulled->status.success())
      co_return std::unexpected(failed(fmt::format("Docker pull failed for {}: {}", image, utils::utf8_lossy(pulled->err))));
  }
  // A private folder of its own: a fixed name in the shared temporary folder would let another
  // user plant a link there or swap the archive between save and load.
  std::error_code ec;
  auto tmp_root = std::filesystem::temp_directory_path(ec);
  if (ec) tmp_root = "/tmp";
  std::string templ = (tmp_root / "tovu-image-XXXXXX").string();
  // mkdtemp replaces the six X in place, hence the writable string, and creates the folder for
  // this user only (mode 0700). Every return after this point must remove the folder.
  if (::mkdtemp(templ.data()) == nullptr) {
    co_return std::unexpected(
        failed(fmt::format("Docker save failed for {}: {}", image, std::system_category().message(errno))));
  }
  const std::filesystem::path dir = templ;
  const auto archive = (dir / apple_vf::fallback_archive_name(image)).string();
  std::vector<std::string> args13{"save", image, "-o", archive};
  auto saved = co_await run_tool("docker", std::move(args13), std::nullopt);
  if (!saved) {
    remove_folder(dir);
    co_return std::unexpected(failed(fmt::format("Docker save failed for {}: {}", image, saved.error().text())));
  }
  if (!saved->status.success()) {
    remove_folder(dir);
    co_return std::unexpected(failed(fmt::format("Docker save failed for {}: {}", image, utils::utf8_lossy(saved->err))));
  }
  std::vector<std::string> args14{"image", "load", "--input", archive};
  auto loaded = co_await run_tool(kTool, std::move(args14), std::nullopt);
  // Removed before the result is examined, so success and both kinds of failure leave no archive
  // behind.
  remove_folder(dir);
  if (!loaded)
    co_return std::unexpected(failed(fmt::format("Container image load failed for {}: {}", image, loaded.error().text())));
  if (!loaded->status.success()) {
    co_return std::unexpected(failed(fmt::format("Container image load failed for {}: stdout={} stderr={}", image,
                                                 utils::utf8_lossy(loaded->out), utils::utf8_lossy(loaded->err))));
  }
  spdlog::info("Apple VF: image {} loaded via Docker fallback for {}", image, fields_.container_name);
  co_return ok();
}

// Does nothing when the handle is not running, so a repeated stop succeeds without calling the
// tool.
Task<void> AppleVfHandle::stop() {
  if (!running().load()) co_return ok();
  co_return co_await stop_container();
}

// When the tool cannot run or times out, running stays true and a later stop() tries again. A
// non-zero exit is only logged, and the sandbox then counts as stopped.
Task<void> AppleVfHandle::stop_container() {
  const auto& name = fields_.container_name;
  std::vector<std::string> args15{"stop", name};
  auto out = co_await run_tool(kTool, std::move(args15), timings_.stop_timeout);
  if (!out) co_return std::unexpected(AppError::internal_error(fmt::format("container stop failed for {}: {}", name, out.error().text())));
  if (out->status.timed_out) {
    co_return std::unexpected(
        AppError::internal_error(fmt::format("container stop timed out for {} (daemon may be unresponsive)", name)));
  }
  if (!out->status.success()) spdlog::warn("container stop for {} returned non-zero: {}", name, utils::utf8_lossy(out->err));
  running().store(false);
  // The container's processes are gone; an exec client still waiting on them ends too.
  commands_.kill_all();
  co_return ok();
}

// Mounts are fixed when a container is created, so a running one is stopped, deleted and run anew;
// what was written inside it outside the mounts is lost. Otherwise the mount is just recorded, and
// run_arguments picks it up when a container is next created.
Task<void> AppleVfHandle::add_mount(models::MountConfig mount) {
  std::vector<models::MountConfig> added{mount};
  // Only the new mount is checked, before it joins the list, so a rejected one leaves the handle
  // unchanged.
  CO_TRY(cli::check_name_and_mounts(fields_.container_name, added));
  fields_.mounts.push_back(std::move(mount));
  if (!running().load()) co_return ok();
  CO_TRY(co_await stop_container());
  // Frees the name, which the run below uses again. The stop comes first so that processes inside
  // can end in order before the forced delete.
  co_await apple_vf::remove_container_by_id(fields_.container_name);
  co_return co_await run_container();
}

// A handle that has not started or run a container returns at once, so it cannot delete one of the
// same name that belongs to another. Clearing owns_container_ makes a second destroy do nothing.
Task<void> AppleVfHandle::destroy() {
  // A later sandbox of the same id must not find this one's image and mounts.
  if (!owns_container_) co_return ok();
  co_await apple_vf::remove_container_by_id(fields_.container_name);
  running().store(false);
  owns_container_ = false;
  // Ends exec clients that still wait on the deleted container.
  commands_.kill_all();
  co_return ok();
}

Task<models::ExecuteCommandResponse> AppleVfHandle::execute(std::string command) {
  // Passing commands_ registers the exec client, which lets stop and destroy end it from outside.
  // The running flag is read once, before the command begins.
  co_return co_await cli::execute_in_container(std::string(kTool), fields_.container_name, running().load(),
                                               fields_.sandbox_type, std::move(command), {}, &commands_);
}

Task<models::ExecuteCommandResponse> AppleVfHandle::execute_with_env(std::string command, EnvList env) {
  if (env.empty()) co_return co_await execute(std::move(command));
  co_return co_await cli::execute_in_container(std::string(kTool), fields_.container_name, running().load(),
                                               fields_.sandbox_type, std::move(command), std::move(env), &commands_);
}

Task<void> AppleVfHandle::run_interactive_shell(std::optional<std::string> working_dir) {
  // Unlike execute, this passes no commands_, so kill_all does not reach an interactive shell.
  co_return co_await cli::shell_in_container(std::string(kTool), fields_.container_name, running().load(),
                                             std::move(working_dir));
}

// Reports the handle's own running flag without asking the tool; the other metrics keep their
// default values.
boost::asio::awaitable<VmMetrics> AppleVfHandle::get_metrics() { co_return VmMetrics{.running = running().load()}; }

}  // namespace kel_ctrl::driver
