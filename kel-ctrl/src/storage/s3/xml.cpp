/*
 * Reads S3's XML answers with expat's streaming callbacks. parse runs the text through the parser,
 * the handlers keep the current element path and text in a Collector, and on_end hands both over
 * as an element closes. The two public functions differ in the paths they pick out and in how they
 * report a wrong document.
 */
#include "storage/s3/xml.hpp"

#include <expat.h>

#include <functional>
#include <memory>

#include <fmt/format.h>

namespace kel_ctrl::storage::s3 {
namespace {

// Collects the text of every element by its path of local names ("ListBucketResult/Contents/Key").
struct Collector {
  std::vector<std::string> path;
  // Text seen since the last opening or closing tag, so a leaf element gets exactly its own
  // content.
  std::string text;
  std::function<void(const std::string& path, const std::string& text)> on_end;
};

std::string local_name(const char* name) {
  std::string_view n(name);
  // Namespaced names arrive as "uri|local" (the parser is created with '|' as separator).
  auto bar = n.rfind('|');
  // "uri|Key" gives "Key"; a name without a namespace is kept whole.
  return std::string(bar == std::string_view::npos ? n : n.substr(bar + 1));
}

void on_start(void* user, const char* name, const char**) {
  auto* c = static_cast<Collector*>(user);
  c->path.push_back(local_name(name));
  c->text.clear();
}

void on_end_element(void* user, const char*) {
  auto* c = static_cast<Collector*>(user);
  std::string joined;
  for (const auto& p : c->path) {
    if (!joined.empty()) joined.push_back('/');
    joined += p;
  }
  // Must run before the pop, while the path still includes the closing element.
  c->on_end(joined, c->text);
  c->path.pop_back();
  c->text.clear();
}

// Appends, because expat may deliver one element's text in several pieces.
void on_text(void* user, const char* s, int len) { static_cast<Collector*>(user)->text.append(s, len); }

std::expected<void, std::string> parse(std::string_view xml, Collector& c) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> p(XML_ParserCreateNS(nullptr, '|'),
                                                                                  XML_ParserFree);
  if (!p) return std::unexpected(std::string("cannot create an XML parser"));
  XML_SetUserData(p.get(), &c);
  XML_SetElementHandler(p.get(), on_start, on_end_element);
  XML_SetCharacterDataHandler(p.get(), on_text);
  // The final 1 marks the end of input, so a truncated document is an error.
  if (XML_Parse(p.get(), xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_ERROR) {
    return std::unexpected(fmt::format("malformed XML at line {}: {}", XML_GetCurrentLineNumber(p.get()),
                                       XML_ErrorString(XML_GetErrorCode(p.get()))));
  }
  return {};
}

}  // namespace

std::expected<ListPage, std::string> parse_list_page(std::string_view xml) {
  ListPage page;
  // Set when the root closes, after its children were reported.
  bool root = false;
  Collector c;
  c.on_end = [&](const std::string& path, const std::string& text) {
    if (path == "ListBucketResult") root = true;
    else if (path == "ListBucketResult/Contents/Key") page.keys.push_back(text);
    else if (path == "ListBucketResult/IsTruncated") page.is_truncated = text == "true";
    else if (path == "ListBucketResult/NextContinuationToken" && !text.empty()) page.next_continuation_token = text;
  };
  if (auto ok = parse(xml, c); !ok) return std::unexpected(std::move(ok).error());
  // Catches well-formed XML with another root, such as an error document, which would otherwise
  // pass as an empty page.
  if (!root) return std::unexpected(std::string("the answer is not a ListBucketResult"));
  return page;
}

std::optional<ErrorDocument> parse_error_document(std::string_view xml) {
  ErrorDocument doc;
  bool root = false;
  Collector c;
  c.on_end = [&](const std::string& path, const std::string& text) {
    if (path == "Error") root = true;
    else if (path == "Error/Code") doc.code = text;
    else if (path == "Error/Message") doc.message = text;
    else if (path == "Error/RequestId") doc.request_id = text;
  };
  // Malformed XML and a foreign root give the same answer, so callers can try any body.
  if (!parse(xml, c) || !root) return std::nullopt;
  return doc;
}

}  // namespace kel_ctrl::storage::s3
