/*
 * Sets up the daemon's logging and checks that an executable carries the virtualization
 * entitlement. The check runs codesign on a private event loop, blocking the calling thread, and
 * searches the output for the entitlement's name. Its failures come back as results that carry
 * context for the user, while a second logging set-up ends the process.
 */
#include "daemon/preflight.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "logging.hpp"
#include "proc/child.hpp"
#include "utils/unicode_text.hpp"

namespace tovvmd {

using kel_ctrl::general::Error;
using kel_ctrl::general::Result;

namespace {

// The preflight runs before the daemon's own runtime exists: the child gets one of its own.
kel_ctrl::Result<kel_ctrl::proc::Output> run_codesign(const std::filesystem::path& exe) {
  kel_ctrl::proc::Command cmd{
      .program = "codesign", .args = {"-d", "--entitlements", "-", exe.string()}, .inherit_env = true};
  boost::asio::io_context io;
  // Empty until the coroutine delivers a result; it stays empty when the coroutine threw, and then
  // failure is set instead.
  std::optional<kel_ctrl::Result<kel_ctrl::proc::Output>> ran;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, kel_ctrl::proc::run(std::move(cmd)),
                        [&](std::exception_ptr e, kel_ctrl::Result<kel_ctrl::proc::Output> r) {
                          failure = e;
                          if (!e) ran.emplace(std::move(r));
                        });
  // Returns once the spawned coroutine has finished and no work is left. The handler has run by
  // then, so its references to these locals were still valid and one of failure and ran is set.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*ran);
}

}  // namespace

void init_logging() {
  static std::atomic<bool> installed{false};
  // The atomic exchange lets exactly one caller see false, even when two threads race here.
  if (installed.exchange(true)) {
    std::fputs("tovvmd: init_logging called twice\n", stderr);
    std::abort();
  }
  kel_ctrl::logging::init();
  // The daemon writes its log lines to standard output.
  auto logger = spdlog::default_logger();
  // Drops the sinks that logging::init() installed, so a line is not written twice; the level it
  // chose is kept.
  logger->sinks().clear();
  logger->sinks().push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  // The literal Z in the pattern is true only together with the utc time type.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v", spdlog::pattern_time_type::utc);
}

std::string missing_entitlement_message(const std::filesystem::path& exe) {
  return fmt::format(
      "tovvmd is missing the `com.apple.security.virtualization` entitlement. Apple Virtualization will reject "
      "every VM config and cross-machine shell sessions will fail with \"Invalid virtual machine configuration\".\n"
      "\n"
      "Re-sign with:\n"
      "  codesign --sign - --entitlements <tovu-repo>/kel-ctrl/entitlements.xml --force {}\n"
      "\n"
      "Or re-run the installer (signs tovvm AND tovvmd):\n"
      "  (cd <tovu-repo>/kel-ctrl && ./install.sh)",
      exe.string());
}

Result<void> check_entitlements(const std::filesystem::path& exe) {
  auto ran = run_codesign(exe);
  if (!ran)
    return std::unexpected(
        Error(ran.error().text()).context("running `codesign` to inspect entitlements (is Xcode CLT installed?)"));
  // Both streams are searched, so it does not matter which one codesign writes the entitlements
  // to. The exit status is not consulted: a run that prints no entitlement ends in the message
  // below.
  auto text = kel_ctrl::utils::utf8_lossy(ran->out) + kel_ctrl::utils::utf8_lossy(ran->err);
  if (text.find(kVirtualizationEntitlement) != std::string::npos) return {};
  return kel_ctrl::general::fail(missing_entitlement_message(exe));
}

Result<void> preflight_macos_entitlements() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error(ec.message()).context("resolving current executable path"));
  return check_entitlements(exe);
}

}  // namespace tovvmd
