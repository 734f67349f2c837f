#pragma once
// NATS server URLs of the usage publisher: credentials taken out of the URL, the
// authentication they select, and the forms of a URL that may be logged.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kel_ctrl::usage_events {

// A URL without its user name and password, and what they decoded to.
struct Userinfo {
  std::string url;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// Parses an absolute URL; the error is the parser's message.
std::expected<Userinfo, std::string> extract_userinfo(std::string_view url);

struct NatsAuth {
  enum class Kind { None, Token, UserPassword };
  Kind kind = Kind::None;
  std::string token;  // Token
  std::string user;   // UserPassword
  std::string password;
  friend bool operator==(const NatsAuth&, const NatsAuth&) = default;
};

// A non-empty token wins; then user and password; a user alone is sent as a token.
NatsAuth choose_auth(const Userinfo& info, const std::optional<std::string>& token);

// The form of a parsed, credential-free URL that goes into log lines (no query either).
std::string loggable_url(std::string_view url);

// The form of a URL that did not parse: quoted with escapes, without anything up to the
// last '@' after the scheme separator, and without a query.
std::string loggable_unparsed_url(std::string_view url);

}  // namespace kel_ctrl::usage_events
