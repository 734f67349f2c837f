#pragma once
// Path patterns with `:name` (one segment) and `*name` (the rest, as the last segment), one
// method table per path. Where a literal segment and a capture both match, the literal wins.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"
#include "api/state.hpp"
#include "http_response.hpp"

namespace kel_ctrl::api {

enum class Method { Get, Post, Patch, Delete, Any };
enum class Group { Public, Protected };

// The state is the app's own, which outlives every request; a handler copies what it keeps.
using Handler = std::function<boost::asio::awaitable<HttpResponse>(const ApiState&, Request&)>;

// One line of a route table.
struct Route {
  Method method;
  std::string_view path;
  Handler handler;
  Group group = Group::Protected;
  std::size_t body_limit = kDefaultBodyLimit;
};

class Router {
 public:
  struct Entry {
    Method method;
    Handler handler;
    std::size_t body_limit;
  };
  struct PathEntry {
    std::string pattern;
    std::vector<std::string> segments;
    Group group;
    std::vector<Entry> methods;

    // The entry serving `method` (GET also serves HEAD), or nullptr.
    const Entry* find(std::string_view method) const;
    // The Allow header text: the methods of this path.
    std::string allow() const;
  };
  struct Match {
    const PathEntry* path;
    std::vector<std::pair<std::string, std::string>> params;
  };

  // A second handler for one method of a path is a programming error: it throws
  // std::logic_error, as does a path registered in both groups or a malformed pattern.
  void add(Route route);

  std::optional<Match> match(std::string_view path) const;

  const std::vector<PathEntry>& paths() const { return paths_; }

 private:
  std::vector<PathEntry> paths_;
  // Indexes into paths_: by a literal first segment, and those whose first segment captures.
  std::unordered_map<std::string, std::vector<std::size_t>> by_first_;
  std::vector<std::size_t> capture_first_;
};

std::string_view method_name(Method m);
// %XX sequences decoded; malformed ones are kept as they stand.
std::string percent_decode(std::string_view text);

}  // namespace kel_ctrl::api
