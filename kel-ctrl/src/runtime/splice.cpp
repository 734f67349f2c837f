/*
 * Moves bytes to a client socket without bringing them into user memory, from another socket
 * through a kernel pipe or from a file with sendfile. Both coroutines try the transfer first and
 * wait only when the kernel reports that it would block, so the sockets must be non-blocking
 * before the first attempt. The socket relay runs wholly on the caller's executor, while file
 * sends go to a pool thread in steps and come back to the caller to wait for room. Failures travel
 * in the returned outcome beside the count of bytes already sent.
 */
#include "runtime/splice.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking.hpp"

namespace kel_ctrl::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// One trip to the blocking pool sends at most this much, so that a fast client does not keep a
// pool thread from other work for the whole of a large file.
constexpr std::uint64_t kSendfileStep = 8u << 20;
// Large enough that one wake-up moves many segments; the kernel may grant less.
constexpr int kPipeSize = 1 << 20;

// Owns both descriptors and closes them on every way out of the coroutine. Copying is deleted
// because two owners would close the same descriptors twice.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    const int granted = ::fcntl(write_, F_SETPIPE_SZ, kPipeSize);
    // F_SETPIPE_SZ returns the size really set, which may differ from the request. When it is
    // refused the pipe keeps its present size, so that is read back instead.
    capacity_ = granted > 0 ? static_cast<std::size_t>(granted) : static_cast<std::size_t>(::fcntl(write_, F_GETPIPE_SZ));
  }
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return read_ >= 0; }
  int read_end() const { return read_; }
  int write_end() const { return write_; }
  std::size_t capacity() const { return capacity_; }

 private:
  int read_ = -1;
  int write_ = -1;
  std::size_t capacity_ = 0;
};

// Call this straight after the failing call, before anything else can overwrite errno.
boost::system::error_code errno_code() { return {errno, boost::system::system_category()}; }

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

asio::awaitable<boost::system::error_code> wait_writable(tcp::socket& to, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (limit.count() == 0) {
    auto [ec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
    co_return ec;
  }
  asio::steady_timer timer(to.get_executor(), limit);
  // The first wait to finish cancels the other; index 1 is the timer. Errors arrive as tuple
  // values rather than exceptions, so a failed socket wait also ends the race.
  auto won = co_await (to.async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
  if (won.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(won));
}

}  // namespace

asio::awaitable<SpliceOutcome> splice_between(tcp::socket& from, tcp::socket& to, std::optional<std::uint64_t> limit,
                                              std::chrono::milliseconds write_idle) {
  SpliceOutcome out;
  Pipe pipe;
  if (!pipe.ok()) {
    out.error = errno_code();
    co_return out;
  }
  // SPLICE_F_NONBLOCK covers only the pipe's side; a blocking socket could still stall the
  // executor's thread inside splice.
  from.native_non_blocking(true, out.error);
  if (!out.error) to.native_non_blocking(true, out.error);
  if (out.error) co_return out;

  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  // Between steps, taken equals out.moved plus in_pipe.
  std::size_t in_pipe = 0;
  std::uint64_t taken = 0;
  for (;;) {
    bool progressed = false;
    const bool all_taken = out.source_ended || (limit && taken == *limit);
    if (!all_taken && in_pipe < pipe.capacity()) {
      std::size_t want = pipe.capacity() - in_pipe;
      // Never reads past the limit, so later bytes stay in the source socket. With a limit of 100
      // and 40 taken, an empty 65536-byte pipe still asks for only 60.
      if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit - taken));
      const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, want, kFlags);
      if (n > 0) {
        in_pipe += static_cast<std::size_t>(n);
        taken += static_cast<std::uint64_t>(n);
        progressed = true;
      } else if (n == 0) {
        out.source_ended = true;
        progressed = true;
      } else if (errno != EINTR && !would_block()) {
        out.error = errno_code();
        co_return out;
      }
    }
    if (in_pipe > 0) {
      const ssize_t n = ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, in_pipe, kFlags);
      if (n > 0) {
        in_pipe -= static_cast<std::size_t>(n);
        out.moved += static_cast<std::uint64_t>(n);
        progressed = true;
      } else if (n < 0 && errno != EINTR && !would_block()) {
        out.error = errno_code();
        co_return out;
      }
    }
    // The end of the source is not the end of the work: bytes still in the pipe must go out first.
    if ((out.source_ended || (limit && taken == *limit)) && in_pipe == 0) co_return out;
    if (progressed) continue;
    // Nothing moved: bytes in the pipe wait for `to`, an empty pipe waits for `from`.
    if (in_pipe > 0) {
      out.error = co_await wait_writable(to, write_idle);
    } else {
      // No time-out applies here; write_idle limits only the waits for the receiver.
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
      out.error = ec;
    }
    if (out.error) co_return out;
  }
}

asio::awaitable<SpliceOutcome> send_file_to(std::shared_ptr<const utils::OwnedFd> file, tcp::socket& to,
                                            std::uint64_t count, std::chrono::milliseconds write_idle) {
  SpliceOutcome out;
  // Until the socket's buffer is full, then back here to wait for room.
  to.native_non_blocking(true, out.error);
  if (out.error) co_return out;
  struct Step {
    std::uint64_t moved = 0;
    int error = 0;
    bool ended = false;
  };
  const int socket = to.native_handle();
  while (out.moved < count) {
    // The job shares ownership of the file, so its descriptor stays open while a pool thread uses
    // it. A count of 20 MiB goes out in steps of at most 8, 8 and 4 MiB if the socket never fills.
    auto job = [file, socket, want = std::min(count - out.moved, kSendfileStep)] {
      Step step;
      while (step.moved < want) {
        // The null offset makes the kernel advance the file's own position, so the next step
        // resumes where this one stopped.
        const ssize_t n = ::sendfile(socket, file->get(), nullptr, static_cast<std::size_t>(want - step.moved));
        if (n > 0) {
          step.moved += static_cast<std::uint64_t>(n);
        } else if (n == 0) {
          step.ended = true;
          break;
        } else if (errno != EINTR) {
          // errno belongs to the pool thread, so its value has to travel back in the result.
          step.error = errno;
          break;
        }
      }
      return step;
    };
    const Step step = co_await blocking(shared_pool(), std::move(job));
    // Counted before the error is examined, since a step may send part of its bytes and then fail
    // or find the socket full.
    out.moved += step.moved;
    if (step.ended) {
      out.source_ended = true;
      co_return out;
    }
    if (step.error == EAGAIN || step.error == EWOULDBLOCK) {
      out.error = co_await wait_writable(to, write_idle);
      if (out.error) co_return out;
    } else if (step.error) {
      out.error = {step.error, boost::system::system_category()};
      co_return out;
    }
  }
  co_return out;
}

}  // namespace kel_ctrl::runtime
