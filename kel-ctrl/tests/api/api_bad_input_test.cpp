// Every route of the table, whatever lands in it, against hostile requests with a JWT secret
// set: no credential, broken credentials, bodies that are empty, malformed, of the wrong shape
// or far too large, and ids that are unknown or try to leave the store. No answer may be a
// server error, every refusal carries a text, and only public routes answer without a
// credential. Prints the route audit as a table.
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_sandbox_fixture.hpp"
#include "api/app.hpp"
#include "api/jwt_mint.hpp"
#include "api/router.hpp"

namespace kel_ctrl::test {
namespace {

constexpr const char* kSecret = "sweep-secret";

class BadInputSweep : public SandboxApiTest {
 protected:
  // Set after the base cleared it and before SetUp reads the environment.
  ScopedEnv secret{"JWT_SECRET", kSecret};
  std::shared_ptr<const api::App> app;
  std::string token = testing::mint_jwt({{"sub", "u1"}, {"exp", 4102444800}}, kSecret);

  void SetUp() override {
    SandboxApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    app = api::create_app(state);
  }

  HttpResponse send(const std::string& method, const std::string& target, std::optional<std::string> auth,
                    std::optional<std::string> body = std::nullopt, const char* type = "application/json") {
    api::HeaderList headers;
    if (auth) headers.emplace_back("authorization", *auth);
    if (body) headers.emplace_back("content-type", type);
    // On the manager's own context: detached tasks some routes start (a background restart)
    // outlive the request there, as in the daemon.
    auto run = [](std::shared_ptr<const api::App> a, api::Request r) -> boost::asio::awaitable<HttpResponse> {
      co_return co_await a->handle(r);
    };
    return boost::asio::co_spawn(manager_io, run(app, api::Request::make(method, target, std::move(headers),
                                                                         body.value_or(""))),
                                 boost::asio::use_future)
        .get();
  }
};

// The route's path with every capture filled by `id` (and "x/y" for the rest of a path).
std::string fill(std::string_view pattern, const std::string& id) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':' || pattern[i] == '*') {
      const bool rest = pattern[i] == '*';
      while (i < pattern.size() && pattern[i] != '/') ++i;
      out += rest ? "x/y" : id;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

std::vector<std::string> methods_of(api::Method m) {
  if (m == api::Method::Any) return {"GET", "POST"};
  return {std::string(api::method_name(m))};
}

TEST_F(BadInputSweep, EveryRouteRefusesHostileRequestsWithoutServerErrors) {
  const auto routes = api::route_table(state);
  ASSERT_GT(routes.size(), 30u);
  const std::vector<std::string> ids = {"sb-nope", "%2E%2E", "a%2Fb", "sb%00x", "..", "%FF%FE", std::string(300, 'a')};
  const std::vector<std::string> bodies = {"", "{", "null", "[]", "[1,2,3]", "\"text\"", "{\"x\":1}", "{\"name\":5}",
                                           "{\"command\":[],\"mount_path\":{},\"file_path\":null,\"id\":true}"};
  const std::string bearer = "Bearer " + token;
  std::printf("%-7s %-48s %-9s %s\n", "method", "route", "public", "answer without credential");
  int requests = 0;
  for (const auto& route : routes) {
    const bool is_public = route.group == api::Group::Public;
    for (const auto& method : methods_of(route.method)) {
      SCOPED_TRACE(method + " " + std::string(route.path));
      const std::string target = fill(route.path, "sb-nope");
      auto check = [&](const HttpResponse& r, const std::string& what) {
        ++requests;
        // The one server-side answer bad input may meet: a feature whose object storage this
        // daemon was not given answers its configuration error with 500, as specified.
        const bool unconfigured = r.status == 500 && r.body.find("\"S3 configuration error: ") != std::string::npos;
        if (!unconfigured) {
          EXPECT_LT(r.status, 500u) << what << ": " << r.body;
        }
        if (r.status >= 400) {
          EXPECT_FALSE(r.body.empty()) << what << ": a refusal without a text";
        }
      };

      // Without any credential, and with broken ones: only public routes get past the door.
      auto bare = send(method, target, std::nullopt);
      std::printf("%-7s %-48s %-9s %u\n", method.c_str(), std::string(route.path).c_str(), is_public ? "yes" : "no",
                  bare.status);
      check(bare, "no credential");
      const std::vector<std::string> broken = {"", "Bearer", "Bearer ", "Bearer garbage", "Basic dTpw",
                                               "Bearer " + testing::mint_jwt({{"sub", "u1"}}, "other-secret"),
                                               "Bearer " + token.substr(0, token.size() - 2)};
      for (const auto& auth : broken) {
        auto r = send(method, target, auth);
        check(r, "credential '" + auth + "'");
        if (!is_public) {
          EXPECT_EQ(r.status, 401u) << "credential '" << auth << "'";
        }
      }
      if (!is_public) {
        EXPECT_EQ(bare.status, 401u);
      }

      // With a valid credential: unknown and hostile ids, broken and oversized bodies.
      for (const auto& id : ids) check(send(method, fill(route.path, id), bearer), "id " + id);
      if (method == "GET" || method == "DELETE") continue;
      for (const auto& body : bodies) check(send(method, target, bearer, body), "body " + body);
      check(send(method, target, bearer, std::string("{\"a\":\"\0\"}", 9)), "NUL in a string");
      check(send(method, target, bearer, "{\"a\":1}", "text/plain"), "text body");
      check(send(method, target, bearer, "--x--", "multipart/form-data; boundary=x"), "empty form");
      auto huge = send(method, target, bearer, std::string(route.body_limit + 1, ' '));
      check(huge, "body over the limit");
    }
  }
  std::printf("%d hostile requests over %zu routes\n", requests, routes.size());
  // The daemon still answers.
  EXPECT_EQ(send("GET", "/health", std::nullopt).status, 200u);
}

// A few of the same over the wire, where the server's own parser meets the bytes.
TEST_F(BadInputSweep, TheServerRefusesHugeAndBrokenRequests) {
  const std::string bearer = "Bearer " + token;
  auto big = server->send("POST", "/sandboxes", {{"Content-Type", "application/json"}, {"Authorization", bearer}},
                          std::string(100u << 20, 'a'));
  EXPECT_EQ(big.status, 413u) << big.body;
  auto nul = server->send("GET", "/sandboxes/sb%00x", {{"Authorization", bearer}});
  EXPECT_LT(nul.status, 500u);
  EXPECT_EQ(call("GET", "/health").status, 200u);
}

}  // namespace
}  // namespace kel_ctrl::test
