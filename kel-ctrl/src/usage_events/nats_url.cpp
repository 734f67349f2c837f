/*
 * Takes the credentials out of a NATS server URL, picks the ones that authenticate the connection,
 * and renders URLs for log lines. extract_userinfo comes first: its result feeds choose_auth, and
 * its stripped URL is the form loggable_url expects. Text that does not parse has no components to
 * remove, so loggable_unparsed_url cuts it by character position instead.
 */
#include "usage_events/nats_url.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "utils/debug_quote.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::usage_events {

namespace {

// Percent-decoded when that gives valid UTF-8, else as written.
std::string decode_credential(boost::urls::pct_string_view encoded) {
  auto view = *encoded;
  std::string decoded(view.begin(), view.end());
  return utils::is_valid_utf8(decoded) ? decoded : std::string(encoded);
}

// A scheme is a letter, then letters, digits, '+', '-' or '.', then ':'.
bool has_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  for (char c : s.substr(1)) {
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

std::expected<Userinfo, std::string> extract_userinfo(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    // Name the common case the way the URL standard does; the rest keep the parser's text.
    if (!has_scheme(text)) return std::unexpected(std::string("relative URL without a base"));
    return std::unexpected(parsed.error().message());
  }
  // The parse result only refers into text, so an owning copy is needed before the user info can
  // be removed.
  boost::urls::url url(*parsed);
  Userinfo out;
  if (!url.encoded_user().empty()) out.user = decode_credential(url.encoded_user());
  // An empty password is no password, as the URL standard serialises it.
  if (url.has_password() && !url.encoded_password().empty()) {
    out.password = decode_credential(url.encoded_password());
  }
  url.remove_userinfo();
  out.url = std::string(url.buffer());
  return out;
}

NatsAuth choose_auth(const Userinfo& info, const std::optional<std::string>& token) {
  if (token && !token->empty()) return {NatsAuth::Kind::Token, *token, {}, {}};
  if (info.user && info.password) return {NatsAuth::Kind::UserPassword, {}, *info.user, *info.password};
  if (info.user) return {NatsAuth::Kind::Token, *info.user, {}, {}};
  return {};
}

std::string loggable_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return loggable_unparsed_url(text);
  boost::urls::url url(*parsed);
  url.remove_userinfo();
  url.remove_query();
  return std::string(url.buffer());
}

std::string loggable_unparsed_url(std::string_view text) {
  std::string s(text);
  if (auto at = s.rfind('@'); at != std::string::npos) {
    auto sep = s.find("://");
    std::size_t start = sep == std::string::npos || sep + 3 > at ? 0 : sep + 3;
    s.erase(start, at + 1 - start);
  }
  if (auto q = s.find('?'); q != std::string::npos) s.erase(q);
  return utils::debug_quoted(s);
}

}  // namespace kel_ctrl::usage_events
