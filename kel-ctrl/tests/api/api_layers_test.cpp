/*
 * Exercises the steps around a route handler: adding a trace id to error answers, writing JSON
 * answers, generating request ids, and reading a request body into a typed value. The helpers
 * build a request or a canned answer, run the coroutine under test to its end with run_awaitable,
 * and hand back plain values that a table can compare. Body reading checks content type, then
 * size, then syntax, then the fit to the target type, and the first failure decides status and
 * text. One set of tests feeds it a hand-written decoder, the other a real record's codec.
 */
#include <gtest/gtest.h>

#include "api/body.hpp"
#include "api/layers.hpp"
#include "error.hpp"
#include "models/records.hpp"
#include "support/api_fixtures.hpp"

using namespace kel_ctrl;
using namespace kel_ctrl::api;
using kel_ctrl::testing::run_awaitable;

namespace {

HttpResponse canned(unsigned status, std::optional<std::string> type, std::string body) {
  HttpResponse r;
  r.status = status;
  if (type) r.headers.emplace_back("Content-Type", *type);
  // The size has to be read before the body is moved out on the next line, or the header could
  // announce the wrong length.
  r.headers.emplace_back("Content-Length", std::to_string(body.size()));
  r.body = std::move(body);
  return r;
}

// Sends a canned answer through the trace layer as if a route had produced it. The outer lambda
// captures nothing and takes its values as parameters, so they live in the coroutine frame; the
// inner one may refer to them because it is awaited before that frame ends.
HttpResponse through_trace_layer(std::optional<std::string> request_id, HttpResponse inner) {
  Request req = Request::make("GET", "/x");
  if (request_id) req.headers.emplace_back("x-request-id", *request_id);
  return run_awaitable([](Request req, HttpResponse inner) -> boost::asio::awaitable<HttpResponse> {
    co_return co_await inject_trace_id_middleware(req, [&](Request&) -> boost::asio::awaitable<HttpResponse> {
      co_return inner;
    });
  }(std::move(req), std::move(inner)));
}

}  // namespace

TEST(TraceIdLayer, RewritesOnlyJsonErrorBodies) {
  // The wrapper {"error":""} is 12 bytes, so the padding is 65,524 bytes and the whole body
  // exactly 65,536. One blank more puts it over the cap.
  const std::string big_pad(65'536 - std::string(R"({"error":""})").size(), 'x');
  const std::string exactly_cap = R"({"error":")" + big_pad + R"("})";
  struct Case {
    const char* name;
    std::optional<std::string> id;
    HttpResponse inner;
    std::string want_body;
    // Whether Content-Length survives. A rewritten body drops the header, since the old number no
    // longer fits; an untouched body keeps it.
    bool keeps_length;
  };
  // Only error statuses with a JSON content type are touched. Such a body is parsed and written
  // again, which sorts its keys and removes blanks even where no trace_id is added, as with the
  // array. A trace_id already there is kept, here the number 5. The type match is case-sensitive
  // in this layer, unlike in is_json_content_type below, so "Application/JSON" passes through
  // unchanged.
  const Case cases[] = {
      {"error gains trace_id", "abc", canned(404, "application/json", R"({"error":"Sandbox not found: x"})"),
       R"({"error":"Sandbox not found: x","trace_id":"abc"})", false},
      {"charset qualifies", "abc", canned(500, "application/json; charset=utf-8", R"({"error":"e"})"),
       R"({"error":"e","trace_id":"abc"})", false},
      {"own trace_id kept, keys sorted", "abc", canned(400, "application/json", R"({"z": 1, "trace_id": 5, "a": 2})"),
       R"({"a":2,"trace_id":5,"z":1})", false},
      {"array loses its blanks", "abc", canned(422, "application/json", "[1, 2, 3]"), "[1,2,3]", false},
      {"not JSON stays byte for byte", "abc", canned(500, "application/json", "oops {"), "oops {", true},
      {"exactly the cap is rewritten", "abc", canned(400, "application/json", exactly_cap),
       R"({"error":")" + big_pad + R"(","trace_id":"abc"})", false},
      {"over the cap comes back empty", "abc", canned(400, "application/json", exactly_cap + " "), "", false},
      {"success untouched", "abc", canned(200, "application/json", R"({"b": 1})"), R"({"b": 1})", true},
      {"other type untouched", "abc", canned(500, "Application/JSON", R"({"error":"e"})"), R"({"error":"e"})", true},
      {"no type untouched", "abc", canned(404, std::nullopt, ""), "", true},
      {"unreadable request id gives no trace id", "\x80", canned(404, "application/json", R"({"error":"e"})"),
       R"({"error":"e"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = through_trace_layer(c.id, c.inner);
    EXPECT_EQ(resp.status, c.inner.status);
    EXPECT_EQ(resp.body, c.want_body);
    EXPECT_EQ(resp.header("content-length") != nullptr, c.keeps_length);
  }
}

TEST(JsonResponse, WritesKeysInByteOrderCompactly) {
  nlohmann::json v;
  // Inserted out of order on purpose: nlohmann::json keeps object keys sorted, so "id" must still
  // come out before "status".
  v["status"] = "restarting";
  v["id"] = "sb-1";
  auto resp = json_response(202, v);
  EXPECT_EQ(resp.status, 202u);
  EXPECT_EQ(resp.body, R"({"id":"sb-1","status":"restarting"})");
  EXPECT_EQ(*resp.header("content-type"), "application/json");
}

TEST(RequestId, GeneratedIdsAreVersion4Uuids) {
  std::string a = new_request_id(), b = new_request_id();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // In a version 4 UUID the character at index 14 is the version, and the one at index 19 carries
  // the variant bits 10xx, which leaves 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST(BodyReading, ContentTypesThatCount) {
  struct Case { const char* type; bool json; };
  // Parameters after the type, a "+json" suffix and letter case do not matter. A longer subtype
  // such as "jsonx", a missing "application/" or a byte outside ASCII makes the type not count.
  for (auto c : {Case{"application/json", true}, Case{"application/json; charset=utf-8", true},
                 Case{"application/merge-patch+json", true}, Case{"Application/JSON", true},
                 Case{"text/plain", false}, Case{"application/jsonx", false}, Case{"application/", false},
                 Case{"json", false}, Case{"application/json\x80", false}, Case{"", false}})
    EXPECT_EQ(is_json_content_type(c.type), c.json) << c.type;
}

namespace {

struct Backup {
  std::string s3_destination_key;
};

// Stands in for the codec's reader: the location, message and position it reports.
std::expected<Backup, BodyDecodeError> decode_backup(std::string_view text) {
  // Parses just the leading JSON value, which is why text after the object is no error. The
  // presence and type checks must come before the conversion at the end, which would throw on a
  // missing or non-text value. The positions are constants that fit the bodies in the table below,
  // not measured, so a body laid out differently would need other numbers.
  auto doc = parse_json_prefix(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->contains("s3_destination_key"))
    return std::unexpected(BodyDecodeError{BodyDecodeError::Kind::Data, "", "missing field `s3_destination_key`",
                                           kel_ctrl::codec::Position{1, 2}});
  if (!(*doc)["s3_destination_key"].is_string())
    return std::unexpected(BodyDecodeError{BodyDecodeError::Kind::Data, "s3_destination_key",
                                           "invalid type: integer `5`, expected a string",
                                           kel_ctrl::codec::Position{1, 24}});
  return Backup{(*doc)["s3_destination_key"]};
}

// Outcome of a body read in one shape: 200 with the decoded text, or the status and body of the
// refusal.
struct Answer {
  unsigned status;
  std::string body;
};

Request json_post(std::optional<std::string> type, std::string body, std::size_t limit = kDefaultBodyLimit) {
  HeaderList headers;
  if (type) headers.emplace_back("Content-Type", *type);
  Request req = Request::make("POST", "/sandboxes/sb-1/backup", headers, std::move(body));
  // The limit travels with the request, so a row can set a tiny one instead of sending a huge
  // body.
  req.body_limit = limit;
  return req;
}

Answer read_backup(std::optional<std::string> type, std::string body, std::size_t limit = kDefaultBodyLimit) {
  return run_awaitable([](Request req) -> boost::asio::awaitable<Answer> {
    // The decoder is passed in explicitly here; read_execute leaves it out and so goes through the
    // record's own codec.
    auto got = co_await read_json_body<Backup>(req, decode_backup);
    if (!got) co_return Answer{got.error().status, got.error().body};
    co_return Answer{200, got->s3_destination_key};
  }(json_post(std::move(type), std::move(body), limit)));
}

// A real record read through its codec declaration.
Answer read_execute(std::string body) {
  return run_awaitable([](Request req) -> boost::asio::awaitable<Answer> {
    auto got = co_await read_json_body<models::ExecuteCommandRequest>(req);
    if (!got) co_return Answer{got.error().status, got.error().body};
    co_return Answer{200, got->command};
  }(json_post("application/json", std::move(body))));
}

}  // namespace

TEST(BodyReading, RefusalsInStepOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::string body;
    std::size_t limit;
    unsigned status;
    std::string answer;
  };
  // Each refused row isolates one step. The plain text row has a good body, so only its type can
  // refuse it. The 11 blanks against a limit of 10 answer 413 although they are no valid JSON
  // either, which shows that size is checked before syntax.
  const Case cases[] = {
      {"plain text type", "text/plain", R"({"s3_destination_key":"k"})", kDefaultBodyLimit, 415,
       "Expected request with `Content-Type: application/json`"},
      {"no type", std::nullopt, "{}", kDefaultBodyLimit, 415, "Expected request with `Content-Type: application/json`"},
      {"over the limit", "application/json", std::string(11, ' '), 10, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"empty body is a syntax error", "application/json", "", kDefaultBodyLimit, 400,
       "Failed to parse the request body as JSON: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal at line 1 column 1"},
      {"trailing text ignored", "application/json; charset=utf-8", R"({"s3_destination_key":"k"} trailing)",
       kDefaultBodyLimit, 200, "k"},
      {"missing key", "application/json", "{}", kDefaultBodyLimit, 422,
       "Failed to deserialize the JSON body into the target type: missing field `s3_destination_key` at line 1 column 2"},
      {"wrong type with location", "application/json", R"({"s3_destination_key":5})", kDefaultBodyLimit, 422,
       "Failed to deserialize the JSON body into the target type: s3_destination_key: invalid type: integer `5`, "
       "expected a string at line 1 column 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_backup(c.type, c.body, c.limit);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
  }
}

TEST(BodyReading, RecordsThroughTheirCodec) {
  const std::string kData = "Failed to deserialize the JSON body into the target type: ";
  // Built from the same error type the reader answers with, so this row checks that a value
  // refused by the model gives the ordinary invalid-request answer and not the 422 wording.
  const auto invalid = AppError::invalid_request(models::invalid_env_name_message("1A")).into_response();
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // Columns count from 1 and name the character where reading stopped. The missing field is
  // noticed at the closing brace, column 12; the duplicate at the closing quote of the second
  // "command", column 27; the wrong element at the 1 itself, column 28.
  const Case cases[] = {
      {"read", R"({"command": "ls", "args": ["-l"]} trailing)", 200, "ls"},
      {"missing required field", R"({"args": []})", 422, kData + "missing field `command` at line 1 column 12"},
      {"duplicate key", R"({"command": "ls", "command": "pwd"})", 422,
       kData + "duplicate field `command` at line 1 column 27"},
      {"wrong type with path", R"({"command": "ls", "args": [1]})", 422,
       kData + "args[0]: invalid type: integer `1`, expected a string at line 1 column 28"},
      {"syntax", R"({"command": )", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 12"},
      {"refused value", R"({"command": "ls", "env": {"1A": "x"}})", invalid.status, invalid.body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_execute(c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
  }
}
