#include "api/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/fd_io.hpp"
#include "utils/read_file.hpp"

namespace kel_ctrl::api {
namespace {
namespace ip = boost::asio::ip;
using ip::tcp;

// IPv4 connections reach a dual-stack listener as v4-mapped addresses; the kernel keeps them
// in its IPv4 tables.
tcp::endpoint plain(const tcp::endpoint& ep) {
  const auto& a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return {ip::make_address_v4(ip::v4_mapped, a.to_v6()), ep.port()};
  return ep;
}

tcp::endpoint mapped(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return ep;
  return {ip::make_address_v6(ip::v4_mapped, ep.address().to_v4()), ep.port()};
}

void put_address(__be32 out[4], const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), b.size());
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
  }
}

enum class Diag { found, absent, unavailable };
struct DiagAnswer {
  Diag kind;
  std::uint32_t uid = 0;
};

// One exact look-up of the socket whose own end is `own` and far end `far`. Each thread keeps
// its netlink socket open: making one costs twice the query.
DiagAnswer diag_query(const tcp::endpoint& own, const tcp::endpoint& far) {
  thread_local utils::OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  thread_local std::uint32_t sequence = 0;
  if (fd.get() < 0) return {Diag::unavailable};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.header.nlmsg_seq = ++sequence;
  msg.body.sdiag_family = own.address().is_v4() ? AF_INET : AF_INET6;
  msg.body.sdiag_protocol = IPPROTO_TCP;
  msg.body.idiag_states = ~0u;
  msg.body.id.idiag_sport = htons(own.port());
  msg.body.id.idiag_dport = htons(far.port());
  put_address(msg.body.id.idiag_src, own.address());
  put_address(msg.body.id.idiag_dst, far.address());
  msg.body.id.idiag_cookie[0] = msg.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (::send(fd.get(), &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) return {Diag::unavailable};
  // The kernel queued its answer during the send, so the receive never waits; an answer left
  // over from an earlier query (none is expected) is skipped by its sequence number.
  alignas(nlmsghdr) char buf[8192];
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return {Diag::unavailable};
    int len = static_cast<int>(n);
    if (!NLMSG_OK(h, len)) return {Diag::unavailable};
    if (h->nlmsg_seq == sequence) break;
  }
  if (h->nlmsg_type == NLMSG_ERROR) {
    // ENOENT is both "no such socket" and "no handler for TCP"; the caller tells them apart.
    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    return {err->error == -ENOENT ? Diag::absent : Diag::unavailable};
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return {Diag::unavailable};
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // Without an exact match the kernel falls back to a listener on the same address and port.
  if (m->id.idiag_sport != htons(own.port()) || m->id.idiag_dport != htons(far.port())) return {Diag::absent};
  // A socket its process has closed (orphaned, or in time-wait, reported as root) has no
  // inode and no owner that could still read the answer.
  if (m->idiag_inode == 0) return {Diag::absent};
  return {Diag::found, m->idiag_uid};
}

// "0100007F:1F90": each 32-bit word of the address as the kernel prints it (host order), then
// the port.
std::string proc_key(const tcp::endpoint& ep) {
  std::string out;
  auto words = [&](const auto& bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      std::uint32_t w;
      std::memcpy(&w, bytes.data() + i, 4);
      out += fmt::format("{:08X}", w);
    }
  };
  if (ep.address().is_v4()) words(ep.address().to_v4().to_bytes());
  else words(ep.address().to_v6().to_bytes());
  out += fmt::format(":{:04X}", ep.port());
  return out;
}

std::optional<std::uint32_t> owner_from_proc_file(const char* path, const tcp::endpoint& peer,
                                                  const tcp::endpoint& server) {
  auto text = utils::read_file_bytes(path);
  if (!text) return std::nullopt;
  return owner_from_proc_table(*text, peer, server);
}

}  // namespace

std::optional<std::uint32_t> owner_from_proc_table(std::string_view table, const tcp::endpoint& peer,
                                                   const tcp::endpoint& server) {
  const std::string local = proc_key(peer), remote = proc_key(server);
  while (!table.empty()) {
    auto eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    // sl local rem st queues timer retrnsmt uid timeout inode ...
    std::string_view fields[10];
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size() && count < 10;) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields[count++] = line.substr(start, i - start);
    }
    if (count < 10 || fields[1] != local || fields[2] != remote) continue;
    if (fields[9] == "0") return std::nullopt;
    std::uint32_t uid = 0;
    for (char c : fields[7]) {
      if (c < '0' || c > '9') return std::nullopt;
      uid = uid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return uid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> loopback_socket_owner(const tcp::endpoint& peer, const tcp::endpoint& server) {
  const tcp::endpoint own = plain(peer), far = plain(server);
  if (own.address().is_v4() != far.address().is_v4()) return std::nullopt;
  // Whether socket diagnostics answer here: 0 not known yet, 1 they do, -1 they do not.
  static std::atomic<int> netlink{0};
  if (netlink.load(std::memory_order_relaxed) >= 0) {
    DiagAnswer answer = diag_query(own, far);
    if (answer.kind == Diag::found) {
      netlink.store(1, std::memory_order_relaxed);
      return answer.uid;
    }
    if (answer.kind == Diag::absent && netlink.load(std::memory_order_relaxed) == 1) return std::nullopt;
    // Our own end of this connection is open, so it must be visible where diagnostics work.
    if (answer.kind == Diag::absent && diag_query(far, own).kind == Diag::found) {
      netlink.store(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    netlink.store(-1, std::memory_order_relaxed);
    spdlog::info("Socket diagnostics unavailable; identifying local API clients through /proc/net/tcp");
  }
  if (own.address().is_v4()) {
    if (auto uid = owner_from_proc_file("/proc/net/tcp", own, far)) return uid;
    return owner_from_proc_file("/proc/net/tcp6", mapped(own), mapped(far));
  }
  return owner_from_proc_file("/proc/net/tcp6", own, far);
}

}  // namespace kel_ctrl::api
