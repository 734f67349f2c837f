/*
 * Keeps a table of path patterns, each with its handlers per method, and finds the best pattern
 * for a request path. Registration checks the pattern and files its position by literal first
 * segment, or in a separate list when it starts with a capture. Matching looks at only those two
 * groups, picks the most specific candidate and decodes its captures. The method is chosen
 * afterwards on the entry found, so an unknown path and an unsupported method can be told apart.
 */
#include "api/router.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace kel_ctrl::api {
namespace {

// Never returns an empty list: `/` gives one empty segment, so `front()` is valid for callers. A
// trailing slash adds an empty segment, which makes `/a/` differ from `/a`. The views point into
// `path`, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Rank of a pattern segment; lower is more specific.
int rank(const std::string& segment) {
  if (segment.starts_with(':')) return 1;
  if (segment.starts_with('*')) return 2;
  return 0;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Any: return "*";
  }
  return "";
}

// Decodes once and leaves malformed escapes as they are: `a%2Fb` becomes `a/b`, `%zz` stays `%zz`,
// and `%2541` becomes `%41`. A plus sign is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A handler for the exact method wins over a catch-all one in whatever order they were added, and
// HEAD is served by the GET handler. Null means that the path has no handler for this method.
const Router::Entry* Router::PathEntry::find(std::string_view method) const {
  const Entry* any = nullptr;
  for (const auto& e : methods) {
    if (e.method == Method::Any) any = &e;
    else if (method_name(e.method) == method || (method == "HEAD" && e.method == Method::Get)) return &e;
  }
  return any;
}

// Lists HEAD wherever GET is registered, in step with `find`: GET and POST give `GET,HEAD,POST`.
std::string Router::PathEntry::allow() const {
  std::vector<std::string> names;
  for (const auto& e : methods) {
    names.emplace_back(method_name(e.method));
    if (e.method == Method::Get) names.emplace_back("HEAD");
  }
  return fmt::format("{}", fmt::join(names, ","));
}

// A bad or repeated registration throws `std::logic_error`. Patterns are compared as text, so
// `/x/:a` and `/x/:b` are two separate entries.
void Router::add(Route route) {
  if (!route.path.starts_with('/')) throw std::logic_error(fmt::format("route {} must start with /", route.path));
  auto views = split_path(route.path);
  std::vector<std::string> segments(views.begin(), views.end());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if ((s.starts_with(':') || s.starts_with('*')) && s.size() == 1)
      throw std::logic_error(fmt::format("route {}: unnamed capture", route.path));
    if (s.starts_with('*') && i + 1 != segments.size())
      throw std::logic_error(fmt::format("route {}: *capture must be last", route.path));
  }
  auto it = std::find_if(paths_.begin(), paths_.end(), [&](const PathEntry& p) { return p.pattern == route.path; });
  if (it == paths_.end()) {
    // `first` refers into `segments`, so the filing has to happen before they are moved into the
    // new entry. `paths_.size()` is the position that entry is about to get.
    const auto& first = segments.front();
    if (first.starts_with(':') || first.starts_with('*'))
      capture_first_.push_back(paths_.size());
    else
      by_first_[first].push_back(paths_.size());
    paths_.push_back(PathEntry{std::string(route.path), std::move(segments), route.group, {}});
    it = std::prev(paths_.end());
  }
  if (it->group != route.group) throw std::logic_error(fmt::format("route {} is in two groups", route.path));
  for (const auto& e : it->methods)
    if (e.method == route.method)
      throw std::logic_error(fmt::format("route {} {} registered twice", method_name(route.method), route.path));
  it->methods.push_back(Entry{route.method, std::move(route.handler), route.body_limit});
}

namespace {

// Whether `pattern` matches the request's segments; `rest_of_path` is the path without its
// leading slash (a *capture takes the rest of it).
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& segments,
             std::string_view rest_of_path) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string& pat = pattern[i];
    if (pat.starts_with('*')) return i < segments.size() && offset < rest_of_path.size();
    if (i >= segments.size()) return false;
    if (pat.starts_with(':')) {
      if (segments[i].empty()) return false;
    } else if (pat != segments[i]) {
      return false;
    }
    offset += segments[i].size() + 1;
  }
  return pattern.size() == segments.size();
}

// More specific first: literal segments before :captures before *captures, left to right.
bool more_specific(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The first segment that differs in rank decides: `/a/b/:y` beats `/a/:id/x` for the path
  // `/a/b/x`. Equal ranks make neither more specific, so in `match` the pattern registered first
  // stays.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const std::string& x, const std::string& y) { return rank(x) < rank(y); });
}

}  // namespace

std::optional<Router::Match> Router::match(std::string_view path) const {
  // Every request passes here: candidates are compared without building anything, and the
  // captures are decoded for the chosen route alone.
  std::string_view rest_of_path = path.starts_with('/') ? path.substr(1) : path;
  // The path is split before it is decoded, so an encoded slash stays inside its segment. Literal
  // segments are compared undecoded.
  auto segments = split_path(path);
  const PathEntry* best = nullptr;
  const auto consider = [&](const std::vector<std::size_t>& candidates) {
    for (std::size_t i : candidates) {
      const PathEntry& p = paths_[i];
      if (!matches(p.segments, segments, rest_of_path)) continue;
      if (!best || more_specific(p.segments, best->segments)) best = &p;
    }
  };
  // A pattern with another literal first segment cannot match.
  if (auto bucket = by_first_.find(std::string(segments.front())); bucket != by_first_.end()) consider(bucket->second);
  consider(capture_first_);
  if (!best) return std::nullopt;
  // The match refers to an entry owned by the router and must not outlive it.
  Match m{best, {}};
  std::size_t offset = 0;
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    const std::string& pat = best->segments[i];
    if (pat.starts_with('*')) {
      m.params.emplace_back(pat.substr(1), percent_decode(rest_of_path.substr(offset)));
      break;
    }
    if (pat.starts_with(':')) m.params.emplace_back(pat.substr(1), percent_decode(segments[i]));
    offset += segments[i].size() + 1;
  }
  return m;
}

}  // namespace kel_ctrl::api
