/*
 * Helpers for a server's request: building one from its parts, looking up headers and parameters,
 * reading the body under a size limit, and judging whether the peer is local or runs as a
 * privileged user. Header names compare without regard to case, parameter names exactly.
 */
#include "http/server_request.hpp"

#include <unistd.h>

#include "utils/text.hpp"
#include "tov_proxy/tunnel_source.hpp"

#include <algorithm>

namespace kel_ctrl::http::server {

bool iequals(std::string_view a, std::string_view b) { return utils::iequals_ascii(a, b); }

// The first match wins; the pointer goes stale once the list is changed.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

bool PeerInfo::is_loopback() const {
  if (tunnelled) return false;
  auto v4 = address.is_v6() && address.to_v6().is_v4_mapped()
                ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
                : (address.is_v4() ? address.to_v4() : boost::asio::ip::address_v4());
  // Connections a tunnel opens on behalf of remote callers come from this address.
  if (v4 == boost::asio::ip::make_address_v4(tov_proxy::kTunnelSourceAddress)) return false;
  if (address.is_v4() || (address.is_v6() && address.to_v6().is_v4_mapped())) return v4.is_loopback();
  return address.is_loopback();
}

std::uint32_t daemon_uid() {
  static const std::uint32_t uid = ::geteuid();
  return uid;
}

// A peer whose uid is unknown gets false.
bool PeerInfo::is_daemon_user_or_root() const { return uid && (*uid == 0 || *uid == daemon_uid()); }

boost::asio::awaitable<std::expected<std::string, BodyReadError>> StringBody::read_all(std::size_t limit) {
  if (taken_) co_return std::unexpected(BodyReadError{false, "body already read"});
  // Set before the size check, so a read refused for its length also uses up the body.
  taken_ = true;
  if (body_.size() > limit) co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
  co_return std::move(body_);
}

const std::string* Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

void Request::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      // Only the first match is replaced, keeping its place and the spelling of its name.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

boost::asio::awaitable<std::expected<std::string, BodyReadError>> Request::read_body() {
  if (!body) co_return std::string();
  co_return co_await body->read_all(body_limit);
}

Request Request::make(std::string method, std::string target, HeaderList headers, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  // Without a '?' the whole target is the path. "/a?b=1?c" splits at the first one, into "/a" and
  // "b=1?c".
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

}  // namespace kel_ctrl::http::server
