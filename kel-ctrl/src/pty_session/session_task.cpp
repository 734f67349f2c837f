// One shell-stream session: numbers the shell's output, keeps it until acknowledged, replays
// it to a re-attaching client, pauses the shell when too much is unacknowledged, and ends on
// the shell's exit, a shutdown, a dead input, or a detached spell without activity.
#include <chrono>
#include <deque>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "pty_session/protocol.hpp"
#include "pty_session/registry.hpp"

namespace kel_ctrl::pty_session {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Output not yet acknowledged, oldest first with rising numbers; bytes is the sum of the chunks'
// data sizes.
struct Ring {
  struct Chunk {
    std::string data;
    std::uint64_t seq = 0;
  };
  std::deque<Chunk> chunks;
  std::uint64_t bytes = 0;

  // An acknowledgement covers all chunks up to its number. Example: chunks 3, 4 and 5 hold 100, 50
  // and 20 bytes; seq 4 drops the first two and bytes goes from 170 to 20.
  void trim_through(std::uint64_t seq) {
    while (!chunks.empty() && chunks.front().seq <= seq) {
      const auto n = chunks.front().data.size();
      bytes = bytes >= n ? bytes - n : 0;
      chunks.pop_front();
    }
  }
};

// State of one session, used by a single coroutine, so its fields need no lock. The session
// outlives its connections: without one it goes on numbering and storing output until a client
// returns or the keep-alive runs out.
class Session {
 public:
  Session(RegistryPtr registry, std::string sandbox_id, std::string session_id, pty_shell_ssh::PtyShellHandle shell,
          QueuePtr<SessionCommand> commands, std::shared_ptr<Bell> bell)
      : registry_(std::move(registry)),
        sandbox_id_(std::move(sandbox_id)),
        id_(std::move(session_id)),
        shell_(std::move(shell)),
        input_(shell_.stdin),
        commands_(std::move(commands)),
        bell_(std::move(bell)) {}

  awaitable<void> run(WsPtr first) {
    spdlog::info("shell-stream: session {} starting (sandbox={})", id_, sandbox_id_);
    // A client that did not get this frame may not know the id to come back with, so the session
    // ends at once instead of waiting out the keep-alive.
    if (!co_await first->send_text(ready_frame(id_, 0))) {
      first->drop();
      co_await end();
      co_return;
    }
    attach(std::move(first));
    // One bell serves commands, output, exit and, through attach, the client's messages. The loop
    // runs a turn before it waits, so items queued before these calls are found as well.
    commands_->watch(bell_);
    shell_.output->watch(bell_);
    shell_.exit->watch(bell_);
    auto last_event = Clock::now();
    for (;;) {
      Step step = co_await turn();
      if (step == Step::Done) co_return;
      if (step == Step::Handled) {
        // Handled output counts as activity too, so a detached shell that keeps printing stays
        // alive. While paused its output is not taken, and the keep-alive can run out.
        last_event = Clock::now();
        continue;
      }
      // Nothing ready: wait for a ring, the keep-alive (detached only) or the end of the drain.
      std::optional<Clock::time_point> deadline;
      if (!conn_) deadline = last_event + registry_->timings.keep_alive;
      // The earlier limit wins. Example: detached, exit seen at 150 s, which is also the last
      // event: the keep-alive gives 210 s and the drain 153 s, so the wait ends at 153 s. With a
      // client and no exit there is no limit at all.
      if (exit_code_) deadline = deadline ? std::min(*deadline, *drain_until_) : *drain_until_;
      if (!deadline) {
        co_await bell_->wait();
        continue;
      }
      const auto now = Clock::now();
      if (now < *deadline) {
        (void)co_await bell_->wait_for(*deadline - now);
        continue;
      }
      // Tested before the keep-alive, so an exited shell ends through finish_exit. Past this point
      // the expired deadline can only be that of a detached session.
      if (exit_code_ && now >= *drain_until_) {
        co_await finish_exit();
        co_return;
      }
      spdlog::info("shell-stream: session {} grace expired, tearing down", id_);
      co_await end();
      co_return;
    }
  }

 private:
  enum class Step { Handled, Idle, Done };

  // Looks at the sources in their fixed order and handles the first that is ready.
  awaitable<Step> turn() {
    bool closed = false;
    if (auto cmd = commands_->try_pop(&closed)) {
      if (std::holds_alternative<Shutdown>(*cmd)) {
        co_await close_session();
        co_return Step::Done;
      }
      co_await on_attach(std::get<Attach>(std::move(*cmd)));
      co_return Step::Handled;
    }
    // Pausing means no longer taking chunks from the shell's output queue. If the shell exits
    // while paused, the end of output is not noticed here and the drain deadline closes the
    // session.
    if (!paused_ && !output_done_) {
      if (auto chunk = shell_.output->try_pop(&closed)) {
        co_await on_output(std::move(*chunk));
        co_return Step::Handled;
      }
      if (closed) {
        // Output may end before the exit code comes; the session then goes on and finishes when
        // the exit branch below sees the code.
        output_done_ = true;
        if (exit_code_) {
          co_await finish_exit();
          co_return Step::Done;
        }
        co_return Step::Handled;
      }
    }
    if (conn_) {
      if (auto m = conn_->messages()->try_pop(&closed)) co_return co_await on_message(std::move(*m));
      if (closed) {
        detach();
        co_return Step::Handled;
      }
    }
    if (!exit_code_) {
      auto code = shell_.exit->try_pop(&closed);
      if (code || closed) {
        // A queue closed without a code is reported as -1.
        exit_code_ = code.value_or(-1);
        // The exit can beat the last output: the frame waits for the output's end, bounded
        // in case something else keeps the terminal open.
        drain_until_ = Clock::now() + registry_->timings.exit_drain;
        if (output_done_) {
          co_await finish_exit();
          co_return Step::Done;
        }
        co_return Step::Handled;
      }
    }
    co_return Step::Idle;
  }

  awaitable<void> on_output(std::string data) {
    // Numbers start at 1, so the 0 in the first ready frame means no output yet.
    ++next_seq_;
    std::string frame = output_frame(next_seq_, data);
    ring_.bytes += data.size();
    // Stored before sending: if the send fails, the chunk is still here for the next client's
    // replay.
    ring_.chunks.push_back({std::move(data), next_seq_});
    if (conn_ && !co_await conn_->send_binary(std::move(frame))) detach();
    // Checked after adding, so the ring may pass the limit by part of a chunk: 4,190,000 + 8,192 =
    // 4,198,192 bytes pauses. Resuming needs less than 2,097,152, and the gap keeps the session
    // from flipping at each chunk.
    if (ring_.bytes >= kPauseBytes && !paused_) {
      paused_ = true;
      spdlog::debug("shell-stream: session {} pausing (ring={}b)", id_, ring_.bytes);
    }
  }

  awaitable<Step> on_message(WsMessage m) {
    switch (m.kind) {
      case WsMessage::Kind::Text:
        co_await on_control(m.data);
        co_return Step::Handled;
      case WsMessage::Kind::Binary:
        // The first byte is a tag and the rest is input. Empty messages and other tags are ignored
        // without ending the session.
        if (m.data.empty() || static_cast<unsigned char>(m.data[0]) != kInputTag) co_return Step::Handled;
        if (input_closed_) {
          co_await close_session();
          co_return Step::Done;
        }
        // A lone tag carries no input, so nothing is pushed.
        if (m.data.size() > 1) {
          std::string bytes = m.data.substr(1);
          if (!co_await input_->push(std::move(bytes))) {
            co_await close_session();
            co_return Step::Done;
          }
        }
        co_return Step::Handled;
      case WsMessage::Kind::Ping:
      case WsMessage::Kind::Pong:
        co_return Step::Handled;
      case WsMessage::Kind::Close:
        detach();
        co_return Step::Handled;
      case WsMessage::Kind::Error:
        spdlog::debug("shell-stream: session {} ws recv error: {}", id_, m.data);
        detach();
        co_return Step::Handled;
    }
    co_return Step::Handled;
  }

  awaitable<void> on_control(const std::string& text) {
    auto control = parse_client_control(text);
    if (!control) {
      spdlog::debug("shell-stream: session {} bad control frame: {}", id_, control.error());
      co_return;
    }
    if (std::holds_alternative<InitFrame>(*control)) {
      if (conn_) (void)co_await conn_->send_text(error_frame("bad_frame", "init not allowed mid-session"));
    } else if (auto* r = std::get_if<ResizeFrame>(&*control)) {
      std::pair<std::uint16_t, std::uint16_t> size{r->cols, r->rows};
      (void)co_await shell_.resize->push(size);
    } else if (auto* a = std::get_if<AckFrame>(&*control)) {
      // Acknowledgements only move forward: after 7, a late 5 or a second 7 does nothing.
      if (a->seq > last_acked_) {
        last_acked_ = a->seq;
        ring_.trim_through(a->seq);
        // Tested only here because only an acknowledgement shrinks the ring. A paused session that
        // lost its client stays paused until a new one acknowledges.
        if (paused_ && ring_.bytes < kResumeBytes) {
          paused_ = false;
          spdlog::debug("shell-stream: session {} resuming", id_);
        }
      }
    } else {
      // The shell keeps running and resizes still work; the next input ends the session.
      input_closed_ = true;
    }
  }

  // The newest client wins and the old one is closed first. Example: last number 9, acknowledged
  // up to 6: the client gets ready with 9, then chunks 7, 8 and 9. No output is taken meanwhile,
  // as the same coroutine does both, so the ring does not change under the loop and newer chunks
  // follow in order.
  awaitable<void> on_attach(Attach a) {
    if (conn_) {
      co_await conn_->close();
      detach();
    }
    WsPtr next = std::move(a.connection);
    if (!co_await next->send_text(ready_frame(id_, next_seq_))) {
      // Fired on failure too, because reattach is waiting for it. conn_ is still empty, so the
      // session just stays detached.
      a.reply->fire();
      next->drop();
      co_return;
    }
    for (const auto& chunk : ring_.chunks) {
      if (chunk.seq <= last_acked_) continue;
      if (!co_await next->send_binary(output_frame(chunk.seq, chunk.data))) {
        a.reply->fire();
        next->drop();
        co_return;
      }
    }
    a.reply->fire();
    // The re-attaching client's terminal size is applied: its window may differ from the first.
    std::pair<std::uint16_t, std::uint16_t> size{a.cols, a.rows};
    (void)shell_.resize->try_push(size);
    attach(std::move(next));
  }

  void attach(WsPtr c) {
    conn_ = std::move(c);
    conn_->messages()->watch(bell_);
  }

  // Cuts the connection without a close message; callers that want one await close() first. The
  // ring is kept for the next client.
  void detach() {
    if (!conn_) return;
    conn_->drop();
    conn_.reset();
  }

  awaitable<void> close_session() {
    if (conn_) {
      co_await conn_->close();
      detach();
    }
    co_await end();
  }

  // Reached once output has ended or the drain time is over, so the exit frame follows the output
  // that was sent.
  awaitable<void> finish_exit() {
    const int code = exit_code_.value_or(-1);
    spdlog::info("shell-stream: session {} bash exited code={}", id_, code);
    if (conn_) {
      (void)co_await conn_->send_text(exit_frame(code));
      co_await conn_->close();
      detach();
    }
    co_await end();
  }

  // Every ending passes here once: out of the registry, then queued attaches are refused.
  awaitable<void> end() {
    co_await tear_down(registry_, sandbox_id_, id_);
    // The order matters: once out of the registry no new client finds this queue, and closing it
    // makes pushes from those already holding it fail. Popping what is left destroys queued
    // attaches, which closes their replies and wakes the waiting reattach calls.
    commands_->close();
    while (commands_->try_pop()) {
    }
  }

  RegistryPtr registry_;
  std::string sandbox_id_, id_;
  // Must stay declared before input_, which is initialized from it.
  pty_shell_ssh::PtyShellHandle shell_;
  QueuePtr<std::string> input_;
  bool input_closed_ = false;
  QueuePtr<SessionCommand> commands_;
  std::shared_ptr<Bell> bell_;
  // Empty while detached.
  WsPtr conn_;
  Ring ring_;
  // next_seq_ is the number last given out, not the coming one: it is raised before use.
  std::uint64_t next_seq_ = 0, last_acked_ = 0;
  bool paused_ = false;
  bool output_done_ = false;
  std::optional<int> exit_code_;
  // Set together with exit_code_, so it may be read wherever that has a value.
  std::optional<Clock::time_point> drain_until_;
};

}  // namespace

awaitable<void> session_task(RegistryPtr registry, std::string sandbox_id, std::string session_id,
                             pty_shell_ssh::PtyShellHandle shell, WsPtr connection, QueuePtr<SessionCommand> commands,
                             std::uint16_t cols, std::uint16_t rows) {
  (void)cols;
  (void)rows;
  auto bell = std::make_shared<Bell>(co_await asio::this_coro::executor);
  // Lives in this coroutine's frame, so the shell handle is released when run returns.
  Session session(std::move(registry), std::move(sandbox_id), std::move(session_id), std::move(shell),
                  std::move(commands), std::move(bell));
  co_await session.run(std::move(connection));
}

}  // namespace kel_ctrl::pty_session
