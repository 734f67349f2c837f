#pragma once
// One non-blocking send of a head and a body: a small message then costs one system call and no
// round through the reactor. The caller writes what is left (`unsent`) the asynchronous way.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>

namespace kel_ctrl::runtime {

struct Unsent {
  std::string_view head, body;
  int error = 0;  // the socket refused the send (reset, closed): nothing more will go
  bool failed() const { return error != 0; }
  bool empty() const { return head.empty() && body.empty(); }
};

inline Unsent send_now(int fd, std::string_view head, std::string_view body) {
  std::array<iovec, 2> iov{iovec{const_cast<char*>(head.data()), head.size()},
                           iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = body.empty() ? 1 : 2;
  const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return {head, body, errno};
  const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (sent < head.size()) {
    head.remove_prefix(sent);
  } else {
    body.remove_prefix(sent - head.size());
    head = {};
  }
  return {head, body, 0};
}

}  // namespace kel_ctrl::runtime
