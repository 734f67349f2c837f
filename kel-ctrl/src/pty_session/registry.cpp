/*
 * Serves a new shell-stream connection and keeps count of the shells each sandbox holds.
 * handle_socket waits for the first message, then either opens a shell or passes the connection to
 * a running session through its command queue. Opening goes in three steps: reserve a slot, start
 * the shell with no lock held, then commit the slot into both maps. A drain in between makes the
 * commit fail, so a stop also reaches shells that were still opening. After that the session task
 * owns the connection, and tear_down takes the session out of both maps when it ends.
 */
#include "pty_session/registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "pty_session/protocol.hpp"

namespace kel_ctrl::pty_session {

namespace asio = boost::asio;
using asio::awaitable;

// Indexing creates the set on first use and the insert fills it at once, so the rule against empty
// sets holds. Adding the same id twice changes nothing.
void SandboxAccounting::add(const std::string& sandbox_id, const std::string& session_id) {
  by_sandbox_[sandbox_id].insert(session_id);
}

std::vector<std::string> SandboxAccounting::drain(const std::string& sandbox_id) {
  // Counted even when the sandbox has no registered session: an open may be in progress, and the
  // changed count is what makes its commit fail.
  ++drains_[sandbox_id];
  auto it = by_sandbox_.find(sandbox_id);
  if (it == by_sandbox_.end()) return {};
  std::vector<std::string> ids(it->second.begin(), it->second.end());
  by_sandbox_.erase(it);
  return ids;
}

void SandboxAccounting::remove(const std::string& sandbox_id, const std::string& session_id) {
  auto it = by_sandbox_.find(sandbox_id);
  if (it == by_sandbox_.end()) return;
  it->second.erase(session_id);
  if (it->second.empty()) by_sandbox_.erase(it);
}

bool SandboxAccounting::contains(const std::string& sandbox_id, const std::string& session_id) const {
  auto it = by_sandbox_.find(sandbox_id);
  return it != by_sandbox_.end() && it->second.contains(session_id);
}

// Example with limit 8: 6 registered and 2 opening give used = 8, so a ninth shell is refused;
// with 1 opening, used = 7 and the slot is granted. The ticket is the sandbox's drain count at
// this moment, 0 if it was never drained, so callers must test the optional and not the number.
std::optional<std::uint64_t> SandboxAccounting::reserve(const std::string& sandbox_id, std::size_t limit) {
  std::size_t used = 0;
  if (auto it = by_sandbox_.find(sandbox_id); it != by_sandbox_.end()) used += it->second.size();
  if (auto it = reserved_.find(sandbox_id); it != reserved_.end()) used += it->second;
  if (used >= limit) return std::nullopt;
  ++reserved_[sandbox_id];
  auto it = drains_.find(sandbox_id);
  return it == drains_.end() ? 0 : it->second;
}

bool SandboxAccounting::commit(const std::string& sandbox_id, const std::string& session_id, std::uint64_t ticket) {
  // The slot is given back before the ticket is compared, so a caller whose commit fails must not
  // call release as well: that would free another open's slot. Example: ticket 2, one drain during
  // the open makes the count 3, and the commit answers false.
  release(sandbox_id);
  auto it = drains_.find(sandbox_id);
  if ((it == drains_.end() ? 0 : it->second) != ticket) return false;
  add(sandbox_id, session_id);
  return true;
}

// A sandbox without slots is left alone, which keeps the unsigned count from wrapping below zero.
void SandboxAccounting::release(const std::string& sandbox_id) {
  auto it = reserved_.find(sandbox_id);
  if (it == reserved_.end()) return;
  if (--it->second == 0) reserved_.erase(it);
}

PtySessionRegistry::PtySessionRegistry()
    : open_shell([](sandbox::SandboxManager m, std::string id, std::uint16_t cols, std::uint16_t rows,
                    pty_shell_ssh::EnvPairs env, std::optional<std::string> cwd) {
        return pty_shell_ssh::open_ssh_pty_shell(std::move(m), std::move(id), cols, rows, std::move(env),
                                                 std::move(cwd));
      }) {}

awaitable<void> PtySessionRegistry::drop_all_for_sandbox(std::string sandbox_id) {
  std::vector<std::string> ids;
  {
    // The accounting lock is given up before the sessions lock is taken. Holding both in this
    // order would go against the lock order and could deadlock with open_new.
    auto lock = co_await accounting_lock.write();
    ids = accounting.drain(sandbox_id);
  }
  if (ids.empty()) co_return;
  std::vector<QueuePtr<SessionCommand>> senders;
  {
    auto lock = co_await sessions_lock.write();
    for (const auto& id : ids) {
      // An id may already be gone here: tear_down erases from sessions first and from the
      // accounting later.
      if (auto it = sessions.find(id); it != sessions.end()) {
        senders.push_back(std::move(it->second));
        sessions.erase(it);
      }
    }
  }
  // Pushed with no lock held. A push that waits on a full queue would otherwise keep the sessions
  // lock from a session that needs it in tear_down to finish. A failed push is ignored, as that
  // session has already ended.
  for (auto& q : senders) {
    SessionCommand shutdown{Shutdown{}};
    (void)co_await q->push(std::move(shutdown));
  }
}

// Shells still opening are not counted; they enter the map at commit.
awaitable<std::size_t> PtySessionRegistry::session_count() {
  auto lock = co_await sessions_lock.read();
  co_return sessions.size();
}

// Harmless after drop_all_for_sandbox has removed the session, since both erasures accept a
// missing id. Between the two locks the id is still in the accounting but has no queue, which
// reattach answers as expired.
awaitable<void> tear_down(RegistryPtr registry, std::string sandbox_id, std::string session_id) {
  {
    auto lock = co_await registry->sessions_lock.write();
    registry->sessions.erase(session_id);
  }
  auto lock = co_await registry->accounting_lock.write();
  registry->accounting.remove(sandbox_id, session_id);
}

// Takes references and views, so await it in the same expression that builds the message; a
// formatted temporary then lives until the send is done.
awaitable<void> send_error(const WsPtr& ws, std::string_view code, std::string_view message) {
  (void)co_await ws->send_text(error_frame(code, message));
  co_await ws->close();
}

namespace {

// The first client message, or none after `timeout`. A connection that ends yields Close or
// Error.
awaitable<std::optional<WsMessage>> first_message(const WsPtr& ws, std::chrono::milliseconds timeout) {
  auto bell = std::make_shared<Bell>(co_await asio::this_coro::executor);
  // Watched before the first look at the queue, so a message pushed after that look has a bell to
  // ring.
  ws->messages()->watch(bell);
  // Fixed once, so waking without a message does not extend the wait: woken 10 s into a 30 s
  // timeout, the loop waits for the remaining 20 s. The queue is looked at before the clock, so a
  // message that is already there wins over the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool closed = false;
    if (auto m = ws->messages()->try_pop(&closed)) co_return m;
    if (closed) co_return WsMessage{WsMessage::Kind::Error, "connection ended"};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    (void)co_await bell->wait_for(deadline - now);
  }
}

void log_session_failure(std::exception_ptr e) { log_task_failure(e, "shell-stream: session"); }

awaitable<void> open_new(RegistryPtr registry, WsPtr ws, std::string sandbox_id, sandbox::SandboxManager manager,
                         InitFrame init) {
  std::optional<std::uint64_t> ticket;
  {
    auto lock = co_await registry->accounting_lock.write();
    ticket = registry->accounting.reserve(sandbox_id, kMaxSessionsPerSandbox);
  }
  if (!ticket) {
    co_await send_error(ws, "too_many_sessions", "this sandbox already has the maximum allowed open shells");
    co_return;
  }
  // No lock is held while the shell starts, so other sandboxes are not held up; the reserved slot
  // keeps the limit meanwhile. From here each path must end in one release or one commit, or the
  // slot stays taken.
  auto shell = co_await registry->open_shell(manager, sandbox_id, init.cols, init.rows, std::move(init.env),
                                             std::move(init.cwd));
  if (!shell) {
    {
      auto lock = co_await registry->accounting_lock.write();
      registry->accounting.release(sandbox_id);
    }
    co_await send_error(ws, "open_failed", fmt::format("failed to open shell: {}", shell.error().message()));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // The session task and its command queue share this strand.
  auto strand = asio::make_strand(ex);
  std::string id = new_session_id();
  auto commands = make_queue<SessionCommand>(strand, kCommandCapacity);
  bool registered = false;
  {
    // Both maps change under both locks, so a drop sees the session in both or in neither.
    auto sessions = co_await registry->sessions_lock.write();
    auto accounting = co_await registry->accounting_lock.write();
    registered = registry->accounting.commit(sandbox_id, id, *ticket);
    if (registered) registry->sessions.insert_or_assign(id, commands);
  }
  if (!registered) {
    // The sandbox was stopped while this shell opened: it ends here, as the drop ended the
    // sessions it found (the shell's child is reaped with its handle).
    spdlog::info("shell-stream: sandbox {} dropped its sessions while a shell opened; closing it", sandbox_id);
    co_await ws->close();
    co_return;
  }
  auto task = session_task(registry, sandbox_id, id, std::move(*shell), std::move(ws), std::move(commands), init.cols,
                           init.rows);
  // Spawned after registration. A command pushed before the task first runs waits in the queue and
  // is found on its first turn.
  asio::co_spawn(strand, std::move(task), log_session_failure);
}

awaitable<void> reattach(RegistryPtr registry, WsPtr ws, std::string sandbox_id, const InitFrame& init) {
  auto id = parse_uuid(*init.session_id);
  if (!id) {
    co_await send_error(ws, "bad_session_id", "sessionId is not a UUID");
    co_return;
  }
  bool owned = false;
  {
    auto lock = co_await registry->accounting_lock.write();
    // Checked against the caller's own sandbox, so a session id from another sandbox gets the same
    // answer as an unknown one.
    owned = registry->accounting.contains(sandbox_id, *id);
  }
  QueuePtr<SessionCommand> sender;
  {
    auto lock = co_await registry->sessions_lock.write();
    if (auto it = registry->sessions.find(*id); it != registry->sessions.end()) sender = it->second;
  }
  if (!owned || !sender) {
    co_await send_error(ws, "session_expired", "no such shell session");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto replied = make_queue<bool>(ex, 1);
  SessionCommand attach{Attach{std::move(ws), std::make_shared<AttachReply>(replied), init.cols, init.rows}};
  if (!co_await sender->push(std::move(attach))) {
    spdlog::debug("shell-stream: session {} task gone, treating as expired", *id);
    co_return;
  }
  (void)co_await replied->pop();
}

}  // namespace

awaitable<void> handle_socket(RegistryPtr registry, WsPtr ws, std::string sandbox_id, sandbox::SandboxManager manager) {
  auto first = co_await first_message(ws, registry->timings.init_timeout);
  if (!first) {
    co_await send_error(ws, "init_timeout", "no init frame within 30s");
    co_return;
  }
  // Exactly one message is consumed here; later ones stay in the connection's queue for the
  // session to read.
  switch (first->kind) {
    case WsMessage::Kind::Error:
      spdlog::debug("shell-stream: socket error before init: {}", first->data);
      co_return;
    case WsMessage::Kind::Close:
      co_return;
    case WsMessage::Kind::Ping:
    case WsMessage::Kind::Pong:
      co_await send_error(ws, "bad_init", "expected init, got control frame");
      co_return;
    case WsMessage::Kind::Binary:
      co_await send_error(ws, "bad_init", "first frame must be JSON init");
      co_return;
    case WsMessage::Kind::Text:
      break;
  }
  auto control = parse_client_control(first->data);
  if (!control) {
    co_await send_error(ws, "bad_init", fmt::format("init parse: {}", control.error()));
    co_return;
  }
  auto* init = std::get_if<InitFrame>(&*control);
  if (!init) {
    co_await send_error(ws, "bad_init", "first frame must be type=init");
    co_return;
  }
  if (!init->session_id) {
    co_await open_new(std::move(registry), std::move(ws), std::move(sandbox_id), std::move(manager), std::move(*init));
  } else {
    // reattach holds init by reference. That works because it is awaited here, while the parsed
    // frame is still alive in this coroutine.
    co_await reattach(std::move(registry), std::move(ws), std::move(sandbox_id), *init);
  }
}

}  // namespace kel_ctrl::pty_session
