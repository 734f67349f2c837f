/*
 * Sends JSON-RPC requests over HTTP to the sandbox server and hands the answers to the reply
 * readers. Each operation builds parameters that name the sandbox, passes them through one shared
 * call routine and converts the result. CPU, memory and running state are all taken from the
 * sandbox's entry in the metrics answer, fetched anew for each question. Settings come from the
 * environment, with a .env file as the second source for the key.
 */
#include "driver/msb_client.hpp"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "utils/read_file.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::msb {
namespace {

using nlohmann::json;

// Strips one matching pair: 'ab' in quotes gives ab, while a value opening with one kind of quote
// and ending with another stays whole. The size check keeps a lone quote from counting as both
// ends.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
  return v;
}

// These are the names sent to the server, so they differ from the labels used in error messages.
std::string_view language_name(Language l) { return l == Language::Python ? "python" : "nodejs"; }

std::string_view default_image(Language l) {
  return l == Language::Python ? "microsandbox/python" : "microsandbox/node";
}

// Shared by all sandboxes in the process; the atomic increment gives concurrent requests different
// ids.
std::atomic<std::uint64_t> next_request_id{1};

std::string rpc_body(std::string_view method, json params) {
  return json{{"jsonrpc", "2.0"},
              {"method", method},
              {"params", std::move(params)},
              {"id", std::to_string(next_request_id.fetch_add(1))}}
      .dump();
}

// The settings are used again after the await for the error text, so they must outlive the call;
// the callers here pass a member of their Sandbox.
boost::asio::awaitable<ClientResult<json>> call(const ClientSettings& settings, std::string_view method, json params,
                                                std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = "POST";
  req.url = settings.server_url + "/api/v1/rpc";
  req.headers.emplace_back("Content-Type", "application/json");
  if (settings.api_key) req.headers.emplace_back("Authorization", "Bearer " + *settings.api_key);
  req.body = rpc_body(method, std::move(params));
  req.connect_timeout = settings.connect_timeout;
  req.total_timeout = timeout;
  auto resp = co_await http::send(std::move(req));
  if (!resp) {
    co_return std::unexpected(
        fmt::format("request to {} failed: {}", http::redact_url(settings.server_url), resp.error().message));
  }
  // The body is read whatever the HTTP status, since an error status may carry a JSON-RPC error
  // with a better message.
  co_return reply::read_rpc_answer(resp->status, resp->body);
}

}  // namespace

// Reads line by line without stopping at a match, so the last MSB_API_KEY line wins. For example,
// "export MSB_API_KEY=abc # dev" loses the export prefix, is split at the first "=", is cut at "
// #" and gives abc.
std::optional<std::string> api_key_from_dotenv(std::string_view text) {
  std::optional<std::string> key;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // On the last line nl is npos, and substr then takes all that is left.
    auto line = utils::trim_unicode_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.starts_with("export ")) line = utils::trim_unicode_space(line.substr(7));
    auto eq = line.find('=');
    if (line.starts_with('#') || eq == std::string_view::npos) continue;
    if (utils::trim_unicode_space(line.substr(0, eq)) != "MSB_API_KEY") continue;
    auto value = utils::trim_unicode_space(line.substr(eq + 1));
    if (!value.starts_with('"') && !value.starts_with('\'')) {
      // A comment needs a space before the hash, so a#b stays a complete value. A value that opens
      // with a quote is not cut, as the hash may belong to it.
      if (auto hash = value.find(" #"); hash != std::string_view::npos) value = utils::trim_unicode_space(value.substr(0, hash));
    }
    key = std::string(unquote(value));
  }
  return key;
}

ClientSettings ClientSettings::from_env() {
  ClientSettings s;
  if (const char* url = std::getenv("MSB_SERVER_URL"); url && *url) s.server_url = url;
  while (s.server_url.size() > 1 && s.server_url.back() == '/') s.server_url.pop_back();
  // A variable that is set but empty still counts as the key, and the .env file is then not read.
  if (const char* key = std::getenv("MSB_API_KEY")) {
    s.api_key = key;
  } else if (auto text = utils::read_file_bytes(".env")) {
    s.api_key = api_key_from_dotenv(*text);
  }
  return s;
}

nlohmann::json Sandbox::target() const { return {{"sandbox", name_}, {"namespace", namespace_}}; }

// Stores its arguments and sends nothing; the server learns of the sandbox when start is called.
Sandbox::Sandbox(Language language, std::string name, ClientSettings settings, std::string ns)
    : language_(language), name_(std::move(name)), settings_(std::move(settings)), namespace_(std::move(ns)) {}

// Like the other operations, this coroutine uses members after it may have suspended, so the
// Sandbox must stay alive until it finishes.
boost::asio::awaitable<ClientResult<void>> Sandbox::start() const {
  json params = target();
  params["config"] = json{{"image", default_image(language_)}, {"memory", 512}, {"cpus", 1}};
  // Uses the longer start timeout, where the other operations use the request timeout.
  auto r = co_await call(settings_, "sandbox.start", std::move(params), settings_.start_timeout);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return ClientResult<void>{};
}

boost::asio::awaitable<ClientResult<void>> Sandbox::stop() const {
  auto r = co_await call(settings_, "sandbox.stop", target(), settings_.request_timeout);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return ClientResult<void>{};
}

boost::asio::awaitable<ClientResult<Execution>> Sandbox::run(std::string code) const {
  json params = target();
  params["language"] = language_name(language_);
  params["code"] = std::move(code);
  auto r = co_await call(settings_, "sandbox.repl.run", std::move(params), settings_.request_timeout);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // A result in an unexpected form is still a failure here, even though the request itself
  // succeeded.
  co_return reply::read_execution(*r);
}

namespace {

// This sandbox's line of the server's metrics, or none when the server does not list it.
boost::asio::awaitable<ClientResult<std::optional<json>>> metrics_entry(const ClientSettings& settings,
                                                                      const std::string& ns, const std::string& name) {
  json params{{"sandbox", name}, {"namespace", ns}};
  auto r = co_await call(settings, "sandbox.metrics.get", std::move(params), settings.request_timeout);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return reply::metrics_entry(std::move(*r), name);
}

}  // namespace

// There are three outcomes: an error if the request or its answer fails, an empty value if the
// server does not list the sandbox or gives no usable figure, and otherwise the figure.
boost::asio::awaitable<ClientResult<std::optional<float>>> Sandbox::cpu() const {
  auto entry = co_await metrics_entry(settings_, namespace_, name_);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!*entry) co_return std::optional<float>();
  co_return reply::cpu_usage(**entry);
}

boost::asio::awaitable<ClientResult<std::optional<std::uint64_t>>> Sandbox::memory() const {
  auto entry = co_await metrics_entry(settings_, namespace_, name_);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!*entry) co_return std::optional<std::uint64_t>();
  co_return reply::memory_usage(**entry);
}

boost::asio::awaitable<ClientResult<bool>> Sandbox::is_running() const {
  auto entry = co_await metrics_entry(settings_, namespace_, name_);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // A sandbox the server does not list is reported as not running, not as an error.
  co_return *entry && reply::running(**entry);
}

}  // namespace kel_ctrl::driver::msb
