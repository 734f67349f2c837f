/*
 * Splits multipart/form-data bodies held in memory into parts and converts text to UTF-8.
 * boundary_of supplies the boundary; Reader then moves a single position forward through the body,
 * which next_part leaves at the start of a part's content and content moves to the delimiter
 * behind it. A caller alternates next_part with at most one content call per part, and may leave
 * the content out. Contents are views into the caller's body, so the body must outlive both the
 * Reader and those views.
 */
#include "api/multipart.hpp"

#include <iconv.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "utils/text.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::api::multipart {
namespace {

// Bytes from 0x80 up are refused whichever way char is signed: as negative values they meet the
// first test, as positive ones the second.
bool is_token_char(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Parameters after a media or disposition type: `; key=value` with token or quoted values.
// Keys lowered; nothing when the text does not follow that grammar.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_params(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  // Each pass consumes one parameter from the front of s. For example, `; name="a\"b";
  // filename=x.txt` gives name as a"b and then filename as x.txt.
  while (true) {
    s = utils::trim_blanks(s);
    if (s.empty()) return out;
    // After a value only blanks or another ';' may follow, so `; name="a"b` is refused.
    if (s.front() != ';') return std::nullopt;
    s = utils::trim_blanks(s.substr(1));
    if (s.empty()) return out;  // a trailing ';' is harmless
    std::size_t k = 0;
    while (k < s.size() && is_token_char(s[k])) ++k;
    // No blank may stand next to the '=': `name =x` fails here, and `name= x` fails below for its
    // empty token.
    if (k == 0 || k >= s.size() || s[k] != '=') return std::nullopt;
    std::string key = utils::lower_ascii(s.substr(0, k));
    s = s.substr(k + 1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < s.size(); ++i) {
        // The backslash is dropped and the next character taken as it is, so \" does not close the
        // value. A backslash that is the very last byte is kept, but the value then fails as
        // unclosed.
        if (s[i] == '\\' && i + 1 < s.size()) {
          value.push_back(s[++i]);
        } else if (s[i] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(s[i]);
        }
      }
      if (!closed) return std::nullopt;
      s = s.substr(i + 1);
    } else {
      std::size_t v = 0;
      while (v < s.size() && is_token_char(s[v])) ++v;
      // An unquoted value must have at least one character; an empty one can only be written as
      // "".
      if (v == 0) return std::nullopt;
      value = std::string(s.substr(0, v));
      s = s.substr(v);
    }
    out.emplace_back(std::move(key), std::move(value));
  }
}

// The first match wins when a key is repeated. The pointer goes into params and lasts only as long
// as that vector is alive and unchanged.
const std::string* find_param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view key) {
  for (const auto& [k, v] : params)
    if (k == key) return &v;
  return nullptr;
}

// The type before the parameters, lowered, and the parameters.
std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> split_type(
    std::string_view value) {
  value = utils::trim_blanks(value);
  std::size_t end = value.find(';');
  std::string type = utils::lower_ascii(utils::trim_blanks(value.substr(0, end)));
  if (type.empty()) return std::nullopt;
  auto params = parse_params(end == std::string_view::npos ? std::string_view{} : value.substr(end));
  if (!params) return std::nullopt;
  return std::pair{std::move(type), std::move(*params)};
}

bool valid_boundary(std::string_view b) {
  // A space may stand inside a boundary but not at its end: "a b" passes, "a " does not.
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> boundary_of(std::string_view content_type) {
  auto split = split_type(content_type);
  if (!split || split->first != "multipart/form-data") return std::nullopt;
  const std::string* b = find_param(split->second, "boundary");
  if (!b || !valid_boundary(*b)) return std::nullopt;
  return *b;
}

// The line break before a boundary belongs to the delimiter, not to the content: with boundary B,
// `abc\r\n--B` holds the content abc.
Reader::Reader(std::string_view body, std::string boundary) : body_(body), delimiter_("\r\n--" + boundary) {}

// Searches from pos_ without moving it and leaves failed_ alone; both callers set that flag
// themselves.
std::expected<std::size_t, std::string_view> Reader::content_end() {
  std::size_t at = body_.find(delimiter_, pos_);
  if (at == std::string_view::npos) return std::unexpected(kParseError);
  return at;
}

std::expected<std::optional<PartHeaders>, std::string_view> Reader::next_part() {
  auto fail = [this] {
    failed_ = true;
    return std::unexpected(kParseError);
  };
  if (failed_) return std::unexpected(kParseError);
  if (finished_) return std::optional<PartHeaders>{};
  std::string_view dash(delimiter_);
  dash.remove_prefix(2);  // "--boundary": the first delimiter may open the body
  if (!started_) {
    started_ = true;
    if (body_.starts_with(dash)) {
      pos_ = dash.size();
    } else {
      // A preamble before the first delimiter is allowed and ignored.
      std::size_t at = body_.find(delimiter_);
      if (at == std::string_view::npos) return fail();
      pos_ = at + delimiter_.size();
    }
  } else {
    // content() clears in_part_ and leaves pos_ on the delimiter, so the search is only needed for
    // a part whose content was not asked for. Either way pos_ is on the delimiter when it is
    // stepped over below.
    if (in_part_) {
      auto end = content_end();
      if (!end) return fail();
      pos_ = *end;
    }
    pos_ += delimiter_.size();
  }
  in_part_ = false;
  // After a delimiter: "--" closes the body; otherwise blanks, then CRLF, then headers.
  if (body_.substr(pos_, 2) == "--") {
    // Anything after the closing "--" is ignored, and later calls return the empty result again.
    finished_ = true;
    return std::optional<PartHeaders>{};
  }
  while (pos_ < body_.size() && is_space(body_[pos_])) ++pos_;
  // The delimiter search matches a prefix only, so this is where a longer word is caught: with
  // boundary B, a line `--Bx` fails the body.
  if (body_.substr(pos_, 2) != "\r\n") return fail();
  pos_ += 2;
  // Part 1025 fails. The closing delimiter is not counted, as it has returned above.
  if (++parts_ > kMaxParts) return fail();

  PartHeaders headers;
  std::size_t header_start = pos_;
  while (true) {
    std::size_t eol = body_.find("\r\n", pos_);
    // The size is measured from the first header line to the end of the current one, so the limit
    // covers the part's header lines together and not each by itself.
    if (eol == std::string_view::npos || eol - header_start > kMaxHeaderBytes) return fail();
    std::string_view line = body_.substr(pos_, eol - pos_);
    pos_ = eol + 2;
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return fail();
    std::string_view name = line.substr(0, colon);
    // A blank is not a token character, so `Name : x` is refused, and so is a continuation line
    // that starts with a blank.
    for (char c : name)
      if (!is_token_char(c)) return fail();
    std::string_view value = line.substr(colon + 1);
    if (utils::iequals_ascii(name, "content-disposition")) {
      auto split = split_type(value);
      if (!split) return fail();
      // Another disposition type is accepted but leaves name and filename unset.
      if (split->first == "form-data") {
        if (const auto* n = find_param(split->second, "name")) headers.name = *n;
        if (const auto* f = find_param(split->second, "filename")) headers.filename = *f;
      }
    } else if (utils::iequals_ascii(name, "content-type")) {
      auto split = split_type(value);
      if (!split) return fail();
      if (const auto* cs = find_param(split->second, "charset")) headers.charset = utils::lower_ascii(*cs);
    }
  }
  in_part_ = true;
  return std::optional<PartHeaders>{std::move(headers)};
}

// Hands out a part's content once. A second call returns the error without setting failed_, so
// next_part can still go on.
std::expected<std::string_view, std::string_view> Reader::content() {
  if (failed_ || !in_part_) return std::unexpected(kParseError);
  auto end = content_end();
  if (!end) {
    failed_ = true;
    return std::unexpected(kParseError);
  }
  std::string_view out = body_.substr(pos_, *end - pos_);
  pos_ = *end;
  in_part_ = false;
  return out;
}

std::string decode_text(std::string_view bytes, const std::optional<std::string>& charset) {
  if (!charset || *charset == "utf-8" || *charset == "utf8") return utils::utf8_lossy(bytes);
  iconv_t cd = ::iconv_open("UTF-8", charset->c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utils::utf8_lossy(bytes);
  std::string out;
  std::vector<char> buf(4096);
  // iconv takes a non-const input pointer but does not write to the input bytes.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    std::size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf.data(), buf.size() - o_left);
    if (rc != static_cast<std::size_t>(-1)) break;
    // The output buffer was full. Its bytes are already appended, so the next pass starts with an
    // empty buffer where iconv stopped.
    if (errno == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement character, then go on after the byte.
    out.append("\xEF\xBF\xBD");
    // Skipping one byte per failure guarantees progress, so the loop ends on any input; a longer
    // broken sequence can give several replacement characters.
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // A call without input makes iconv write out what a stateful charset still holds back.
  char* o = buf.data();
  std::size_t o_left = buf.size();
  ::iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf.data(), buf.size() - o_left);
  ::iconv_close(cd);
  return utils::utf8_lossy(out);
}

}  // namespace kel_ctrl::api::multipart
