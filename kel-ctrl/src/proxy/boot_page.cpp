/*
 * Builds the answers a caller gets while a sandbox is not ready. boot_or_503 picks the HTML page
 * or a 503 with JSON from the Accept header; the script in the page then polls for the status
 * words that boot_status_json writes, so script and function must change together. Sandbox ids and
 * error messages are escaped before they are set into a body, with a stricter escaper for the
 * script than for plain JSON. No state is kept between calls.
 */
#include "proxy/boot_page.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace kel_ctrl::boot_page {

namespace {

// Must match the marker in the template letter for letter, or the page goes out with the marker
// still in it.
constexpr std::string_view kPlaceholder = "{{SANDBOX_ID}}";

// The placeholder stands inside a double-quoted JavaScript string in the page's script.
constexpr std::string_view kTemplate = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="refresh" content="10">
<title>Starting sandbox…</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center; background: #0f1117; color: #e4e4e7;
         font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif; }
  .card { text-align: center; padding: 40px 48px; }
  .spinner { width: 48px; height: 48px; margin: 0 auto 24px; border-radius: 50%; box-sizing: border-box;
             border: 4px solid rgba(255, 255, 255, 0.1); border-top-color: #6366f1;
             animation: spin 0.8s linear infinite; }
  @keyframes spin { to { transform: rotate(360deg); } }
  h1 { font-size: 20px; font-weight: 600; margin: 0 0 8px; }
  #status { color: #a1a1aa; font-size: 14px; margin: 0 0 20px; }
  #retry { display: none; margin: 0 auto; padding: 8px 20px; border: 0; border-radius: 6px; background: #6366f1;
           color: #fff; font-size: 14px; cursor: pointer; }
  #retry:hover { background: #4f46e5; }
</style>
</head>
<body>
<div class="card">
  <div class="spinner" id="spinner"></div>
  <h1>Starting sandbox</h1>
  <p id="status">Booting virtual machine…</p>
  <button id="retry" type="button" onclick="location.reload()">Retry</button>
</div>
<script>
(function () {
  var sandboxId = "{{SANDBOX_ID}}";
  var labels = {
    starting: "Booting virtual machine…",
    warming_up: "Warming up service…",
    ready: "Ready! Redirecting…",
    failed: "Failed to start sandbox."
  };
  var statusEl = document.getElementById("status");
  var spinner = document.getElementById("spinner");
  var retry = document.getElementById("retry");
  function label(status) {
    return Object.prototype.hasOwnProperty.call(labels, status) ? labels[status] : "Checking status…";
  }
  function poll() {
    fetch("/__tovu_boot_status?sandbox_id=" + encodeURIComponent(sandboxId), { cache: "no-store" })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        statusEl.textContent = label(data.status);
        if (data.status === "ready") {
          statusEl.style.color = "#22c55e";
          spinner.style.borderTopColor = "#22c55e";
          setTimeout(function () { location.reload(); }, 500);
        } else if (data.status === "failed") {
          statusEl.style.color = "#ef4444";
          if (data.error) statusEl.textContent = labels.failed + " " + data.error;
          spinner.style.display = "none";
          retry.style.display = "block";
        } else {
          setTimeout(poll, 2000);
        }
      })
      .catch(function () { setTimeout(poll, 3000); });
  }
  setTimeout(poll, 1500);
})();
</script>
</body>
</html>
)PAGE";

// The contents of a JSON string (no quotes); invalid UTF-8 is replaced rather than refused.
std::string json_string_contents(std::string_view text) {
  // The library's default handler throws on invalid UTF-8; `replace` puts U+FFFD there instead, so
  // a damaged message still gives an answer.
  auto quoted = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Cuts off the two quotes that dump() puts around a string. An empty text dumps as two quotes,
  // and the cut leaves an empty string.
  return quoted.substr(1, quoted.size() - 2);
}

// The contents of a double-quoted JavaScript string inside a <script> element: JSON escaping,
// plus the characters that could end the element or the string in an HTML parser.
std::string script_string_contents(std::string_view text) {
  std::string json = json_string_contents(text);
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\'') {
      out += "\\u0027";
    } else if (json.compare(i, 3, "\xE2\x80\xA8") == 0 || json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      // Both separators are three bytes long and differ only in the last, which decides the
      // escape.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";  // line breaks in older JavaScript
      // Steps over two of the three bytes; the loop's own increment takes the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

HttpResponse with_body(unsigned status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

}  // namespace

// The JSON is put together by hand, so the id must be escaped here. Retry-After counts in seconds.
HttpResponse boot_status_503(std::string_view sandbox_id) {
  return with_body(503,
                   {{"Content-Type", "application/json"}, {"Retry-After", "5"}, {"Cache-Control", "no-cache, no-store"}},
                   "{\"status\":\"booting\",\"sandbox_id\":\"" + json_string_contents(sandbox_id) +
                       "\",\"message\":\"Sandbox is starting, retry after a few seconds\"}");
}

// The HTTP status is 200 even for a failed start, as the outcome is in the body. In the page's
// script "ready" reloads after half a second, "failed" ends the polling and shows the retry
// button, and the other two lead to a new poll after two seconds.
HttpResponse boot_status_json(const RestartPhase& phase) {
  std::string body;
  switch (phase.kind) {
    case RestartPhase::Kind::Starting: body = R"({"status":"starting"})"; break;
    case RestartPhase::Kind::WarmingUp: body = R"({"status":"warming_up"})"; break;
    case RestartPhase::Kind::Ready: body = R"({"status":"ready"})"; break;
    case RestartPhase::Kind::Failed:
      // A quote or line break in the message would otherwise break the JSON, and the page would
      // treat the answer as a failed poll.
      body = "{\"status\":\"failed\",\"error\":\"" + json_string_contents(phase.message) + "\"}";
      break;
  }
  return with_body(200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache, no-store"}},
                   std::move(body));
}

std::string render_boot_page(std::string_view sandbox_id) {
  std::string page(kTemplate);
  const std::string escaped = script_string_contents(sandbox_id);
  // The search goes on behind the inserted text, so an id that itself contains the marker is not
  // replaced again, which would never end.
  for (auto at = page.find(kPlaceholder); at != std::string::npos; at = page.find(kPlaceholder, at + escaped.size()))
    page.replace(at, kPlaceholder.size(), escaped);
  return page;
}

// Storing is forbidden because the page reloads its own address to reach the sandbox; a cached
// copy would show the boot page again.
HttpResponse boot_page_response(std::string_view sandbox_id) {
  return with_body(200,
                   {{"Content-Type", "text/html; charset=utf-8"},
                    {"Cache-Control", "no-cache, no-store, must-revalidate"}},
                   render_boot_page(sandbox_id));
}

HttpResponse boot_or_503(const http::server::HeaderList& headers, std::string_view sandbox_id) {
  const std::string* accept = http::server::find_header(headers, "accept");
  if (accept && http::server::is_visible_ascii(*accept) && accept->find("text/html") != std::string::npos)
    return boot_page_response(sandbox_id);
  return boot_status_503(sandbox_id);
}

}  // namespace kel_ctrl::boot_page
