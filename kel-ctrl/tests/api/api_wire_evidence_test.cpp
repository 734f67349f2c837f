// The API core as outside tools see it: requests sent by the curl program, tokens minted by
// Python's hmac module, and the registration sent by a server started the daemon's way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "api/body.hpp"
#include "api/server.hpp"
#include "models/records.hpp"
#include "support/api_fixtures.hpp"
#include "support/scoped_env.hpp"

using namespace kel_ctrl;
using namespace kel_ctrl::api;
using kel_ctrl::testing::ApiTestServer;
using kel_ctrl::testing::CannedReply;
using kel_ctrl::testing::LoopbackHttpServer;
using kel_ctrl::testing::RecordedRequest;

namespace {

// Returns what the command wrote to standard output. The exit status is dropped, and a failed
// launch gives the same empty string as a silent command, so callers have to check the text
// itself.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  // Appending by count keeps zero bytes and line ends as they came, which matters for comparing
  // bodies exactly.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// An HS256 or HS512 token for secret "s" whose exp lies `exp_offset` seconds from now.
std::string python_jwt(const char* alg, long exp_offset) {
  // The signature covers the encoded header and payload joined by a dot. JWT uses URL-safe base64
  // without padding, hence the stripped "=", and end="" keeps a newline out of the Authorization
  // header built from the token.
  const std::string script =
      "import base64, hashlib, hmac, json, sys, time\n"
      "alg = sys.argv[1]\n"
      "b = lambda d: base64.urlsafe_b64encode(d).rstrip(b\"=\").decode()\n"
      "h = b(json.dumps({\"alg\": alg, \"typ\": \"JWT\"}).encode())\n"
      "p = b(json.dumps({\"exp\": int(time.time()) + int(sys.argv[2]), \"sub\": \"u1\"}).encode())\n"
      "d = hashlib.sha256 if alg == \"HS256\" else hashlib.sha512\n"
      "print(h + \".\" + p + \".\" + b(hmac.new(b\"s\", (h + \".\" + p).encode(), d).digest()), end=\"\")\n";
  // "python3 -" reads the program from standard input, leaving argv[1] and argv[2] for the
  // algorithm and the offset. The quoted PYEOF stops the shell from expanding anything inside the
  // script.
  return run_output("python3 - " + std::string(alg) + " " + std::to_string(exp_offset) + " <<'PYEOF'\n" + script +
                    "PYEOF\n");
}

struct CurlAnswer {
  // Stays 0 when no complete answer head was received, which no expected status matches.
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One request with the curl program; `body_file` is sent as the body when given.
CurlAnswer curl(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                const std::optional<std::filesystem::path>& body_file = std::nullopt) {
  // The command goes through a shell with headers and URL in single quotes, so neither may contain
  // one. -i puts the response head into the output, where it is parsed below.
  std::string cmd = "curl -s -i --noproxy '*' -X " + method;
  for (const auto& h : headers) cmd += " -H '" + h + "'";
  // --data-binary sends the file unchanged; plain --data would strip line breaks. The path is not
  // quoted, so it must be free of spaces.
  if (body_file) cmd += " --data-binary @" + body_file->string();
  cmd += " '" + url + "'";
  std::string raw = run_output(cmd);
  // curl asks large bodies to wait for "100 Continue"; that interim answer is not the answer.
  while (raw.starts_with("HTTP/1.1 100")) {
    auto end = raw.find("\r\n\r\n");
    // Drops the interim head with its blank line, 4 bytes past `end`. If the blank line is missing
    // everything is erased, which also ends the loop.
    raw.erase(0, end == std::string::npos ? raw.size() : end + 4);
  }
  CurlAnswer a;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::string head = raw.substr(0, end);
  a.body = raw.substr(end + 4);
  // %*s skips the version, so "HTTP/1.1 413 ..." stores 413.
  std::sscanf(head.c_str(), "HTTP/%*s %u", &a.status);
  // `at` rests on the line break before a header line, so the status line is passed over. The head
  // was cut before its final line break, so the last header runs to the end of the string.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
    auto next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header that is repeated keeps its last value.
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = next;
  }
  return a;
}

// The API's routes plus a protected stand-in that reads an execute body.
std::vector<Route> routes_with_execute(const ApiState& state) {
  auto routes = route_table(state);
  std::erase_if(routes, [](const Route& r) { return r.method == Method::Post && r.path == "/sandboxes/:id/execute"; });
  routes.push_back({Method::Post, "/sandboxes/:id/execute", [](ApiState, Request& req) -> boost::asio::awaitable<HttpResponse> {
                      auto body = co_await read_json_body<models::ExecuteCommandRequest>(req);
                      // The error side already is the finished refusal response, so it is returned
                      // as it stands. The body refusal test compares exactly this text.
                      if (!body) co_return std::move(body).error();
                      // Echoing the parsed command shows that the body was read and decoded, which
                      // a bare 200 would not.
                      co_return json_response(200, {{"command", body->command}});
                    }});
  return routes;
}

class WireEvidence : public ::testing::Test {
 protected:
  static ApiState jwt_state() {
    ApiState s;
    // Must match the key b"s" that the Python script signs with, or the tokens meant to pass would
    // be refused.
    s.jwt_secret = "s";
    return s;
  }
  // Declared before the server because members are initialised in order and the server is built
  // from it. Each test gets its own fixture object, hence its own server and directory.
  ApiState state = jwt_state();
  ApiTestServer server{state, routes_with_execute(state)};
  test::TempDir dir;
};

}  // namespace

TEST_F(WireEvidence, OptionsAndRequestIds) {
  auto preflight = curl("OPTIONS", server.url() + "/anything", {"x-request-id: abc"});
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.headers["access-control-allow-methods"], "*");
  EXPECT_EQ(preflight.headers["x-request-id"], "abc");
  // No id was sent, so the server makes one; 36 is the length of a hyphenated UUID.
  EXPECT_EQ(curl("GET", server.url() + "/nowhere", {}).headers["x-request-id"].size(), 36u);
}

TEST_F(WireEvidence, TokensMintedByAnotherToolGetTheReportedAnswers) {
  const std::string url = server.url() + "/sandboxes/sb-1/execute";
  const std::vector<std::string> json = {"Content-Type: application/json"};
  auto body = dir.path() / "exec.json";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // curl opens it.
  std::ofstream(body) << R"({"command":"ls"})";
  struct Case {
    const char* name;
    std::optional<std::string> token;
    unsigned status;
    std::string error;  // empty: passed
  };
  // The tokens are minted while this table is built, before the first request. The two expired
  // ones bracket the leeway: 30 s late must still pass and 61 s must not, and time spent on the
  // way only makes them older.
  const Case cases[] = {
      {"expired 61 s ago", python_jwt("HS256", -61), 401, "JWT authentication error: JWT validation failed: ExpiredSignature"},
      {"HS512", python_jwt("HS512", 600), 401, "JWT authentication error: JWT validation failed: InvalidAlgorithm"},
      {"valid", python_jwt("HS256", 600), 200, ""},
      {"expired 30 s ago, inside the leeway", python_jwt("HS256", -30), 200, ""},
      {"no header", std::nullopt, 401, "JWT authentication error: Authorization header is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = json;
    if (c.token) {
      // A token has three parts and so two dots. If Python could not run, the string would be
      // empty, and stopping here shows that instead of a puzzling 401.
      ASSERT_EQ(std::count(c.token->begin(), c.token->end(), '.'), 2) << *c.token;
      headers.push_back("Authorization: Bearer " + *c.token);
    }
    auto got = curl("POST", url, headers, body);
    EXPECT_EQ(got.status, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(got.body, R"({"command":"ls"})");
      continue;
    }
    // The trace id is the request id the server gave the request.
    const std::string& id = got.headers["x-request-id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(got.body, R"({"error":")" + c.error + R"(","trace_id":")" + id + R"("})");
  }
}

TEST_F(WireEvidence, BodyRefusalsAreReadableTextWithPathAndPosition) {
  const std::string token = python_jwt("HS256", 600);
  const std::string url = server.url() + "/sandboxes/sb-1/execute";
  auto write = [&](const char* name, const std::string& text) {
    auto p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  };
  // Blanks before the object keep the body valid JSON at any size.
  const std::string at_limit = std::string(kDefaultBodyLimit - 16, ' ') + R"({"command":"ls"})";
  const std::string kData = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* name;
    std::string type;
    std::filesystem::path body;
    unsigned status;
    std::string answer;
  };
  // The columns count from 1. In {"args": []} the missing field is noticed at the closing brace,
  // character 12; in the list case the offending 1 is character 28.
  const Case cases[] = {
      {"exactly 2 MiB", "application/json", write("limit.json", at_limit), 200, R"({"command":"ls"})"},
      {"one byte more", "application/json", write("over.json", " " + at_limit), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"not JSON typed", "text/plain", write("plain.json", R"({"command":"ls"})"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"missing field", "application/json", write("missing.json", R"({"args": []})"), 422,
       kData + "missing field `command` at line 1 column 12"},
      {"wrong type inside a list", "application/json", write("type.json", R"({"command": "ls", "args": [1]})"), 422,
       kData + "args[0]: invalid type: integer `1`, expected a string at line 1 column 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token is valid in all cases, so a refusal here comes from the body or its type and not
    // from authentication.
    auto got = curl("POST", url, {"Content-Type: " + c.type, "Authorization: Bearer " + token}, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
  }
}

// Started as the daemon starts it, the API registers itself once at once, with the internal key.
TEST(ApiStart, RegistersWithTheCloudOnceBound) {
  // Plays the cloud: it accepts any request with an empty JSON object and records it for the
  // checks at the end.
  LoopbackHttpServer cloud([](const RecordedRequest&) { return CannedReply{200, {}, "{}"}; });
  // The nullopt entries keep values from the surrounding environment out of the test, so region
  // "EU" and status "available" in the expected body are defaults. "on" has to come out as true
  // and the absent DuckDB setting as false.
  kel_ctrl::testing::ScopedEnv env({{"CLOUD_INTERNAL_API_KEY", "ik"}, {"INTERNAL_API_KEY", std::nullopt},
                                    {"BACKEND_SERVER_HOSTNAME", "api.local:1"}, {"BACKEND_SERVER_REGION", std::nullopt},
                                    {"TOVU_SERVICE_REGION", std::nullopt}, {"BACKEND_SERVER_STATUS", std::nullopt},
                                    {"BACKEND_SERVER_SUPPORTS_SQLITE", "on"}, {"BACKEND_SERVER_SUPPORTS_DUCKDB", std::nullopt}});
  ApiState state;
  state.cloud_url = cloud.url();
  state.backend_server_id = "be-9";
  // The heartbeat outlives the test; its context is left alive rather than destroyed under it.
  auto& io = *new boost::asio::io_context;
  // Keeps run() from returning whenever the context has no pending work; it ends through stop()
  // below.
  auto work = boost::asio::make_work_guard(io);
  ::testing::internal::CaptureStdout();
  // Port 0 lets the system pick a free port, so the announcement is compared just up to the
  // number.
  boost::asio::co_spawn(io, start_api_server_with_state(state, 0, "127.0.0.1"), boost::asio::detached);
  std::thread runner([&] { io.run(); });
  // EXPECT and not ASSERT, because a failure must still reach stop and join: destroying a joinable
  // thread would terminate the whole test program.
  EXPECT_TRUE(cloud.wait_for(1));
  io.stop();
  // After the join nothing runs on the context any more, so the captured output and the request
  // list are read without the server adding to them.
  runner.join();
  EXPECT_TRUE(::testing::internal::GetCapturedStdout().starts_with("tovvm-api listening on port "));
  auto seen = cloud.requests();
  // Stops the test on a wrong count, as seen[0] is indexed next and would be out of range on an
  // empty list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/internal/kel-ctrl/backend-servers/register");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer ik");
  // The body is compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(seen[0].body, R"({"id":"be-9","hostname":"api.local:1","region":"EU","status":"available",)"
                          R"("supportsSqlite":true,"supportsDuckdb":false})");
}
