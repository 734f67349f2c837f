/*
 * Pins down the error type's texts, HTTP statuses, debug form and JSON answer, and how TRY passes
 * an error up through nested calls. The same message feeds formatting, the response body and the
 * log line, so a change of wording shows in several tests at once. Statuses are a matter of the
 * kind, except that a failed creation also depends on its text.
 */
#include "error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "result.hpp"

using kel_ctrl::AppError;
using Kind = AppError::Kind;

TEST(AppError, MessagesAndStatusesOfEveryVariant) {
  struct Case { Kind kind; const char* message; unsigned status; };
  // Rows follow the declaration order of the enum. Most kinds put a prefix before the payload, but
  // the two container kinds and `Other` show it bare.
  const Case cases[] = {
      {Kind::SandboxNotFound, "Sandbox not found: x", 404},
      {Kind::SandboxCreationFailed, "Failed to create sandbox: x", 400},
      {Kind::CommandExecutionFailed, "Failed to execute command: x", 500},
      {Kind::InvalidRequest, "Invalid request: x", 400},
      {Kind::InternalError, "Internal error: x", 500},
      {Kind::UnsupportedSandboxType, "Unsupported sandbox type: x", 400},
      {Kind::MountError, "Mount error: x", 400},
      {Kind::InvalidMountPath, "Invalid mount path: x", 400},
      {Kind::MountNotFound, "Mount not found: x", 404},
      {Kind::FileUploadError, "File upload error: x", 400},
      {Kind::FileNotFound, "File not found: x", 404},
      {Kind::FileTooLarge, "File too large: 0 bytes", 413},
      {Kind::PathTraversalError, "Path traversal detected: x", 400},
      {Kind::S3Error, "S3 error: x", 500},
      {Kind::S3ConfigError, "S3 configuration error: x", 500},
      {Kind::PersistenceError, "Persistence error: x", 500},
      {Kind::SandboxNotFoundInFilesystem, "Sandbox not found in filesystem: x", 404},
      {Kind::InvalidSlug, "Invalid slug: x", 400},
      {Kind::LinkNotFound, "Link not found: x", 404},
      {Kind::InvalidLinkConfig, "Invalid link configuration: x", 400},
      {Kind::ProxyError, "Proxy error: x", 502},
      {Kind::JwtAuthError, "JWT authentication error: x", 401},
      {Kind::ContainerNotInstalled, "x", 400},
      {Kind::ContainerServiceNotRunning, "x", 503},
      {Kind::ImageBuildError, "Image build error: x", 500},
      {Kind::Other, "x", 500},
  };
  // A new kind stops the build until it has a row. Together with the order check in the loop, this
  // proves that each kind appears exactly once.
  static_assert(std::size(cases) == AppError::kKindCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(static_cast<std::size_t>(c.kind), i) << "declaration order";
    // This kind carries a byte count instead of a text, so it needs its own factory.
    AppError e = c.kind == Kind::FileTooLarge ? AppError::file_too_large(0) : AppError(c.kind, "x");
    EXPECT_EQ(e.message(), c.message) << kel_ctrl::error::kind_name(c.kind);
    EXPECT_EQ(e.status(), c.status) << kel_ctrl::error::kind_name(c.kind);
    EXPECT_EQ(fmt::format("{}", e), c.message);
  }
}

TEST(AppError, CreationFailedStatusFollowsItsText) {
  struct Case { const char* text; unsigned status; };
  // Certain phrases raise the status from 400 to 503, wherever they stand in the text and in
  // whatever case. The whole phrase is needed: `invalid virtual machine` without `configuration`
  // stays at 400. The last row checks that bytes outside ASCII before the phrase don't disturb the
  // match.
  const Case cases[] = {
      {"VM Creation Failed: Config INVALID", 503},
      {"missing COM.APPLE.SECURITY.VIRTUALIZATION entitlement", 503},
      {"Invalid Virtual Machine Configuration.", 503},
      {"invalid virtual machine", 400},
      {"image pull failed", 400},
      {"", 400},
      {"ÄNDERUNG vm creation failed: config invalid", 503},
  };
  for (const auto& c : cases) {
    auto e = AppError::sandbox_creation_failed(c.text);
    EXPECT_EQ(e.status(), c.status) << c.text;
    // The answer keeps the payload's capitals.
    auto body = nlohmann::json::parse(e.into_response().body);
    EXPECT_EQ(body["error"], std::string("Failed to create sandbox: ") + c.text);
  }
}

TEST(AppError, DebugForm) {
  EXPECT_EQ(AppError::sandbox_not_found("sb-1").debug(), R"(SandboxNotFound("sb-1"))");
  // Quotes, backslashes and newlines come out escaped, so the real newline becomes the two
  // characters `\n`. A numeric payload, as in the next check, has no quotes.
  EXPECT_EQ(AppError::other("say \"hi\"\\\n").debug(), R"(Other("say \"hi\"\\\n"))");
  EXPECT_EQ(AppError::file_too_large(10485761).debug(), "FileTooLarge(10485761)");
}

TEST(AppError, IntoResponseBodyAndOneErrorLine) {
  struct Case { AppError err; unsigned status; const char* body; };
  const Case cases[] = {
      {AppError::other(""), 500, R"({"error":""})"},
      {AppError::container_not_installed("Apple container is not installed"), 400,
       R"({"error":"Apple container is not installed"})"},
      {AppError::invalid_request("a \"q\" \\ \x01"), 400, R"({"error":"Invalid request: a \"q\" \\ \u0001"})"},
      {AppError::file_too_large(0), 413, R"({"error":"File too large: 0 bytes"})"},
  };
  for (const auto& c : cases) {
    // Created anew for each case and before the response is built, so the counts cover this one
    // response.
    kel_ctrl::logging::LogCapture logs;
    auto resp = c.err.into_response();
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    // Two spellings of the name are used because header lookup ignores case. The null check must
    // come first, as the next line dereferences the result.
    ASSERT_NE(resp.header("Content-Type"), nullptr);
    EXPECT_EQ(*resp.header("content-type"), "application/json");
    // The total of one and the match below together prove that this line is the only error logged.
    EXPECT_EQ(logs.count(spdlog::level::err), 1u);
    // The log shows the message unescaped.
    EXPECT_EQ(logs.count(spdlog::level::err, "HTTP error response: " + c.err.message()), 1u);
  }
}

namespace {
// Negative odd numbers fail too, since their remainder is -1 and thus nonzero.
kel_ctrl::Result<int> half(int v) {
  if (v % 2) return std::unexpected(AppError::invalid_request("odd"));
  return v / 2;
}
// TRY yields the value or returns the error from this function at once. For 8 the steps are 4 and
// then 2; for 6 the first gives 3 and the second fails with `odd`.
kel_ctrl::Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}
}  // namespace

TEST(Result, TryCarriesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), AppError::invalid_request("odd"));
}
