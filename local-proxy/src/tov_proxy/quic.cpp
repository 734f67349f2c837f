/*
 * Carries QUIC connections over one UDP socket or a relay, with ngtcp2 for the protocol and GnuTLS
 * for TLS 1.3; a peer is known by the Ed25519 key in its certificate. Datagrams come in through
 * Core, which finds the Conn by connection id; library callbacks then fill StreamState and wake
 * readers. Written bytes wait in StreamState until Conn packs them into packets and stay there
 * until acknowledged. This state has no locks, so work on it has to run on the endpoint's strand.
 * Dropping a connection's last handle closes it.
 */
#include "tov_proxy/quic.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <spdlog/spdlog.h>

#include "result.hpp"
#include "tov_proxy/relay_link.hpp"

namespace tov_proxy {
namespace asio = boost::asio;
using asio::ip::udp;
using kel_ctrl::general::fail;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Length of the connection ids issued here. Short-header packets do not state the length of their
// id, so on_datagram has to assume this one; ids of another length would not be found.
constexpr std::size_t kCidLen = 18;
// Limit on the bytes of one stream that are queued or sent but not yet acknowledged; writers wait
// once it is reached.
constexpr std::size_t kSendBuffer = 4u << 20;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// Has to stay below kIdleTimeout, so that a connection without traffic is kept up.
constexpr auto kKeepAlive = std::chrono::seconds(10);
// Datagrams read in one go before the connections they reached write: one ACK then covers
// the batch and the readers take the batch's bytes in one piece.
constexpr int kReadBatch = 32;

// Nanoseconds from a clock that does not go back. The library's expiry times are compared with
// this value in arm_timer, so the timestamps given to the library must come from the same clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void random_bytes(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Wakes every coroutine waiting on it; waiters re-check their condition.
class Notify {
 public:
  // The timer does not expire by itself; notify cancels the waits pending at that moment. A notify
  // with no one waiting is lost, so a waiter must check its condition right before it waits, with
  // no suspension in between.
  explicit Notify(const Executor& ex) : t_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() { co_await t_.async_wait(kTuple); }
  void notify() { t_.cancel(); }

 private:
  asio::steady_timer t_;
};

std::string cid_key(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Stream buffers of about kBufferSize pass whole between readers, the library and the peer's
// acknowledgements; each thread keeps a few that came back, so a steady transfer neither
// allocates nor faults in fresh memory for every one.
constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::size_t kSpareBuffers = 8;
thread_local std::vector<std::string> spare_buffers;

// Keeps a buffer if its capacity lies between 256 and 512 KiB: a smaller one would have to grow
// again, a larger one would tie up memory. A refused buffer stays with the caller. With 8 spares a
// thread holds at most 4 MiB.
void recycle_buffer(std::string&& b) {
  if (b.capacity() < kBufferSize || b.capacity() > 2 * kBufferSize || spare_buffers.size() >= kSpareBuffers) return;
  spare_buffers.push_back(std::move(b));
}

}  // namespace

// Requests above kBufferSize leave the spares alone, as those may be too small. Clearing a reused
// buffer keeps its capacity, so the reserve that follows allocates nothing.
std::string stream_buffer(std::size_t capacity) {
  std::string b;
  if (capacity <= kBufferSize && !spare_buffers.empty()) {
    b = std::move(spare_buffers.back());
    spare_buffers.pop_back();
    b.clear();
  }
  b.reserve(capacity);
  return b;
}

void give_back_buffer(std::string&& buffer) { recycle_buffer(std::move(buffer)); }

namespace detail {

// Gives the datagram size to use towards a remote endpoint, or 0 to leave the size to the library.
// The relay is checked first because a relayed connection carries a made-up address.
std::size_t udp_payload_limit(const udp::endpoint& remote, bool relayed) {
  // 64 KiB less the IPv6 and UDP headers: what the loopback interface's MTU carries.
  constexpr std::size_t kLoopbackPayload = 65488;
  if (relayed) return 0;
  auto a = remote.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_loopback() ? kLoopbackPayload : 0;
}

// The endpoint's key with a self-signed certificate for it; the id is the raw 32-byte public key.
// TLS sessions refer to cred, so the identity must outlive them, which it does because Conn holds
// Core and Core holds this.
struct Identity {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  EndpointId id{};
  ~Identity() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

// Makes a new key, so an endpoint has a new id after each bind. On an early return ~Identity
// releases what exists so far, since handles not yet made are null.
Result<std::shared_ptr<Identity>> make_identity() {
  auto idn = std::make_shared<Identity>();
  auto bad = [](const char* what, int rv) { return fail(fmt::format("{}: {}", what, gnutls_strerror(rv))); };
  int rv = gnutls_x509_privkey_init(&idn->key);
  if (rv < 0) return bad("key", rv);
  rv = gnutls_x509_privkey_generate(idn->key, GNUTLS_PK_EDDSA_ED25519, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0);
  if (rv < 0) return bad("generate key", rv);
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{}, y{}, k{};
  // For Ed25519 the public key comes back in x; the curve has no use for y.
  rv = gnutls_x509_privkey_export_ecc_raw(idn->key, &curve, &x, &y, &k);
  if (rv < 0 || x.size != 32) return bad("export key", rv);
  std::memcpy(idn->id.data(), x.data, 32);
  gnutls_free(x.data);
  gnutls_free(y.data);
  gnutls_free(k.data);

  gnutls_x509_crt_init(&idn->crt);
  gnutls_x509_crt_set_version(idn->crt, 3);
  std::uint8_t serial[16];
  random_bytes(serial, sizeof serial);
  // A certificate serial number is a signed integer and has to be positive, so the top bit is
  // cleared.
  serial[0] &= 0x7f;
  gnutls_x509_crt_set_serial(idn->crt, serial, sizeof serial);
  const auto t = std::time(nullptr);
  // Starts an hour in the past to allow for clocks that differ; verify_cb goes by the key and does
  // not look at these dates.
  gnutls_x509_crt_set_activation_time(idn->crt, t - 3600);
  gnutls_x509_crt_set_expiration_time(idn->crt, t + 10 * 365 * 86400);
  gnutls_x509_crt_set_dn(idn->crt, "CN=tov-proxy", nullptr);
  gnutls_x509_crt_set_key(idn->crt, idn->key);
  rv = gnutls_x509_crt_sign2(idn->crt, idn->crt, idn->key, GNUTLS_DIG_SHA512, 0);
  if (rv < 0) return bad("sign certificate", rv);
  gnutls_certificate_allocate_credentials(&idn->cred);
  rv = gnutls_certificate_set_x509_key(idn->cred, &idn->crt, 1, idn->key);
  if (rv < 0) return bad("install certificate", rv);
  return idn;
}

// The Ed25519 key of the peer's certificate.
std::optional<EndpointId> peer_key(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n < 1) return std::nullopt;
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  std::optional<EndpointId> out;
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 && gnutls_pubkey_import_x509(pub, crt, 0) >= 0) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{};
    if (gnutls_pubkey_export_ecc_raw(pub, &curve, &x, nullptr) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        out.emplace();
        std::memcpy(out->data(), x.data, 32);
      }
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(pub);
  gnutls_x509_crt_deinit(crt);
  return out;
}

// Signs with the endpoint's key, so whoever knows the id can check the result; bind passes this to
// the relay link to answer its challenge.
Result<std::string> sign_with(const Identity& idn, std::string_view data) {
  gnutls_privkey_t pk;
  gnutls_privkey_init(&pk);
  int rv = gnutls_privkey_import_x509(pk, idn.key, 0);
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), static_cast<unsigned>(data.size())};
  gnutls_datum_t sig{};
  if (rv >= 0) rv = gnutls_privkey_sign_data2(pk, GNUTLS_SIGN_EDDSA_ED25519, 0, &in, &sig);
  gnutls_privkey_deinit(pk);
  if (rv < 0) return fail(fmt::format("sign: {}", gnutls_strerror(rv)));
  std::string out(reinterpret_cast<char*>(sig.data), sig.size);
  gnutls_free(sig.data);
  return out;
}

// One stream as both the library's callbacks and the handles see it. Handles hold it by
// shared_ptr, so received bytes can still be read after the connection has dropped the stream. The
// two directions fail separately, through serr and rerr.
struct StreamState {
  // Received bytes gather in blocks of about this size: a reader takes a whole block without a
  // copy, and a growing buffer is never copied into a larger one.
  static constexpr std::size_t kRecvBlock = kBufferSize;
  explicit StreamState(const Executor& ex, std::int64_t sid) : id(sid), changed(ex) {}
  std::int64_t id;
  std::deque<std::string> rblocks;
  std::size_t rpos = 0;  // into rblocks.front()
  bool rfin = false;
  std::optional<std::string> rerr;
  // Bytes written but not fully acknowledged. The library keeps pointers into them for
  // retransmission, so a chunk must neither change nor move; a deque leaves its elements in place
  // when others come and go at its ends.
  std::deque<std::string> chunks;
  // Stream offsets with base <= sent <= end: base is the first byte of chunks.front(), sent the
  // first not yet given to the library, end the first not yet written. With 100 bytes written, 60
  // sent and none acknowledged they are 0, 60 and 100.
  std::uint64_t base = 0, sent = 0, end = 0;
  // fin_wanted is set by finish, fin_sent once the library has taken the end along with the last
  // byte. blocked takes the stream out of the current write_pending call when flow control stops
  // it.
  bool fin_wanted = false, fin_sent = false, blocked = false;
  std::optional<std::string> serr;
  // Set when the library has dropped the stream or the connection is over; the id must not be
  // passed to the library after that.
  bool closed = false;
  Notify changed;

  void received(const char* p, std::size_t n) {
    // A block is reserved at full size and left behind before an append would outgrow it, so
    // append does not reallocate. The callback passes n > 0, which keeps empty blocks out of the
    // queue; readers rely on that to tell data from the end.
    if (rblocks.empty() || rblocks.back().size() + n > kRecvBlock) {
      rblocks.push_back(stream_buffer(std::max(n, kRecvBlock)));
    }
    rblocks.back().append(p, n);
  }
};

// State of one endpoint. by_cid maps connection ids to their Conn and holds the connections; as
// Conn points back to Core, the two keep each other alive until terminate removes the ids or
// close_all clears the map.
struct Core : std::enable_shared_from_this<Core> {
  Core(Executor ex, udp::socket s) : strand(ex), sock(std::move(s)), incoming_changed(ex), online_changed(ex) {}
  Executor strand;
  udp::socket sock;
  bool ipv6 = false;
  bool wildcard = false;
  std::shared_ptr<Identity> idn;
  std::vector<std::string> alpns;
  std::vector<std::string> relays;
  std::chrono::milliseconds dial_attempt{5000};
  std::map<std::string, std::shared_ptr<Conn>> by_cid;
  std::deque<std::shared_ptr<Conn>> incoming;
  Notify incoming_changed;
  bool closed = false;
  bool is_online = false;
  Notify online_changed;
  std::shared_ptr<RelayLink> relay;
  // Connections that read packets since they last wrote.
  std::vector<std::shared_ptr<Conn>> write_due;

  asio::awaitable<void> recv_loop();
  // Hands a datagram to its connection; the connection answers at the next flush_writes.
  void on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from, bool relayed,
                   const EndpointId* relay_peer);
  void flush_writes();
  void send(const udp::endpoint& to, const std::uint8_t* p, std::size_t n, const std::optional<EndpointId>& via_relay);
  // Packets of `lens` bytes each, `stride` apart from `base`, in one system call where it can:
  // the receiver then wakes once for the lot instead of once per packet.
  void send_burst(const udp::endpoint& to, const std::uint8_t* base, std::size_t stride, const std::size_t* lens,
                  std::size_t n, const std::optional<EndpointId>& via_relay);
  void close_all();
  udp::endpoint map_for_socket(udp::endpoint ep) const;
};

// One QUIC connection. The library and GnuTLS keep its address, as user data and through ref, so
// it must not move and lives in a shared_ptr. While it is open, by_cid and its timer loop keep it
// alive.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Core> c, bool server_side)
      : core(std::move(c)), server(server_side), timer(core->strand), changed(core->strand) {}
  ~Conn() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
  std::shared_ptr<Core> core;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  udp::endpoint local_ep, remote_ep;
  ngtcp2_path path{};
  // Set when the path is the relay: datagrams go to this endpoint through the home relay.
  std::optional<EndpointId> via_relay;
  // expected is the key a dialling client demands and stays empty on a server; remote is the key
  // the peer showed in the handshake.
  std::optional<EndpointId> expected, remote;
  bool handshake_done = false, closed = false;
  // write_due means the connection is in Core's list for the next flush_writes, write_scheduled
  // that a posted write_pending is on its way. Each keeps its own kind of request from being
  // queued twice.
  bool write_due = false;
  bool write_scheduled = false;
  // The deadline the timer waits for; a later one from the library leaves it be (the timer
  // then fires early and re-arms), which spares re-arming it after every packet.
  ngtcp2_tstamp timer_at = UINT64_MAX;
  std::string close_reason;
  std::vector<std::string> cids;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  asio::steady_timer timer;
  Notify changed;
  // Room for a burst of packets written before any is sent.
  static constexpr std::size_t kPacketRoom = 64 * 1024;
  static constexpr std::size_t kBurst = 8;
  // Eight slots of 64 KiB, half a MiB per connection; slot i starts at i * kPacketRoom.
  // close_local writes into the first slot too.
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kBurst * kPacketRoom);

  // The library's path holds pointers into local_ep and remote_ep, so both have to be set before
  // init and left alone afterwards.
  void set_path() {
    path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local_ep.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_ep.size());
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote_ep.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_ep.size());
  }
  Result<void> init_tls(const std::string& alpn);
  Result<void> init(const ngtcp2_pkt_hd* hd, const std::string& alpn);
  // Makes packets with this id reach the connection. remove_cid_cb takes an id out of by_cid but
  // leaves it in cids, so terminate checks that an entry is still its own before erasing it.
  void add_cid(const std::uint8_t* p, std::size_t n) {
    cids.push_back(cid_key(p, n));
    core->by_cid[cids.back()] = shared_from_this();
  }
  void on_packet(const std::uint8_t* data, std::size_t n);
  void write_pending();
  // write_pending once the running handler is done: writes that follow one another then go
  // out together, and a packet is not cut short at the end of each.
  void schedule_write() {
    if (write_scheduled) return;
    write_scheduled = true;
    asio::post(core->strand, [self = shared_from_this()] {
      // Cleared before writing, so a request made during the write is posted anew and not lost.
      self->write_scheduled = false;
      self->write_pending();
    });
  }
  void arm_timer();
  asio::awaitable<void> timer_loop();
  void close_local(std::string reason);
  void terminate(std::string reason);
  std::pair<SendStream, RecvStream> make_pair(std::shared_ptr<ConnHandle> h, std::shared_ptr<StreamState> s);
  void release_send(StreamState& s);
  void release_recv(StreamState& s);
};

// Held by the Endpoint and, through ConnHandle, by its connections and streams; when the last of
// them goes, the endpoint closes. recv_loop holds Core and not this guard, otherwise the loop
// would keep the endpoint open.
struct EndpointGuard {
  explicit EndpointGuard(std::shared_ptr<Core> c) : core(std::move(c)) {}
  EndpointGuard(const EndpointGuard&) = delete;
  std::shared_ptr<Core> core;
  ~EndpointGuard() {
    auto c = core;
    // The destructor may run off the strand, so closing is dispatched there with a pointer of its
    // own that outlives the guard.
    asio::dispatch(c->strand, [c] { c->close_all(); });
  }
};

// Shared by a Connection and its streams. by_cid and the timer loop also refer to the Conn, so the
// Conn's own count cannot tell when its users are done; this handle can, and closes the connection
// then.
struct ConnHandle {
  ConnHandle(std::shared_ptr<Conn> c, std::shared_ptr<EndpointGuard> g) : conn(std::move(c)), guard(std::move(g)) {}
  ConnHandle(const ConnHandle&) = delete;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<EndpointGuard> guard;
  ~ConnHandle() {
    auto c = conn;
    asio::dispatch(c->core->strand, [c] { c->close_local("connection released"); });
  }
};

}  // namespace detail

using detail::Conn;
using detail::ConnHandle;
using detail::Core;
using detail::StreamState;

struct SendStream::Impl {
  Impl(std::shared_ptr<ConnHandle> hh, std::shared_ptr<StreamState> ss) : h(std::move(hh)), s(std::move(ss)) {}
  Impl(const Impl&) = delete;
  std::shared_ptr<ConnHandle> h;
  std::shared_ptr<StreamState> s;
  // The body runs before the member h is destroyed, so the stream's release is dispatched ahead of
  // the close that dropping the last ConnHandle brings.
  ~Impl() {
    auto c = h->conn;
    auto st = s;
    asio::dispatch(c->core->strand, [c, st] { c->release_send(*st); });
  }
};
struct RecvStream::Impl {
  Impl(std::shared_ptr<ConnHandle> hh, std::shared_ptr<StreamState> ss) : h(std::move(hh)), s(std::move(ss)) {}
  Impl(const Impl&) = delete;
  std::shared_ptr<ConnHandle> h;
  std::shared_ptr<StreamState> s;
  ~Impl() {
    auto c = h->conn;
    auto st = s;
    asio::dispatch(c->core->strand, [c, st] { c->release_recv(*st); });
  }
};

namespace {

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

// Looked up at the time of the call, because conn is still null when init_tls stores the
// reference.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// The library asks for further ids to offer the peer. Each is registered at once, because the peer
// may switch to it as soon as it hears of it.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  conn_of(ud)->add_cid(cid->data, cid->datalen);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = conn_of(ud);
  c->core->by_cid.erase(cid_key(cid->data, cid->datalen));
  return 0;
}

// A server connection enters the accept queue here and nowhere else, so accept hands out peers
// whose certificate key has been read by verify_cb. On a client the notify wakes attempt.
int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = conn_of(ud);
  c->handshake_done = true;
  if (c->server) {
    c->core->incoming.push_back(c->shared_from_this());
    c->core->incoming_changed.notify();
  }
  c->changed.notify();
  return 0;
}

std::shared_ptr<StreamState> stream_of(Conn* c, std::int64_t sid) {
  auto it = c->streams.find(sid);
  return it == c->streams.end() ? nullptr : it->second;
}

// A stream opened by the peer goes into streams, where the callbacks find it, and into incoming,
// where accept_bi does. open_bi enters locally opened ones itself.
int stream_open_cb(ngtcp2_conn*, std::int64_t sid, void* ud) {
  auto* c = conn_of(ud);
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  auto s = std::make_shared<StreamState>(c->core->strand, sid);
  c->streams[sid] = s;
  c->incoming.push_back(s);
  c->changed.notify();
  return 0;
}

// The data is valid during the callback alone, so it is copied into the stream's blocks. Credit is
// given later, in consumed, so a slow reader holds the sender back.
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  auto s = stream_of(conn_of(ud), sid);
  if (!s) return 0;
  if (len > 0) s->received(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rfin = true;
  s->changed.notify();
  return 0;
}

// Chunks leave from the front once they are covered in full. With base 0 and chunks of 100 and 50
// bytes, an upto of 120 frees the first and moves base to 100; the second stays until 150. The
// notify wakes writers waiting for space.
int acked_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto s = stream_of(conn_of(ud), sid);
  if (!s) return 0;
  const auto upto = offset + len;
  while (!s->chunks.empty() && s->base + s->chunks.front().size() <= upto) {
    s->base += s->chunks.front().size();
    recycle_buffer(std::move(s->chunks.front()));
    s->chunks.pop_front();
  }
  s->changed.notify();
  return 0;
}

// Errors are set just for a direction that has not ended properly, so a reader whose end arrived
// still gets its buffered bytes and then 0. The local shared_ptr keeps the state alive past the
// erase.
int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t sid, std::uint64_t, void* ud, void*) {
  auto* c = conn_of(ud);
  auto s = stream_of(c, sid);
  if (!s) return 0;
  s->closed = true;
  if (!s->rfin && !s->rerr) s->rerr = "stream closed";
  if (!s->fin_sent && !s->serr) s->serr = "stream closed";
  s->changed.notify();
  c->streams.erase(sid);
  return 0;
}

// A reset after the end has arrived changes nothing. Bytes received before a reset stay readable,
// because readable looks at the blocks before rerr.
int stream_reset_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto s = stream_of(conn_of(ud), sid);
  if (s && !s->rfin) {
    s->rerr = fmt::format("stream reset by peer (code {})", code);
    s->changed.notify();
  }
  return 0;
}

int stop_sending_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  auto s = stream_of(conn_of(ud), sid);
  if (s && !s->serr) {
    s->serr = fmt::format("stream stopped by peer (code {})", code);
    s->changed.notify();
  }
  return 0;
}

int extend_stream_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
  auto s = stream_of(conn_of(ud), sid);
  if (s) s->blocked = false;
  return 0;
}

// open_bi waits on changed when the peer's stream limit is used up; a raised limit has to wake it.
int extend_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  conn_of(ud)->changed.notify();
  return 0;
}

// Checks the peer's certificate key during the handshake: a client accepts only the key it
// dialled; a server takes the key as the remote endpoint id.
int verify_cb(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = static_cast<Conn*>(ref->user_data);
  auto key = detail::peer_key(s);
  if (!key) return GNUTLS_E_CERTIFICATE_ERROR;
  // Certificates are self-signed, so the key itself is compared with the dialled id. A non-zero
  // return makes GnuTLS fail the handshake.
  if (c->expected && *c->expected != *key) return GNUTLS_E_CERTIFICATE_ERROR;
  c->remote = *key;
  return 0;
}

// The ngtcp2_crypto entries are ready-made handlers of the crypto helper; the rest tie the library
// to Conn and StreamState. Client and server differ in how their first keys are derived, and Retry
// packets go to clients alone.
ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stop_sending_cb;
  cb.extend_max_stream_data = extend_stream_cb;
  cb.extend_max_local_streams_bidi = extend_bidi_cb;
  return cb;
}

}  // namespace

namespace detail {

Result<void> Conn::init_tls(const std::string& alpn) {
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&tls, flags) < 0) return fail("TLS session");
  // AES-128-GCM first: the cheapest suite per byte where AES instructions exist, and the one
  // TLS 1.3 stacks commonly prefer; the others stay offered.
  constexpr const char* kPriorities =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
      "%DISABLE_TLS13_COMPAT_MODE";
  if (gnutls_priority_set_direct(tls, kPriorities, nullptr) < 0)
    return fail("TLS priorities");
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                  : ngtcp2_crypto_gnutls_configure_client_session(tls);
  if (rv != 0) return fail("QUIC TLS session");
  ref.get_conn = get_conn;
  ref.user_data = this;
  gnutls_session_set_ptr(tls, &ref);
  gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, core->idn->cred);
  gnutls_session_set_verify_function(tls, verify_cb);
  // The client has to show a certificate as well, because the server takes the remote id from it.
  if (server) gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  if (server) {
    for (auto& a : core->alpns) protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  } else {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())), static_cast<unsigned>(alpn.size())});
  }
  // With MANDATORY the handshake fails when no protocol matches, instead of going on without one.
  if (gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY) < 0)
    return fail("ALPN");
  return {};
}

// Sets up TLS, the library connection and the timer loop. The endpoints, via_relay and, on a
// client, expected must be set before. hd is the header of the client's first packet on a server
// and null on a client. The id is registered after the last step that can fail, so a failed init
// leaves nothing in by_cid.
Result<void> Conn::init(const ngtcp2_pkt_hd* hd, const std::string& alpn) {
  if (auto r = init_tls(alpn); !r) return r;
  set_path();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  // Limits up to which the library may widen the receive windows, which start at 1 MiB per stream
  // and 4 MiB per connection below.
  settings.max_window = 24u << 20;
  settings.max_stream_window = 16u << 20;
  settings.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleTimeout).count();
  if (const auto limit = udp_payload_limit(remote_ep, via_relay.has_value())) {
    // Without this the library would hold packets at its cautious initial size until probing
    // raised it; the loopback size is known, so probing is off as well.
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.max_tx_udp_payload_size = limit;
    settings.no_pmtud = 1;
  }
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 1u << 20;
  params.initial_max_stream_data_bidi_remote = 1u << 20;
  params.initial_max_data = 4u << 20;
  // A client grants no streams and neither side grants one-way ones, so streams are opened by
  // clients and accepted by servers.
  params.initial_max_streams_bidi = server ? 128 : 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleTimeout).count();
  params.max_ack_delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(1)).count();
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  auto cb = callbacks(server);
  int rv;
  if (server) {
    // The client compares this parameter with the id it first used, so it has to be taken from the
    // packet as received.
    params.original_dcid = hd->dcid;
    rv = ngtcp2_conn_server_new(&conn, &hd->scid, &scid, &path, hd->version, &cb, &settings, &params, nullptr, this);
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = kCidLen;
    random_bytes(dcid.data, kCidLen);
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
  }
  if (rv != 0) return fail(fmt::format("QUIC connection: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  // Pings from one side are enough: the ping restarts the server's idle timer and its
  // acknowledgement the client's.
  if (!server) ngtcp2_conn_set_keep_alive_timeout(conn, std::chrono::duration_cast<std::chrono::nanoseconds>(kKeepAlive).count());
  add_cid(scid.data, scid.datalen);
  asio::co_spawn(core->strand, timer_loop(), asio::detached);
  return {};
}

// Feeds one datagram to the library, whose callbacks run inside the call. Replies are not written
// here: the connection puts itself on Core's write_due list, and whoever passed the datagram in
// must call flush_writes after the batch.
void Conn::on_packet(const std::uint8_t* data, std::size_t n) {
  if (closed) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, n, now_ts());
  if (rv != 0) {
    // In these two cases the connection ends without a close packet, as the peer has closed
    // already or is to get no answer; the other errors tell the peer first.
    if (rv == NGTCP2_ERR_DRAINING) return terminate("closed by peer");
    if (rv == NGTCP2_ERR_DROP_CONN) return terminate("connection dropped");
    if (rv == NGTCP2_ERR_CRYPTO) return close_local(fmt::format("handshake failed: {}", ngtcp2_strerror(rv)));
    return close_local(fmt::format("connection error: {}", ngtcp2_strerror(rv)));
  }
  if (!write_due) {
    write_due = true;
    core->write_due.push_back(shared_from_this());
  }
}

// Packs what the streams and the library have to send into packets until there is nothing left or
// congestion control or pacing holds it back. A round fills at most one slot of out, and eight
// full slots are sent together.
void Conn::write_pending() {
  if (closed || !conn) return;
  const auto ts = now_ts();
  std::array<std::size_t, kBurst> lens{};
  std::size_t queued = 0;
  auto send_queued = [&] {
    if (queued > 0) core->send_burst(remote_ep, out.data(), kPacketRoom, lens.data(), queued, via_relay);
    queued = 0;
  };
  for (int guard = 0; guard < 4096; ++guard) {
    std::shared_ptr<StreamState> pick;
    // streams is ordered by id, so the lowest stream with unsent bytes or an unsent end is chosen.
    // With none, sid stays -1 and the round writes acknowledgements, handshake data and other
    // frames of the library's own.
    for (auto& [sid, s] : streams) {
      if (s->blocked || s->fin_sent || s->serr) continue;
      if (s->sent < s->end || s->fin_wanted) {
        pick = s;
        break;
      }
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::uint32_t flags = 0;
    std::int64_t sid = -1;
    if (pick) {
      sid = pick->id;
      // Passes over chunks already sent and cuts into one sent in part. With chunks of 100 and 50
      // bytes, base 0 and sent 120, the first ends at 100 and is skipped; the second starts there
      // and yields its last 30 bytes.
      std::uint64_t at = pick->base;
      for (auto& ch : pick->chunks) {
        const auto ch_end = at + ch.size();
        if (ch_end > pick->sent && nvec < 16) {
          const auto skip = pick->sent > at ? pick->sent - at : 0;
          vec[nvec].base = reinterpret_cast<std::uint8_t*>(ch.data()) + skip;
          vec[nvec].len = ch.size() - skip;
          ++nvec;
        }
        at = ch_end;
      }
      // With all 16 entries used there may be more chunks behind them, so the end is left for a
      // later round.
      if (pick->fin_wanted && nvec < 16) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out.data() + queued * kPacketRoom, kPacketRoom, &datalen,
                                            flags, sid, vec, nvec, ts);
    if (nwrite < 0) {
      if (pick && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED)) {
        // Lets the next round try another stream. The mark is cleared after the loop, so a later
        // call tries this one again.
        pick->blocked = true;
        continue;
      }
      if (pick && (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        pick->serr = "stream closed";
        pick->changed.notify();
        continue;
      }
      // The queued packets go first, because close_local writes into the same buffer from its
      // start and would overwrite them.
      send_queued();
      return close_local(fmt::format("write: {}", ngtcp2_strerror(static_cast<int>(nwrite))));
    }
    // datalen is -1 if the packet took no stream frame, while 0 is valid for an end without data.
    // The end counts as sent only when the packet reached the last byte.
    if (pick && datalen >= 0) {
      pick->sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && pick->sent == pick->end) pick->fin_sent = true;
    }
    if (nwrite == 0) break;
    lens[queued++] = static_cast<std::size_t>(nwrite);
    if (queued == kBurst) send_queued();
  }
  send_queued();
  for (auto& [sid, s] : streams) s->blocked = false;
  arm_timer();
}

// Moves the timer to an earlier deadline only. If it waits for 50 ms and the library now says 80,
// it is left alone, fires at 50 and is armed for 80 by the write_pending that follows.
void Conn::arm_timer() {
  if (closed) return;
  const auto expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry >= timer_at) return;
  timer_at = expiry;
  auto now = now_ts();
  auto delta = expiry > now ? expiry - now : 0;
  // A new expiry cancels the pending wait; timer_loop sees that as an error and waits again with
  // the new time.
  timer.expires_after(std::chrono::nanoseconds(delta));
}

asio::awaitable<void> Conn::timer_loop() {
  auto self = shared_from_this();
  arm_timer();
  while (!closed) {
    auto [ec] = co_await timer.async_wait(kTuple);
    if (closed) break;
    if (ec) continue;
    // The old deadline is forgotten first, or arm_timer would take it for an earlier one and not
    // re-arm. The timer moves to the far future so that, with nothing armed, the next wait does
    // not return at once.
    timer_at = UINT64_MAX;
    timer.expires_at(asio::steady_timer::time_point::max());
    int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv != 0) {
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        terminate("idle timeout");
      } else {
        close_local(fmt::format("timer: {}", ngtcp2_strerror(rv)));
      }
      break;
    }
    // A deadline already due (pacing) makes the next wait complete at once, after other work.
    write_pending();
  }
}

// Sends a close packet if the library's state still allows one, then ends the connection. Without
// the packet the peer would notice only through its idle timeout.
void Conn::close_local(std::string reason) {
  if (closed) return;
  if (conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, out.data(), kPacketRoom, &ccerr, now_ts());
    if (n > 0) core->send(remote_ep, out.data(), static_cast<std::size_t>(n), via_relay);
  }
  terminate(std::move(reason));
}

// Ends the connection without sending. The first reason wins, as later calls return early. self
// keeps the object alive while its entries leave by_cid, which may hold the last other reference.
void Conn::terminate(std::string reason) {
  if (closed) return;
  closed = true;
  close_reason = std::move(reason);
  auto self = shared_from_this();
  if (core) {
    for (auto& k : cids) {
      auto it = core->by_cid.find(k);
      if (it != core->by_cid.end() && it->second.get() == this) core->by_cid.erase(it);
    }
  }
  timer.cancel();
  for (auto& [sid, s] : streams) {
    // A direction that ended properly keeps its result; the other gets the reason, so that
    // coroutines waiting on the stream wake and fail.
    if (!s->rfin && !s->rerr) s->rerr = "connection closed: " + close_reason;
    if (!s->serr && !s->fin_sent) s->serr = "connection closed: " + close_reason;
    s->closed = true;
    s->changed.notify();
  }
  streams.clear();
  changed.notify();
}

// Runs when a SendStream is dropped. Without a finish the stream is reset with code 0, so the peer
// sees an error and not a short but complete stream; after finish the queued bytes and the end
// still go out.
void Conn::release_send(StreamState& s) {
  if (closed || s.closed) return;
  if (!s.fin_wanted) ngtcp2_conn_shutdown_stream_write(conn, s.id, 0);
  write_pending();
}

void Conn::release_recv(StreamState& s) {
  if (closed || s.closed) return;
  if (!s.rfin) ngtcp2_conn_shutdown_stream_read(conn, s.id, 0);
  write_pending();
}

std::pair<SendStream, RecvStream> Conn::make_pair(std::shared_ptr<ConnHandle> h, std::shared_ptr<StreamState> s) {
  std::pair<SendStream, RecvStream> p;
  p.first.impl_ = std::make_shared<SendStream::Impl>(h, s);
  p.second.impl_ = std::make_shared<RecvStream::Impl>(h, s);
  return p;
}

udp::endpoint Core::map_for_socket(udp::endpoint ep) const {
  if (ipv6 && ep.address().is_v4())
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port()};
  return ep;
}

void Core::send(const udp::endpoint& to, const std::uint8_t* p, std::size_t n, const std::optional<EndpointId>& via) {
  if (closed) return;
  if (via) {
    if (relay) relay->send(*via, std::string(reinterpret_cast<const char*>(p), n));
    return;
  }
  boost::system::error_code ec;
  // The error is ignored, since QUIC treats a datagram that did not leave like one lost on the way
  // and sends what matters again.
  sock.send_to(asio::buffer(p, n), to, 0, ec);
}

void Core::send_burst(const udp::endpoint& to, const std::uint8_t* base, std::size_t stride, const std::size_t* lens,
                      std::size_t n, const std::optional<EndpointId>& via) {
  if (closed) return;
  if (via || n == 1) {
    for (std::size_t i = 0; i < n; ++i) send(to, base + i * stride, lens[i], via);
    return;
  }
  std::array<iovec, Conn::kBurst> iov;
  std::array<mmsghdr, Conn::kBurst> msgs{};
  n = std::min(n, msgs.size());
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {const_cast<std::uint8_t*>(base + i * stride), lens[i]};
    msgs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // A datagram that fails is dropped, as one lost on the way would be; the rest still go.
  for (std::size_t done = 0; done < n;) {
    const int sent = ::sendmmsg(sock.native_handle(), msgs.data() + done, static_cast<unsigned>(n - done), 0);
    done += sent > 0 ? static_cast<std::size_t>(sent) : 1;
  }
}

// Waits for one datagram, takes up to 31 more that are already there, then lets the connections
// they reached write once. self keeps Core alive until close_all closes the socket, which
// completes the pending receive.
asio::awaitable<void> Core::recv_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(64 * 1024);
  udp::endpoint from;
  while (!closed) {
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kTuple);
    if (closed) break;
    if (ec) continue;
    on_datagram(buf.data(), n, from, false, nullptr);
    // What else has arrived, without waiting (the socket stays blocking for sends).
    for (int more = 1; more < kReadBatch && !closed; ++more) {
      // recvfrom overwrites len with the size of the sender's address, so it is set to the full
      // room each time; resize then tells the endpoint how much was written.
      socklen_t len = static_cast<socklen_t>(from.capacity());
      const auto got = ::recvfrom(sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT, from.data(), &len);
      if (got < 0) break;
      from.resize(len);
      on_datagram(buf.data(), static_cast<std::size_t>(got), from, false, nullptr);
    }
    flush_writes();
  }
}

void Core::flush_writes() {
  // The list is taken over first, so that a connection falling due during the loop would join the
  // next flush.
  auto due = std::move(write_due);
  write_due.clear();
  for (auto& c : due) {
    c->write_due = false;
    c->write_pending();
  }
}

void Core::on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from, bool relayed,
                       const EndpointId* relay_peer) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    // A copy of the pointer, since on_packet may end the connection and erase this map entry.
    auto c = it->second;
    c->on_packet(data, n);
    return;
  }
  // An unknown id leads to a new connection only if this endpoint has protocols to offer and the
  // packet has a long header, marked by the top bit; ngtcp2_accept then checks that it can start a
  // connection.
  if (alpns.empty() || closed || !(data[0] & 0x80)) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  auto c = std::make_shared<Conn>(shared_from_this(), true);
  // A relayed connection has no socket addresses, but the library's path needs some, so a fixed
  // unspecified one is used. via_relay decides where packets go.
  c->local_ep = relayed ? udp::endpoint(asio::ip::make_address_v6("::"), 0) : sock.local_endpoint();
  c->remote_ep = from;
  if (relayed && relay_peer) c->via_relay = *relay_peer;
  if (auto r = c->init(&hd, {}); !r) {
    spdlog::debug("tov_proxy: refused incoming connection: {}", r.error().joined());
    return;
  }
  // Until the client learns the id chosen here it keeps using the one it made up, so that one must
  // lead to this connection too; otherwise its next packet could start a second one.
  c->add_cid(hd.dcid.data, hd.dcid.datalen);
  c->on_packet(data, n);
}

void Core::close_all() {
  if (closed) return;
  // Collected first because close_local erases entries from by_cid. A connection with several ids
  // appears several times, and the later calls return early.
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [k, c] : by_cid) all.push_back(c);
  for (auto& c : all) c->close_local("endpoint closed");
  by_cid.clear();
  // Set after the connections are closed, because send drops packets once closed is true and the
  // close packets would not go out.
  closed = true;
  boost::system::error_code ec;
  sock.close(ec);
  if (relay) relay->close();
  incoming.clear();
  incoming_changed.notify();
  online_changed.notify();
}

}  // namespace detail

// ---- streams

asio::awaitable<Result<void>> SendStream::write_owned(std::string chunk) {
  auto& s = *impl_->s;
  for (;;) {
    if (s.serr) co_return fail(*s.serr);
    if (s.fin_wanted) co_return fail("stream already finished");
    if (s.end - s.base < kSendBuffer) break;
    co_await s.changed.wait();
  }
  if (chunk.empty()) co_return Result<void>{};
  s.end += chunk.size();
  s.chunks.push_back(std::move(chunk));
  impl_->h->conn->schedule_write();
  co_return Result<void>{};
}

// Copies the data in pieces of at most 256 KiB as space allows, so the caller's buffer is free
// once this returns. 300000 bytes into an empty queue become chunks of 262144 and 37856. After an
// error, earlier pieces may already have been sent.
asio::awaitable<Result<void>> SendStream::write_all(asio::const_buffer data) {
  auto& s = *impl_->s;
  auto& c = *impl_->h->conn;
  const auto* p = static_cast<const char*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    if (s.serr) co_return fail(*s.serr);
    if (s.fin_wanted) co_return fail("stream already finished");
    const auto queued = s.end - s.base;
    if (queued >= kSendBuffer) {
      co_await s.changed.wait();
      continue;
    }
    const auto take = std::min<std::size_t>(left, std::min<std::size_t>(kSendBuffer - queued, 256 * 1024));
    s.chunks.emplace_back(p, take);
    s.end += take;
    p += take;
    left -= take;
    c.schedule_write();
  }
  co_return Result<void>{};
}

// Places the end after the bytes queued so far. A second call succeeds without effect, while later
// writes fail.
Result<void> SendStream::finish() {
  auto& s = *impl_->s;
  if (s.serr) return fail(*s.serr);
  if (s.fin_wanted) return {};
  s.fin_wanted = true;
  impl_->h->conn->write_pending();
  return {};
}

namespace {
// Gives the peer credit for `n` bytes the reader took.
void consumed(Conn& c, StreamState& s, std::size_t n) {
  if (c.closed || s.closed) return;
  // Received bytes count against both the stream's and the connection's limit, so both are raised;
  // with one alone the transfer would stall in time. The scheduled write carries the new limits to
  // the peer.
  ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  c.schedule_write();
}

// Until the stream has bytes to read (true), its end (false) or an error.
asio::awaitable<Result<bool>> readable(StreamState& s) {
  for (;;) {
    // The order of checks matters: buffered bytes come before the end and before an error, so what
    // arrived ahead of a reset or close is still delivered.
    if (!s.rblocks.empty()) co_return true;
    if (s.rfin) co_return false;
    if (s.rerr) co_return fail(*s.rerr);
    co_await s.changed.wait();
  }
}
}  // namespace

// Copies at most to the end of the front block, so a read can return less than asked while more
// blocks wait. 0 means the end of the stream; a buffer of size zero would give 0 too, so into
// needs room.
asio::awaitable<Result<std::size_t>> RecvStream::read_some(asio::mutable_buffer into) {
  auto& s = *impl_->s;
  CO_TRY_ASSIGN(ready, co_await readable(s));
  if (!ready) co_return std::size_t{0};
  auto& front = s.rblocks.front();
  const auto n = std::min(front.size() - s.rpos, into.size());
  std::memcpy(into.data(), front.data() + s.rpos, n);
  s.rpos += n;
  if (s.rpos == front.size()) {
    recycle_buffer(std::move(front));
    s.rblocks.pop_front();
    s.rpos = 0;
  }
  consumed(*impl_->h->conn, s, n);
  co_return n;
}

// Replaces the contents of into with the rest of the front block. At the end of the stream it
// returns 0 and leaves into as it was.
asio::awaitable<Result<std::size_t>> RecvStream::read_buffered(std::string& into) {
  CO_TRY_ASSIGN(ready, co_await readable(*impl_->s));
  if (!ready) co_return std::size_t{0};
  take_buffered(into);
  co_return into.size();
}

// Does not wait; false means nothing is buffered now, be it for the end, an error or a pause. An
// untouched block is moved out whole and the old buffer of into is recycled; a partly read one is
// copied from rpos on, so 100 bytes with rpos 30 give 70.
bool RecvStream::take_buffered(std::string& into) {
  auto& s = *impl_->s;
  if (s.rblocks.empty()) return false;
  auto& front = s.rblocks.front();
  if (s.rpos == 0) {
    recycle_buffer(std::move(into));
    into = std::move(front);
  } else {
    into.assign(front, s.rpos);
    recycle_buffer(std::move(front));
  }
  s.rblocks.pop_front();
  s.rpos = 0;
  consumed(*impl_->h->conn, s, into.size());
  return true;
}

// ---- connections

EndpointId Connection::remote_id() const { return h_->conn->remote.value_or(EndpointId{}); }

void Connection::close() {
  if (h_) h_->conn->close_local("closed");
}

asio::awaitable<std::string> Connection::closed() const {
  auto& c = *h_->conn;
  while (!c.closed) co_await c.changed.wait();
  co_return c.close_reason;
}

// The queue is looked at before closed, so streams that arrived before the connection ended are
// still handed out.
asio::awaitable<Result<std::pair<SendStream, RecvStream>>> Connection::accept_bi() {
  auto& c = *h_->conn;
  for (;;) {
    if (!c.incoming.empty()) {
      auto s = c.incoming.front();
      c.incoming.pop_front();
      co_return c.make_pair(h_, s);
    }
    if (c.closed) co_return fail(fmt::format("connection closed: {}", c.close_reason));
    co_await c.changed.wait();
  }
}

// Nothing is sent here: the peer hears of the stream with its first bytes or its end. At the
// peer's stream limit the call waits until extend_bidi_cb or the end of the connection wakes it.
asio::awaitable<Result<std::pair<SendStream, RecvStream>>> Connection::open_bi() {
  auto& c = *h_->conn;
  for (;;) {
    if (c.closed) co_return fail(fmt::format("connection closed: {}", c.close_reason));
    std::int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c.conn, &sid, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(c.core->strand, sid);
      c.streams[sid] = s;
      co_return c.make_pair(h_, s);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(ngtcp2_strerror(rv));
    co_await c.changed.wait();
  }
}

// ---- endpoint

EndpointOptions EndpointOptions::from_env() {
  EndpointOptions o;
  std::string relays = TOV_PROXY_DEFAULT_RELAYS;
  if (const char* v = std::getenv("TOV_PROXY_RELAYS")) relays = v;
  std::string_view rest = relays;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    if (!item.empty()) o.relays.emplace_back(item);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  if (const char* v = std::getenv("TOV_PROXY_BIND"); v && *v) o.bind = v;
  return o;
}

namespace {

// "host", "host:port", "[v6]:port" or a bare IPv6 literal.
std::optional<udp::endpoint> parse_bind(const std::string& text) {
  // Text without a port, or with several colons and no brackets, is taken whole as the host; port
  // 0 then lets the system choose.
  std::string host = text;
  std::uint16_t port = 0;
  // In "[::1]:4433" the bracket closes at index 4, the host is the three characters before it and
  // the port starts at index 6.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      port = static_cast<std::uint16_t>(std::atoi(text.c_str() + close + 2));
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    auto colon = text.find(':');
    host = text.substr(0, colon);
    port = static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1));
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(ip, port);
}

}  // namespace

asio::awaitable<Result<Endpoint>> Endpoint::bind(EndpointOptions options, std::vector<std::string> alpns) {
  auto outer = co_await asio::this_coro::executor;
  Executor strand = asio::make_strand(outer);
  auto where = parse_bind(options.bind);
  if (!where) co_return fail(fmt::format("bad bind address {}", options.bind));
  udp::socket sock(strand);
  boost::system::error_code ec;
  sock.open(where->protocol(), ec);
  // Lets one IPv6 socket serve IPv4 as well; it has to be set before bind.
  if (!ec && where->address().is_v6()) sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) sock.bind(*where, ec);
  if (ec) co_return fail(fmt::format("failed to bind UDP socket on {}: {}", options.bind, ec.message()));
  // Room for bursts. The system may grant less, and the result is not checked, since the socket
  // works without it.
  sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  auto identity = detail::make_identity();
  if (!identity) co_return std::unexpected(std::move(identity).error().context("endpoint identity"));
  auto core = std::make_shared<Core>(strand, std::move(sock));
  core->ipv6 = where->address().is_v6();
  core->wildcard = where->address().is_unspecified();
  core->idn = *identity;
  core->alpns = std::move(alpns);
  core->relays = std::move(options.relays);
  core->dial_attempt = options.dial_attempt;
  Endpoint e;
  e.g_ = std::make_shared<detail::EndpointGuard>(core);
  asio::co_spawn(strand, core->recv_loop(), asio::detached);
  if (core->relays.empty()) {
    core->is_online = true;
  } else {
    // Core owns the relay link, so the callbacks given to it hold Core weakly, and sign holds the
    // identity alone; a strong pointer kept there would form a cycle.
    std::weak_ptr<Core> weak = core;
    auto sign = [idn = core->idn](std::string_view challenge) { return detail::sign_with(*idn, challenge); };
    auto deliver = [weak](const EndpointId& from, std::string datagram) {
      auto c = weak.lock();
      if (!c || c->closed) return;
      c->on_datagram(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size(),
                     udp::endpoint(asio::ip::make_address_v6("::"), 0), true, &from);
      // Relayed datagrams do not pass through recv_loop, so the answers to them have to be flushed
      // here.
      c->flush_writes();
    };
    auto on_online = [weak] {
      auto c = weak.lock();
      if (!c) return;
      c->is_online = true;
      c->online_changed.notify();
    };
    // Of the relays just the first is used, the same one that addr gives to peers.
    core->relay = RelayLink::start(strand, core->relays.front(), core->idn->id, sign, deliver, on_online);
  }
  co_return e;
}

Executor Endpoint::executor() const { return g_->core->strand; }
EndpointId Endpoint::id() const { return g_->core->idn->id; }
bool Endpoint::is_closed() const { return g_->core->closed; }

void Endpoint::close() {
  auto c = g_->core;
  asio::dispatch(c->strand, [c] { c->close_all(); });
}

namespace {
asio::awaitable<void> wait_online(std::shared_ptr<Core> core) {
  while (!core->is_online && !core->closed) co_await core->online_changed.wait();
}
// Sets the flag and wakes attempt when time runs out; a cancelled timer does nothing. Flag and
// timer are shared because this coroutine may finish after attempt has returned.
asio::awaitable<void> wake_on_deadline(std::shared_ptr<asio::steady_timer> deadline, std::shared_ptr<bool> timed_out,
                                       std::shared_ptr<Conn> c) {
  auto [ec] = co_await deadline->async_wait(kTuple);
  if (!ec) {
    *timed_out = true;
    c->changed.notify();
  }
}
}  // namespace

// The wait is spawned on the strand, where the flags and Notify belong, as the caller may run on
// another executor. connect and accept do the same.
asio::awaitable<void> Endpoint::online() {
  auto core = g_->core;
  co_await asio::co_spawn(core->strand, wait_online(core), asio::use_awaitable);
}

// A socket bound to one address lists that one. A wildcard socket lists the addresses of the
// interfaces that are up, loopback included, each with the socket's port.
EndpointAddr Endpoint::addr() const {
  auto& core = *g_->core;
  EndpointAddr a;
  a.id = core.idn->id;
  if (!core.relays.empty()) a.relay_url = core.relays.front();
  boost::system::error_code ec;
  auto local = core.sock.local_endpoint(ec);
  if (ec) return a;
  if (!core.wildcard) {
    a.direct.push_back(local);
    return a;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return a;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      a.direct.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), local.port());
    } else if (i->ifa_addr->sa_family == AF_INET6 && core.ipv6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      asio::ip::address_v6 v6(b);
      // A link-local address is valid only together with an interface, which means nothing on the
      // peer's machine.
      if (v6.is_link_local()) continue;
      a.direct.emplace_back(v6, local.port());
    }
  }
  freeifaddrs(list);
  return a;
}

asio::awaitable<Result<Connection>> Endpoint::connect(EndpointAddr to, std::string alpn) {
  auto core = g_->core;
  co_return co_await asio::co_spawn(core->strand, dial(g_, std::move(to), std::move(alpn)), asio::use_awaitable);
}

// Runs one handshake on a Conn whose addresses are set and waits until it completes, fails or
// takes longer than dial_attempt. The write_pending call sends the client's first packet.
asio::awaitable<Result<Connection>> Endpoint::attempt(std::shared_ptr<detail::EndpointGuard> guard,
                                                      std::shared_ptr<Conn> c, EndpointId id, std::string alpn) {
  auto core = guard->core;
  c->expected = id;
  if (auto r = c->init(nullptr, alpn); !r) co_return std::unexpected(r.error());
  c->write_pending();
  auto deadline = std::make_shared<asio::steady_timer>(core->strand, core->dial_attempt);
  auto timed_out = std::make_shared<bool>(false);
  asio::co_spawn(core->strand, wake_on_deadline(deadline, timed_out, c), asio::detached);
  while (!c->handshake_done && !c->closed && !*timed_out) co_await c->changed.wait();
  deadline->cancel();
  if (c->handshake_done && !c->closed) {
    Connection out;
    out.h_ = std::make_shared<ConnHandle>(c, guard);
    co_return out;
  }
  std::string why = c->closed ? c->close_reason : "handshake timed out";
  // After a timeout this takes the half-open connection out of by_cid and ends its timer loop; on
  // one already closed it does nothing.
  c->close_local(why);
  co_return fail(why);
}

// Tries the direct addresses one after another, then the relay, and returns the first success.
// Three silent addresses at the default 5 s thus take 15 s before the relay gets its turn. The
// error text carries the last failure.
asio::awaitable<Result<Connection>> Endpoint::dial(std::shared_ptr<detail::EndpointGuard> guard, EndpointAddr to,
                                                   std::string alpn) {
  auto core = guard->core;
  std::string last = "no direct address and no relay";
  for (const auto& ep : to.direct) {
    if (core->closed) break;
    if (!core->ipv6 && ep.address().is_v6()) continue;
    auto c = std::make_shared<Conn>(core, false);
    c->local_ep = core->sock.local_endpoint();
    c->remote_ep = core->map_for_socket(ep);
    auto r = co_await attempt(guard, c, to.id, alpn);
    if (r) co_return r;
    last = fmt::format("{}:{}: {}", ep.address().to_string(), ep.port(), r.error().joined());
  }
  if (to.relay_url && core->relay && !core->closed) {
    auto c = std::make_shared<Conn>(core, false);
    c->local_ep = udp::endpoint(asio::ip::make_address_v6("::"), 0);
    // A made-up remote address that stays the same for the relayed path.
    c->remote_ep = udp::endpoint(asio::ip::make_address_v6("100::1"), 1);
    c->via_relay = to.id;
    auto r = co_await attempt(guard, c, to.id, alpn);
    if (r) co_return r;
    last = fmt::format("via relay: {}", r.error().joined());
  }
  co_return fail(fmt::format("no path to endpoint {}: {}", short_id(to.id), last));
}

asio::awaitable<Result<Connection>> Endpoint::next_incoming(std::shared_ptr<detail::EndpointGuard> guard) {
  auto core = guard->core;
  for (;;) {
    while (!core->incoming.empty()) {
      auto c = core->incoming.front();
      core->incoming.pop_front();
      // A connection may have closed while it waited in the queue, so it is passed over and the
      // next one taken.
      if (c->closed) continue;
      Connection out;
      out.h_ = std::make_shared<ConnHandle>(c, guard);
      co_return out;
    }
    if (core->closed) co_return fail("endpoint closed");
    co_await core->incoming_changed.wait();
  }
}

asio::awaitable<Result<Connection>> Endpoint::accept() {
  auto core = g_->core;
  co_return co_await asio::co_spawn(core->strand, next_incoming(g_), asio::use_awaitable);
}

}  // namespace tov_proxy
