/*
 * Turns profile text into the lists and flags of a Rules, one line at a time, stopping at the
 * first line it cannot accept. Whole-line rules are compared as they stand; a path rule is peeled
 * from the left by fixed prefixes, then its quoted body is cut out, unescaped and checked before
 * it joins a list. On failure the rules may already hold entries from earlier lines, so a caller
 * must not use them. Profile text quoted in errors goes through repr.
 */
#include "profile.hpp"

#include <cstdio>
#include <cstring>
#include <optional>

namespace sandbox_exec {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The quoted body of a path rule, up to its closing quote; nullopt when the rule ends early.
std::optional<std::string_view> quoted_body(std::string_view rest) {
  // A backslash and the character after it are stepped over together, so an escaped quote does not
  // end the body: in `/a\"b"))` the scan stops at the second quote and returns `/a\"b`.
  std::size_t i = 0;
  while (i < rest.size() && rest[i] != '"') i += (rest[i] == '\\' && i + 1 < rest.size()) ? 2 : 1;
  if (i >= rest.size()) return std::nullopt;
  return rest.substr(0, i);
}

std::optional<std::string> unescape_regex_literal(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // `/a\.b` yields `/a.b`, while a bare `/a.b` is refused because its dot would match more than
    // one path.
    if (c == '\\' && i + 1 < body.size()) {
      out += body[++i];
    } else if (std::strchr(".^$*+?()[]{}|", c) != nullptr && c != '\0') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_string(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    out += body[i];
  }
  return out;
}

}  // namespace

bool parse_profile(std::string_view text, Rules& rules, ProfileError& err) {
  std::size_t n = 0;
  while (!text.empty()) {
    // Blank and comment lines count too, so the number in an error matches the profile's own
    // lines.
    ++n;
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line == "(version 1)" || line == "(deny default)" || line == "(allow file-read*)") continue;
    if (line == "(allow process*)") {
      rules.process = true;
      continue;
    }
    if (line == "(allow network*)") {
      rules.network = true;
      continue;
    }
    auto unsupported = [&] {
      err.text = "line " + std::to_string(n) + ": unsupported rule " + repr(line);
      return false;
    };
    std::string_view rest = line;
    bool allow;
    if (rest.starts_with("(allow ")) {
      allow = true;
      rest.remove_prefix(7);
    } else if (rest.starts_with("(deny ")) {
      allow = false;
      rest.remove_prefix(6);
    } else {
      return unsupported();
    }
    bool read;
    if (rest.starts_with("file-read* (")) {
      read = true;
    } else if (rest.starts_with("file-write* (")) {
      read = false;
    } else {
      return unsupported();
    }
    // The lengths of the two prefixes just matched, opening parenthesis included; they must change
    // together with those strings.
    rest.remove_prefix(read ? 12 : 13);
    bool regex;
    if (rest.starts_with("regex #\"^")) {
      regex = true;
      rest.remove_prefix(9);
    } else if (rest.starts_with("subpath \"")) {
      regex = false;
      rest.remove_prefix(9);
    } else {
      return unsupported();
    }
    auto body = quoted_body(rest);
    // What follows the body must be exactly the closing quote and two parentheses, so a second
    // rule or a comment on the same line is refused.
    if (!body || rest.substr(body->size()) != "\"))") return unsupported();
    std::string path;
    if (regex) {
      auto literal = unescape_regex_literal(*body);
      if (!literal) {
        err.text = "regex is not a literal path: " + repr(*body);
        return false;
      }
      path = std::move(*literal);
    } else {
      path = unescape_string(*body);
    }
    // Every C call would see the path cut at a NUL, a folder above the one the rule names.
    if (path.find('\0') != std::string::npos) {
      err.text = "line " + std::to_string(n) + ": path contains a NUL byte: " + repr(path);
      return false;
    }
    if (!path.starts_with('/')) {
      err.text = "line " + std::to_string(n) + ": path must be absolute: " + repr(path);
      return false;
    }
    // A denied write falls through to the final refusal, as Rules has no list for it.
    if (!allow && read) {
      rules.hide.push_back(std::move(path));
    } else if (allow && read) {
      rules.read.push_back(std::move(path));
    } else if (allow) {
      rules.write.push_back(std::move(path));
    } else {
      return unsupported();
    }
  }
  // Checked after the last line, so the rule may stand anywhere; an empty profile fails here.
  if (!rules.process) {
    err.text = "profile does not allow process execution";
    return false;
  }
  return true;
}

std::string repr(std::string_view s) {
  char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, q);
  // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 text passes
  // unchanged.
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

}  // namespace sandbox_exec
