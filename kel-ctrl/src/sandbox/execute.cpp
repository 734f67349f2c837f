// Running commands on a live sandbox, and the per-sandbox command log they feed.
#include <chrono>
#include <string>

#include <spdlog/spdlog.h>

#include "sandbox/manager.hpp"
#include "utils/log_level.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::sandbox {
namespace {

std::optional<models::LogLevel> level_of(std::string_view line) {
  auto detected = utils::detect_log_level(line);
  if (!detected) return std::nullopt;
  return static_cast<models::LogLevel>(static_cast<std::uint8_t>(*detected));
}

}  // namespace

boost::asio::awaitable<Result<models::ExecuteCommandResponse>> SandboxManager::execute(std::string sandbox_id,
                                                                                       std::string command) {
  co_return co_await execute_with_env(std::move(sandbox_id), std::move(command), {});
}

boost::asio::awaitable<Result<models::ExecuteCommandResponse>> SandboxManager::execute_with_env(std::string sandbox_id,
                                                                                                std::string command,
                                                                                                driver::EnvList env) {
  // A stopped sandbox is started first; one that names no sandbox fails there.
  {
    auto running = co_await ensure_running(sandbox_id);
    if (!running) co_return std::unexpected(std::move(running).error());
  }
  auto lease = co_await lease_shared(sandbox_id);
  if (!lease) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
  // The handle stays in its slot while the command runs: lookups still see it live. A stop
  // meanwhile retires the slot and ends the command, which then answers with what it got.
  Result<models::ExecuteCommandResponse> ran;
  if (env.empty()) {
    ran = co_await lease->handle().execute(std::move(command));
  } else {
    ran = co_await lease->handle().execute_with_env(std::move(command), std::move(env));
  }
  // A sandbox stopped or deleted meanwhile gets no log of a command that outlived it.
  const bool outlived = lease->slot()->retired();
  lease.reset();
  if (!ran) co_return std::unexpected(ran.error());
  if (outlived) co_return std::move(*ran);

  auto now = std::chrono::system_clock::now();
  std::string_view rest = ran->output;
  while (true) {
    auto nl = rest.find('\n');
    auto piece = rest.substr(0, nl);
    if (!utils::trim_ascii_space(piece).empty()) {
      models::LogEntry entry{.timestamp = now,
                             .source = models::LogSource::Stdout,
                             .level = level_of(piece),
                             .message = std::string(piece)};
      co_await add_log(sandbox_id, std::move(entry));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  co_return std::move(*ran);
}

boost::asio::awaitable<void> SandboxManager::add_log(std::string sandbox_id, models::LogEntry entry) {
  auto& logs = state_->logs;
  auto g = co_await logs.lock.write();
  auto [it, fresh] = logs.map.try_emplace(sandbox_id);
  auto& list = it->second;
  auto& bytes = state_->log_bytes[sandbox_id];
  if (fresh) bytes = 0;
  // Lines are kept whole unless one alone passes the budget: the log of a command printing
  // huge lines must not grow the daemon by a thousand of them.
  if (entry.message.size() > kMaxLogBytes) {
    std::size_t cut = kMaxLogBytes;
    while (cut > 0 && (static_cast<unsigned char>(entry.message[cut]) & 0xC0) == 0x80) --cut;
    entry.message.resize(cut);
  }
  while (!list.empty() && (list.size() >= max_log_entries_ || bytes + entry.message.size() > kMaxLogBytes)) {
    bytes -= list.front().message.size();
    list.pop_front();
  }
  bytes += entry.message.size();
  list.push_back(std::move(entry));
}

}  // namespace kel_ctrl::sandbox
