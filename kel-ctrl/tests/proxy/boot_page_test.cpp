// Holding answers while a sandbox boots: byte-exact bodies, headers in order, escaping of ids and
// messages, and the choice between page and 503.
#include <array>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxy/boot_page.hpp"

namespace kel_ctrl::boot_page {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers is an ordered vector of pairs, so this equality fails on a changed order, name spelling
// or extra header, and the body is compared as raw text, which also fixes key order and spacing.
TEST(BootPage, Status503IsExactWithHeadersInOrder) {
  auto r = boot_status_503("sb-1a2b3c4d");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "application/json"},
                                {"Retry-After", "5"},
                                {"Cache-Control", "no-cache, no-store"}}));
  EXPECT_EQ(r.body,
            R"({"status":"booting","sandbox_id":"sb-1a2b3c4d","message":"Sandbox is starting, retry after a few seconds"})");
}

TEST(BootPage, HostileTextStaysInsideItsJsonString) {
  // Holds the characters that JSON must escape (quote, backslash, newline, control byte 0x01) plus
  // a closing script tag. The hex escape ends at "<" because that is not a hex digit; a following
  // letter a to f would be absorbed into it.
  const std::string hostile = "a\"b\\c\nd\x01</script>";
  auto r = boot_status_503(hostile);
  // Parsing the body back proves the round trip: the id returns unchanged, and a size of three
  // shows that its quote did not end the string early and add a member.
  auto parsed = nlohmann::json::parse(r.body);
  EXPECT_EQ(parsed["sandbox_id"], hostile);
  EXPECT_EQ(parsed.size(), 3u);

  auto failed = boot_status_json(RestartPhase::failed(hostile));
  auto f = nlohmann::json::parse(failed.body);
  EXPECT_EQ(f["status"], "failed");
  EXPECT_EQ(f["error"], hostile);
}

TEST(BootPage, StatusJsonPerPhase) {
  struct Case {
    RestartPhase phase;
    std::string body;
  };
  // The first three phases carry empty text and give a body without an "error" key; the failed
  // phase adds its message under that key.
  for (const auto& [phase, body] : std::array<Case, 4>{{
           {{RestartPhase::Kind::Starting, ""}, R"({"status":"starting"})"},
           {{RestartPhase::Kind::WarmingUp, ""}, R"({"status":"warming_up"})"},
           {{RestartPhase::Kind::Ready, ""}, R"({"status":"ready"})"},
           {RestartPhase::failed("disk full"), R"({"status":"failed","error":"disk full"})"},
       }}) {
    auto r = boot_status_json(phase);
    // Even a failed phase answers 200, so a poller must read the outcome from the body and not
    // from the HTTP status. Unlike the 503 answer, there is no Retry-After header.
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.headers, (Headers{{"Content-Type", "application/json"}, {"Cache-Control", "no-cache, no-store"}}));
  }
}

TEST(BootPage, PageHoldsTheIdInItsScript) {
  auto page = render_boot_page("sb-1a2b3c4d");
  // The template's placeholder must be gone once the id is filled in; a leftover would mean that
  // the substitution missed a place.
  EXPECT_EQ(page.find("{{SANDBOX_ID}}"), std::string::npos);
  EXPECT_NE(page.find("var sandboxId = \"sb-1a2b3c4d\";"), std::string::npos);
  for (auto text : {"Starting sandbox…", "Booting virtual machine…", "Warming up service…", "Ready! Redirecting…",
                    "Failed to start sandbox.", "Checking status…", "/__tovu_boot_status?sandbox_id=",
                    "http-equiv=\"refresh\" content=\"10\"", "#6366f1", "#4f46e5", "#22c55e", "#ef4444", "500", "1500",
                    "2000", "3000", "Retry"})
    EXPECT_NE(page.find(text), std::string::npos) << text;

  auto r = boot_page_response("sb-1a2b3c4d");
  EXPECT_EQ(r.status, 200u);
  // The page is rendered separately above, so equality also requires that rendering the same id
  // twice gives identical text.
  EXPECT_EQ(r.body, page);
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                {"Cache-Control", "no-cache, no-store, must-revalidate"}}));
}

TEST(BootPage, IdCannotLeaveTheScriptString) {
  auto page = render_boot_page("x\"; alert(1); //</script><img src=x onerror=alert(2)>'&\u2028");
  EXPECT_EQ(page.find("alert(1); //</script>"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find(R"(var sandboxId = "x\"; alert(1); //\u003c/script\u003e\u003cimg src=x onerror=alert(2)\u003e\u0027\u0026\u2028";)"),
            std::string::npos);
  // Exactly one closing script tag: the page's own.
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
}

TEST(BootPage, AcceptHeaderChoosesPageOr503) {
  struct Case {
    std::optional<std::string> accept;
    unsigned status;
  };
  for (const auto& [accept, status] : std::array<Case, 6>{{
           {"text/html,application/xhtml+xml", 200},
           {"application/json", 503},
           {"*/*", 503},
           {std::nullopt, 503},
           {"text/html\x80", 503},  // a byte outside visible ASCII
           {"TEXT/HTML", 503},      // the match is case-sensitive
       }}) {
    // A case of nullopt leaves the list empty, which tests a missing Accept header and not one
    // with an empty value.
    Headers headers;
    if (accept) headers.emplace_back("Accept", *accept);
    EXPECT_EQ(boot_or_503(headers, "sb-1").status, status) << accept.value_or("(none)");
  }
  // Only the first Accept header counts.
  EXPECT_EQ(boot_or_503({{"accept", "application/json"}, {"accept", "text/html"}}, "sb-1").status, 503u);
}

}  // namespace
}  // namespace kel_ctrl::boot_page
