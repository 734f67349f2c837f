// The microsandbox client's readers of what the server answers, fed answers no server should give.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/msb_reply.hpp"

namespace kel_ctrl::test {
namespace {

namespace reply = driver::msb::reply;
using nlohmann::json;

TEST(MsbReply, RpcAnswerResultOrError) {
  struct Case {
    int status;
    std::string_view body;
    // JSON text as dump() writes it, so a string result keeps its quotes. Absent means that an
    // error is expected.
    std::optional<std::string> result;  // dumped
    std::string error;
  };
  // An error member decides first, then the HTTP status, then the presence of a result. A null
  // result is still a result, while a body with neither member is quoted back in the message.
  const std::vector<Case> cases{
      {200, R"({"jsonrpc":"2.0","result":"started","id":"1"})", R"("started")", ""},
      {200, R"({"jsonrpc":"2.0","result":null,"id":"1"})", "null", ""},
      // The server's error wins over the status, with its code when it is an integer.
      {500, R"({"error":{"code":-32003,"message":"no such sandbox"}})", std::nullopt, "no such sandbox (code -32003)"},
      {200, R"({"error":{"code":"x","message":"m"}})", std::nullopt, "m"},
      {200, R"({"error":{"message":5}})", std::nullopt, "unknown error"},
      {502, "bad gateway", std::nullopt, "server answered HTTP 502: bad gateway"},
      {200, R"({"jsonrpc":"2.0","id":"1"})", std::nullopt, R"(unexpected answer from the server: {"jsonrpc":"2.0","id":"1"})"},
      {200, "[1,2]", std::nullopt, "unexpected answer from the server: [1,2]"},
  };
  for (const auto& c : cases) {
    auto got = reply::read_rpc_answer(c.status, c.body);
    if (c.result) {
      ASSERT_TRUE(got) << c.body << ": " << got.error();
      EXPECT_EQ(got->dump(), *c.result) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error(), c.error) << c.body;
    }
  }
}

TEST(MsbReply, MetricFiguresOutOfRangeAreNone) {
  struct Case {
    std::string_view entry;
    std::optional<float> cpu;
    std::optional<std::uint64_t> memory;
  };
  // 12.5 has an exact float form, so comparing for equality works. 18446744073709551615 is the
  // largest 64-bit value and must survive, and 1.5e3 is accepted as 1500 although it is written as
  // a floating number. A missing member gives no figure, as null does.
  const std::vector<Case> cases{
      {R"({"cpu_usage":12.5,"memory_usage":256})", 12.5f, 256},
      {R"({"cpu_usage":null,"memory_usage":null})", std::nullopt, std::nullopt},
      {R"({"cpu_usage":"9","memory_usage":"9"})", std::nullopt, std::nullopt},
      // Beyond a float and beyond 64 bits: no figure, not an undefined conversion.
      {R"({"cpu_usage":1e300,"memory_usage":1e300})", std::nullopt, std::nullopt},
      {R"({"cpu_usage":-1e300,"memory_usage":-5})", std::nullopt, std::nullopt},
      {R"({"memory_usage":18446744073709551615})", std::nullopt, 18446744073709551615ull},
      {R"({"memory_usage":1.5e3})", std::nullopt, 1500},
  };
  for (const auto& c : cases) {
    auto entry = json::parse(c.entry);
    EXPECT_EQ(reply::cpu_usage(entry), c.cpu) << c.entry;
    EXPECT_EQ(reply::memory_usage(entry), c.memory) << c.entry;
  }
}

TEST(MsbReply, MetricsEntryAndExecutionShapes) {
  // The result has two layers: the outer one says whether the listing could be read, the inner one
  // whether the name was in it. The 5 is no object and is passed over, as is the entry named b.
  auto found = reply::metrics_entry(json::parse(R"({"sandboxes":[5,{"name":"b"},{"name":"a","running":true}]})"), "a");
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE(reply::running(**found));
  auto absent = reply::metrics_entry(json::parse(R"({"sandboxes":[]})"), "a");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // Here the outer layer fails, because the sandboxes are not an array, or the answer is not an
  // object. An empty list above is a readable listing without a match.
  EXPECT_FALSE(reply::metrics_entry(json::parse(R"({"sandboxes":{}})"), "a"));
  EXPECT_FALSE(reply::metrics_entry(json::parse("[]"), "a"));

  // Members of the wrong type fall back one by one: the number 7 gives an empty stderr and the
  // string "yes" gives false, while the valid output is kept.
  auto run = reply::read_execution(json::parse(R"({"status":"ok","output":"hi\n","error":7,"has_error":"yes"})"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout, "hi\n");
  EXPECT_EQ(run->stderr, "");
  EXPECT_FALSE(run->has_error);
  EXPECT_FALSE(reply::read_execution(json("text")));
}

}  // namespace
}  // namespace kel_ctrl::test
