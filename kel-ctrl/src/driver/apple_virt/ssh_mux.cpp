/*
 * Runs one command through a running OpenSSH master by speaking its multiplexing protocol over a
 * Unix socket. Each packet is a 32-bit big-endian length and a payload that starts with the
 * message type. mux_run exchanges greetings, requests a session, passes three descriptors, waits
 * for the session to open, then drains both pipes until the exit message. That order is part of
 * the protocol, and each step reports its failure through MuxRun instead of throwing.
 */
#include "driver/apple_virt/ssh_mux.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kel_ctrl::driver::apple_virt {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using boost::system::error_code;

// Message types and the protocol version of the master's control socket.
constexpr std::uint32_t kHello = 0x00000001;
constexpr std::uint32_t kNewSession = 0x10000002;
constexpr std::uint32_t kDenied = 0x80000002;
constexpr std::uint32_t kFailure = 0x80000003;
constexpr std::uint32_t kExitMessage = 0x80000004;
constexpr std::uint32_t kSessionOpened = 0x80000006;
constexpr std::uint32_t kVersion = 4;
// Each connection carries a single session request, so a fixed id is enough and the id in the
// replies is skipped.
constexpr std::uint32_t kRequestId = 1;
constexpr std::uint32_t kNoEscapeChar = 0xffffffff;
// The master's replies are a few words; a longer one is not a master speaking.
constexpr std::uint32_t kMaxReply = 64 * 1024;

// Highest byte first: 0x10000002 goes out as 10 00 00 02.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// A length word and then the bytes, without a terminator; an empty string is just four zero bytes.
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// The words and strings of one reply, in order.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  // With fewer than four bytes left this gives nothing and consumes nothing, so comparing the
  // result with a message type fails and a short reply counts as a wrong one.
  std::optional<std::uint32_t> u32() {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(4);
    return v;
  }
  // A length larger than what is left yields an empty string, so a malformed reply cannot cause a
  // read past its end.
  std::string text() {
    auto n = u32();
    if (!n || *n > rest_.size()) return {};
    std::string s(rest_.substr(0, *n));
    rest_.remove_prefix(*n);
    return s;
  }

 private:
  // Only a view: the payload string has to outlive the Reader, which is why callers keep it in a
  // named local.
  std::string_view rest_;
};

// Closes its descriptor on scope exit, so the early returns of mux_run release the pipes. A value
// of -1 means nothing is owned.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

asio::awaitable<error_code> send_packet(Socket& s, const std::string& payload) {
  std::string framed;
  put_u32(framed, static_cast<std::uint32_t>(payload.size()));
  framed += payload;
  error_code ec;
  co_await asio::async_write(s, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// One reply's payload; `ec` is set at the end of the connection or on a malformed length.
asio::awaitable<std::string> read_packet(Socket& s, error_code& ec) {
  std::array<unsigned char, 4> len{};
  co_await asio::async_read(s, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::string();
  const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) |
                          std::uint32_t{len[3]};
  // Every payload starts with a four-byte type, and the upper bound is checked before the buffer
  // is allocated.
  if (n < 4 || n > kMaxReply) {
    ec = asio::error::invalid_argument;
    co_return std::string();
  }
  std::string payload(n, '\0');
  co_await asio::async_read(s, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
  co_return payload;
}

// The master takes each descriptor as the control message of a one-byte message.
asio::awaitable<error_code> send_fd(Socket& s, int fd) {
  // Repeats until the one byte that carries the descriptor is sent. A full socket buffer or an
  // interrupted call waits for writability first; other errors end the loop.
  while (true) {
    char byte = 0;
    iovec iov{&byte, 1};
    // The buffer is accessed as a cmsghdr, so it needs that type's alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    if (::sendmsg(s.native_handle(), &msg, MSG_NOSIGNAL) == 1) co_return error_code{};
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return error_code(errno, boost::system::system_category());
    }
    error_code ec;
    co_await s.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
}

// The session's exit value, or nothing when the master closed without one (the command was
// ended by a signal, or the connection to the guest went away).
asio::awaitable<std::optional<std::uint32_t>> exit_value(Socket& s) {
  // Other messages that arrive before the exit message are skipped.
  while (true) {
    error_code ec;
    std::string reply = co_await read_packet(s, ec);
    if (ec) co_return std::nullopt;
    Reader r(reply);
    if (r.u32() != kExitMessage) continue;
    (void)r.u32();  // the session id: one session per connection
    co_return r.u32();
  }
}

std::string os_text(int err) { return std::strerror(err); }

}  // namespace

asio::awaitable<MuxRun> mux_run(std::filesystem::path socket, std::string command) {
  using namespace asio::experimental::awaitable_operators;
  MuxRun run;
  auto ex = co_await asio::this_coro::executor;
  Socket s(ex);
  error_code ec;
  co_await s.async_connect(asio::local::stream_protocol::endpoint(socket.string()),
                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    run.error = fmt::format("control socket {}: {}", socket.string(), ec.message());
    co_return run;
  }
  // send_fd calls sendmsg directly. Without non-blocking mode a full socket buffer would stall the
  // executor's thread instead of returning EAGAIN.
  s.native_non_blocking(true, ec);

  std::string hello;
  put_u32(hello, kHello);
  put_u32(hello, kVersion);
  if (auto e = co_await send_packet(s, hello)) {
    run.error = fmt::format("control socket {}: {}", socket.string(), e.message());
    co_return run;
  }
  {
    std::string greeting = co_await read_packet(s, ec);
    Reader r(greeting);
    if (ec || r.u32() != kHello || r.u32() != kVersion) {
      run.error = fmt::format("control socket {}: no greeting of protocol version {}", socket.string(), kVersion);
      co_return run;
    }
  }

  int out_fds[2] = {-1, -1}, err_fds[2] = {-1, -1};
  if (::pipe2(out_fds, O_CLOEXEC) != 0) {
    run.error = fmt::format("pipe: {}", os_text(errno));
    co_return run;
  }
  // Wrapped before the second pipe is made, so a failure there still closes the first pair.
  OwnedFd out_read(out_fds[0]), out_write(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) {
    run.error = fmt::format("pipe: {}", os_text(errno));
    co_return run;
  }
  OwnedFd err_read(err_fds[0]), err_write(err_fds[1]);
  OwnedFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.fd < 0) {
    run.error = fmt::format("/dev/null: {}", os_text(errno));
    co_return run;
  }

  std::string request;
  put_u32(request, kNewSession);
  put_u32(request, kRequestId);
  put_string(request, "");
  for (int flag = 0; flag < 4; ++flag) put_u32(request, 0);  // tty, X11, agent, subsystem
  put_u32(request, kNoEscapeChar);
  put_string(request, "");  // terminal type: no terminal
  put_string(request, command);
  // Set before the write: after a failed write it is unknown how much the master received, so from
  // here on the command may have run.
  run.sent = true;
  if (auto e = co_await send_packet(s, request)) {
    run.error = fmt::format("control socket {}: {}", socket.string(), e.message());
    co_return run;
  }
  // The order gives the descriptors their meaning: stdin, stdout, then stderr.
  for (int fd : {null_in.fd, out_write.fd, err_write.fd}) {
    if (auto e = co_await send_fd(s, fd)) {
      run.error = fmt::format("control socket {}: passing the session's stdio: {}", socket.string(), e.message());
      co_return run;
    }
  }
  // The master holds its own copies now: the pipes end when the session does.
  null_in.reset();
  out_write.reset();
  err_write.reset();

  {
    std::string reply = co_await read_packet(s, ec);
    Reader r(reply);
    const auto type = r.u32();
    if (ec) {
      run.error = fmt::format("control master closed before the session opened: {}", ec.message());
      co_return run;
    }
    if (type == kDenied || type == kFailure) {
      (void)r.u32();
      run.error = fmt::format("control master refused the session: {}", r.text());
      // A refusal proves the command did not start, so the caller may retry it.
      run.sent = false;
      co_return run;
    }
    if (type != kSessionOpened) {
      run.error = fmt::format("control master answered the session request with message {:#x}", type.value_or(0));
      co_return run;
    }
  }

  proc::Output output;
  std::optional<asio::posix::stream_descriptor> out_pipe, err_pipe;
  // The exchange moves ownership to the stream descriptor; leaving the number in OwnedFd would
  // close it twice.
  out_pipe.emplace(ex, std::exchange(out_read.fd, -1));
  err_pipe.emplace(ex, std::exchange(err_read.fd, -1));
  // All three waits run together. Waiting for the exit message before reading would hang a command
  // that fills a pipe and blocks on its output.
  auto [out_cut, err_cut, value] =
      co_await (proc::read_to_end(out_pipe, output.out) && proc::read_to_end(err_pipe, output.err) && exit_value(s));
  output.out_truncated = out_cut;
  output.err_truncated = err_cut;
  // Only the low byte counts as the exit code: 259 becomes 3. Without a reported value the code is
  // 255.
  output.status.code = value ? static_cast<int>(*value & 0xff) : 255;
  run.output = std::move(output);
  co_return run;
}

}  // namespace kel_ctrl::driver::apple_virt
