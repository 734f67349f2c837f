#pragma once
// A strict reader of multipart/form-data bodies (RFC 7578 over RFC 2046) held in memory.
// Parts come one at a time, headers first and content on request, so a caller can tell a
// broken part boundary from a broken content of a field it wanted.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kel_ctrl::api::multipart {

// The one description of every malformed body.
inline constexpr std::string_view kParseError = "Error parsing `multipart/form-data` request";
// Bounds on what one body may hold, so hostile input costs little.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;  // per part
inline constexpr std::size_t kMaxParts = 1024;

// The boundary of a `multipart/form-data` content type (media type compared without regard to
// case, boundary of 1 to 70 characters, quoted or not); empty when there is none.
std::optional<std::string> boundary_of(std::string_view content_type);

struct PartHeaders {
  std::optional<std::string> name;      // from Content-Disposition: form-data; name=...
  std::optional<std::string> filename;
  std::optional<std::string> charset;   // from the part's Content-Type, lowered
};

class Reader {
 public:
  Reader(std::string_view body, std::string boundary);

  // The headers of the next part, or nothing after the closing delimiter. An error means the
  // body is malformed (no delimiter, broken headers, too many parts); it stays failed.
  std::expected<std::optional<PartHeaders>, std::string_view> next_part();
  // The content of the part whose headers came last (skipped when not asked for).
  std::expected<std::string_view, std::string_view> content();

 private:
  // Finds the end of the current part's content; the position of its delimiter.
  std::expected<std::size_t, std::string_view> content_end();

  std::string_view body_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::size_t pos_ = 0;
  std::size_t parts_ = 0;
  bool started_ = false;
  bool in_part_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

// A text part's bytes in its charset as UTF-8 (UTF-8 for no charset or one iconv does not
// know); malformed sequences become U+FFFD.
std::string decode_text(std::string_view bytes, const std::optional<std::string>& charset);

}  // namespace kel_ctrl::api::multipart
