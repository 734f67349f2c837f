#pragma once
// The two XML answers the client reads: a ListObjectsV2 page and an error document.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel_ctrl::storage::s3 {

struct ListPage {
  std::vector<std::string> keys;
  bool is_truncated = false;
  std::optional<std::string> next_continuation_token;
};

struct ErrorDocument {
  std::string code;
  std::string message;
  std::string request_id;
};

std::expected<ListPage, std::string> parse_list_page(std::string_view xml);
// Absent when the body is not an S3 error document.
std::optional<ErrorDocument> parse_error_document(std::string_view xml);

}  // namespace kel_ctrl::storage::s3
