// Traefik route files: each request shape written and read back by PyYAML as a value, the
// refusals, and concurrent upserts of one id.
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/reader.hpp"
#include "proxy/service_routes.hpp"
#include "support/pyyaml.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using proxy::UpsertServiceRouteRequest;

// Sends upsert requests to the route writer and checks its answer together with the YAML file it
// leaves in a temporary directory. Requests start as JSON and pass through the codec, and the
// files are read back by PyYAML, so both ends are tested in the form outside programs use. Refused
// requests must leave the directory empty. The last test runs many upserts of one id on two
// threads and expects a single readable file.
constexpr const char* kDomain = "tovu.app";

// A body that does not parse records a test failure but does not stop the test: the caller goes on
// with a default request, so later failures may only follow from this one.
UpsertServiceRouteRequest request_of(const json& body) {
  auto r = codec::read_json<UpsertServiceRouteRequest>(body.dump());
  EXPECT_TRUE(r) << body;
  return r.value_or(UpsertServiceRouteRequest{});
}

// Each call gets its own io_context and runs the coroutine to its end before returning, so the
// local settings outlive their use.
Result<proxy::UpsertServiceRouteResponse> upsert(const fs::path& dir, const json& body) {
  boost::asio::io_context io;
  proxy::ServiceRouteSettings settings{.dynamic_config_dir = dir, .public_proxy_domain = kDomain};
  return run_awaitable(io, proxy::upsert_service_route_inner(settings, request_of(body)));
}

// The router, service and middlewares of one file as PyYAML reads them.
json written(const fs::path& dir, const std::string& id) {
  // When PyYAML yields nothing, the result is a null JSON value, so the caller's comparison fails
  // with a message instead of an exception.
  auto text = pyyaml_as_json(dir / ("tovu-service-" + id + ".yml"));
  return text ? json::parse(*text) : json();
}

// The order of a directory listing is unspecified. That does not matter to the callers here, which
// compare with a list of one name, so a leftover file of another name fails them.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The cases share one directory and one service id, so each upsert replaces the file of the case
// before. A router key or middleware surviving from an earlier case would break the comparison of
// the whole file.
TEST(ServiceRoutes, FilesReadBackAsTheTableSays) {
  TempDir dir;
  const std::string n = "tovu-service-web-1";
  // Expected services block. passHostHeader is expected in the file even when the request leaves
  // it out, and is then false.
  auto service = [&](const std::string& url, bool pass = false) {
    return json{{n, {{"loadBalancer", {{"passHostHeader", pass}, {"servers", json::array({{{"url", url}}})}}}}}};
  };
  struct Case {
    const char* what;
    json route;
    std::string backend;
    std::optional<std::string> proxy_backend;
    json want;  // the whole file
    std::string want_url;
    json want_subdomain;
  };
  // A backend under the public proxy domain. The label abc123 is expected in a request header,
  // while the path /x appears nowhere in the expected file.
  const std::string sub_url = std::string("https://abc123.") + kDomain + "/x";
  std::vector<Case> cases = {
      {"no prefix", {{"host", "app.example.com"}}, "http://127.0.0.1:8080///", std::nullopt,
       {{"http", {{"routers", {{n, {{"rule", "Host(`app.example.com`)"}, {"entryPoints", {"websecure"}}, {"service", n}}}}},
                  {"services", service("http://127.0.0.1:8080")}}}},
       "http://127.0.0.1:8080", nullptr},
      {"prefix /api",
       {{"host", "app.example.com"}, {"pathPrefix", "/api"}},
       "http://127.0.0.1:8080", std::nullopt,
       {{"http",
         {{"routers",
           {{n,
             {{"rule", "Host(`app.example.com`) && PathPrefix(`/api`)"},
              {"entryPoints", {"websecure"}},
              {"service", n},
              {"priority", 10004},
              {"middlewares", {n + "-strip-prefix"}}}}}},
          {"middlewares", {{n + "-strip-prefix", {{"stripPrefix", {{"prefixes", {"/api"}}}}}}}},
          {"services", service("http://127.0.0.1:8080")}}}},
       "http://127.0.0.1:8080", nullptr},
      {"empty prefix",
       {{"host", "app.example.com"}, {"pathPrefix", ""}},
       "http://b", std::nullopt,
       {{"http",
         {{"routers",
           {{n,
             {{"rule", "Host(`app.example.com`)"},
              {"entryPoints", {"websecure"}},
              {"service", n},
              {"middlewares", {n + "-strip-prefix"}}}}}},
          {"middlewares", {{n + "-strip-prefix", {{"stripPrefix", {{"prefixes", {""}}}}}}}},
          {"services", service("http://b")}}}},
       "http://b", nullptr},
      {"priority 5, no strip, TLS, entry points [] and the host header",
       {{"host", "app.example.com"},
        {"pathPrefix", "/api"},
        {"priority", 5},
        {"stripPrefix", false},
        {"certResolver", "le"},
        {"entryPoints", json::array()},
        {"passHostHeader", true}},
       "http://b", std::nullopt,
       {{"http",
         {{"routers",
           {{n,
             {{"rule", "Host(`app.example.com`) && PathPrefix(`/api`)"},
              {"entryPoints", json::array()},
              {"service", n},
              {"priority", 5},
              {"tls", {{"certResolver", "le"}}}}}}},
          {"services", service("http://b", true)}}}},
       "http://b", nullptr},
      {"proxy subdomain",
       {{"host", "app.example.com"}},
       sub_url, " http://127.0.0.1:34099/ ",
       {{"http",
         {{"routers",
           {{n,
             {{"rule", "Host(`app.example.com`)"},
              {"entryPoints", {"websecure"}},
              {"service", n},
              {"middlewares", {n + "-proxy-subdomain"}}}}}},
          {"middlewares",
           {{n + "-proxy-subdomain", {{"headers", {{"customRequestHeaders", {{"X-Tovu-Subdomain", "abc123"}}}}}}}}},
          {"services", service("http://127.0.0.1:34099")}}}},
       "http://127.0.0.1:34099", "abc123"},
  };
  for (const auto& c : cases) {
    // The spaces around the id must be trimmed before it is used: the answer, the file name and
    // the router name all carry "web-1".
    json body = {{"serviceId", " web-1 "}, {"backendUrl", c.backend}, {"route", c.route}};
    if (c.proxy_backend) body["proxyBackendUrl"] = *c.proxy_backend;
    auto r = upsert(dir.path(), body);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->service_id, "web-1");
    EXPECT_EQ(r->config_path, (dir.path() / "tovu-service-web-1.yml").string());
    EXPECT_EQ(r->backend_url, c.want_url) << c.what;
    // An absent subdomain is turned into JSON null so that it can be compared with the nullptr in
    // the table.
    EXPECT_EQ(r->proxy_subdomain ? json(*r->proxy_subdomain) : json(), c.want_subdomain) << c.what;
    EXPECT_EQ(written(dir.path(), "web-1"), c.want) << c.what;
  }
  // Only the published file: no temporary one is left behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tovu-service-web-1.yml"});
}

TEST(ServiceRoutes, Refusals) {
  TempDir dir;
  struct Case {
    json body;
    AppError::Kind kind;
    std::string text;
  };
  const json route = {{"host", "app.example.com"}};
  const std::string sub_url = std::string("https://abc123.") + kDomain + "/x";
  // Host and prefix end up between backticks in the router rule, so a backtick in either could
  // close the quoting: the host "a`) || Host(`b" would add a second host to the rule. The proxy
  // backend " / " is refused like a missing one, because nothing is left once spaces and slashes
  // are removed.
  for (const auto& c : std::vector<Case>{
           {{{"serviceId", "Web"}, {"backendUrl", "http://b"}, {"route", route}}, AppError::Kind::InvalidRequest,
            "serviceId must contain only lowercase letters, digits, and '-' characters"},
           {{{"serviceId", "a_b"}, {"backendUrl", "http://b"}, {"route", route}}, AppError::Kind::InvalidRequest,
            "serviceId must contain only lowercase letters, digits, and '-' characters"},
           {{{"serviceId", " \t"}, {"backendUrl", "http://b"}, {"route", route}}, AppError::Kind::InvalidRequest,
            "serviceId is required"},
           {{{"serviceId", "web"}, {"backendUrl", sub_url}, {"route", route}}, AppError::Kind::InvalidRequest,
            "proxyBackendUrl is required for service proxy subdomain routes"},
           {{{"serviceId", "web"}, {"backendUrl", sub_url}, {"proxyBackendUrl", " / "}, {"route", route}},
            AppError::Kind::InvalidRequest, "proxyBackendUrl is required for service proxy subdomain routes"},
           {{{"serviceId", "web"}, {"backendUrl", "http://b"}, {"route", {{"host", "a`) || Host(`b"}}}},
            AppError::Kind::InvalidRequest, "route.host must be a DNS host name"},
           {{{"serviceId", "web"}, {"backendUrl", "http://b"}, {"route", {{"host", "app example.com"}}}},
            AppError::Kind::InvalidRequest, "route.host must be a DNS host name"},
           {{{"serviceId", "web"}, {"backendUrl", "http://b"}, {"route", {{"host", "a.com"}, {"pathPrefix", "/a`b"}}}},
            AppError::Kind::InvalidRequest, "route.pathPrefix must not contain backticks or control characters"},
           {{{"serviceId", "web"}, {"backendUrl", "http://b"}, {"route", {{"host", "a.com"}, {"pathPrefix", "/a\nb"}}}},
            AppError::Kind::InvalidRequest, "route.pathPrefix must not contain backticks or control characters"},
       }) {
    auto r = upsert(dir.path(), c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind(), c.kind) << c.body;
    // text() is the bare sentence, without the prefix for the kind, such as "Internal error: ",
    // that message() puts before it.
    EXPECT_EQ(r.error().text(), c.text) << c.body;
  }
  // Checked once after all the refusals: none of them may have written a route file or left a
  // temporary one.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  boost::asio::io_context io;
  // The request itself is valid, so the unset directory is the only reason to refuse it. The kind
  // is InternalError, not InvalidRequest, because the caller cannot correct this setting.
  auto no_dir = run_awaitable(io, proxy::upsert_service_route_inner(
                                      {.dynamic_config_dir = std::nullopt, .public_proxy_domain = kDomain},
                                      request_of({{"serviceId", "web"}, {"backendUrl", "http://b"}, {"route", route}})));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind(), AppError::Kind::InternalError);
  EXPECT_EQ(no_dir.error().text(), "TOVVM_TRAEFIK_DYNAMIC_CONFIG_DIR must be set to update service routes");
}

TEST(ServiceRoutes, ProxySubdomainRecognition) {
  using Want = std::optional<std::pair<std::string, std::string>>;
  const std::string d = kDomain;
  struct Case {
    std::string url;
    Want want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://abc123." + d + "/x?y=1", Want({"abc123", "/x?y=1"})},
           {"http://abc123.stage." + d, Want({"abc123", "/"})},
           {"https://abc123." + d + ":8443/p", Want({"abc123", "/p"})},
           {"https://a.b." + d + "/", std::nullopt},
           {"https://" + d + "/", std::nullopt},
           {"ftp://abc123." + d + "/", std::nullopt},
           {"HTTPS://abc123." + d + "/", std::nullopt},
           {"https://abc123.other.test/", std::nullopt},
       }) {
    EXPECT_EQ(proxy::proxy_subdomain_and_path(c.url, d), c.want) << c.url;
  }
}

TEST(ServiceRoutes, ConcurrentUpsertsOfOneIdLeaveOneWholeFile) {
  TempDir dir;
  boost::asio::io_context io;
  std::vector<std::future<Result<proxy::UpsertServiceRouteResponse>>> done;
  for (int i = 0; i < 20; ++i) {
    // Every request differs in port (9000 to 9019) and in prefix length (200 to 219 characters),
    // so the files differ in size. Two writes mixed together, or a short one laid over a longer
    // one, could leave text that does not parse.
    json body = {{"serviceId", "web"},
                 {"backendUrl", "http://127.0.0.1:" + std::to_string(9000 + i)},
                 {"route", {{"host", "app.example.com"}, {"pathPrefix", std::string(200 + i, 'p')}}}};
    // Nothing runs yet: the coroutines only queue up until a thread calls run(), so all twenty are
    // waiting when the threads start.
    done.push_back(boost::asio::co_spawn(
        io,
        proxy::upsert_service_route_inner({.dynamic_config_dir = dir.path(), .public_proxy_domain = kDomain},
                                          request_of(body)),
        boost::asio::use_future));
  }
  // Two threads on one context let upserts truly overlap. run() returns when no work is left, so
  // after both joins every future is ready.
  std::thread a([&] { io.run(); });
  std::thread b([&] { io.run(); });
  a.join();
  b.join();
  for (auto& f : done) EXPECT_TRUE(f.get());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tovu-service-web.yml"});
  // Which request wins is left open; the file only has to parse and hold the http section.
  auto file = written(dir.path(), "web");
  EXPECT_TRUE(file.contains("http")) << file;
}

}  // namespace
}  // namespace kel_ctrl::test
