#pragma once
// The daemon's own view of one HTTP request it serves, free of the HTTP framework: the API's
// handlers and the forwarders into sandboxes work on this, the server fills it from the wire.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace kel_ctrl::http::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared without regard to case.
const std::string* find_header(const HeaderList& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);
// Visible ASCII (0x20..0x7E) and tabs only: the header values the API reads as text.
bool is_visible_ascii(std::string_view text);

inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

// The daemon's effective uid.
std::uint32_t daemon_uid();

// Where a request came from. Tunnelled connections (peer-to-peer proxy, relays) arrive over
// loopback sockets but stand for remote callers, so they never count as loopback.
struct PeerInfo {
  boost::asio::ip::address address = boost::asio::ip::address_v4::loopback();
  bool tunnelled = false;
  // Owner of the peer's socket, looked up when a loopback connection is accepted in
  // loopback-only mode; empty when it was not looked up or could not be identified. A request
  // made in-process, without a socket, comes from the daemon itself.
  std::optional<std::uint32_t> uid = daemon_uid();

  bool is_loopback() const;
  // Its socket belongs to the daemon's own user or to root.
  bool is_daemon_user_or_root() const;
};

// Caller identity taken from claims the authentication layer verified; empty otherwise.
struct CallerIdentity {
  std::optional<std::string> account_id;
  std::optional<std::string> user_id;
};

struct BodyReadError {
  bool too_large = false;  // the body passed the limit; otherwise a read failure
  std::string cause;
};

// The body of a request, read on demand so that refused requests are never buffered.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<std::expected<std::string, BodyReadError>> read_all(std::size_t limit) = 0;
};

// A body already in memory (tests, in-process callers).
class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  boost::asio::awaitable<std::expected<std::string, BodyReadError>> read_all(std::size_t limit) override;

 private:
  std::string body_;
  bool taken_ = false;
};

// Held while a client's departure matters; dropping it ends the watch without a call.
class DepartureWatch {
 public:
  virtual ~DepartureWatch() = default;
};

// The client's end of the connection a request came on, for handlers that wait long on others.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Calls `on_gone` once, on the connection's executor, if the client leaves (closes or resets
  // its connection) while the watch is held; a client that sends more (a pipelined request) is
  // not watched any further. A plain wait rather than a task: it costs a forward almost nothing.
  virtual std::unique_ptr<DepartureWatch> watch(std::function<void()> on_gone) = 0;
};

struct Request {
  std::string method;               // as sent, e.g. "GET"
  std::string target;               // path and query as sent
  std::string path;                 // target up to '?'
  std::optional<std::string> query;  // raw text after '?', when there is one
  HeaderList headers;
  PeerInfo peer;
  // Reads from the connection: valid while the request is being handled, not after.
  std::shared_ptr<BodySource> body;
  // Set by the server, like `body`; none for requests made in-process.
  std::shared_ptr<ClientLink> client;

  // Filled by the router and the layers.
  std::vector<std::pair<std::string, std::string>> params;  // path captures, percent-decoded
  std::size_t body_limit = kDefaultBodyLimit;
  CallerIdentity identity;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
  const std::string* param(std::string_view name) const;
  void set_header(std::string name, std::string value);

  // Reads the whole body under the route's limit (empty when the request has none).
  boost::asio::awaitable<std::expected<std::string, BodyReadError>> read_body();

  // Splits a target into path and query.
  static Request make(std::string method, std::string target, HeaderList headers = {}, std::string body = {});
};

}  // namespace kel_ctrl::http::server
