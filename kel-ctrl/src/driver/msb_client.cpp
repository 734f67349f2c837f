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

std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
  return v;
}

std::string_view language_name(Language l) { return l == Language::Python ? "python" : "nodejs"; }

std::string_view default_image(Language l) {
  return l == Language::Python ? "microsandbox/python" : "microsandbox/node";
}

// The server's text, kept short enough for an error message.
std::string excerpt(std::string_view body) {
  auto t = utils::trim_unicode_space(body);
  if (t.size() > 200) t = t.substr(0, 200);
  return utils::utf8_lossy(t);
}

// Members of a server's answer, read without trusting their types: a wrong-typed member is
// the fallback, never an exception.
std::string string_member(const json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::atomic<std::uint64_t> next_request_id{1};

std::string rpc_body(std::string_view method, json params) {
  return json{{"jsonrpc", "2.0"},
              {"method", method},
              {"params", std::move(params)},
              {"id", std::to_string(next_request_id.fetch_add(1))}}
      .dump();
}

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
  auto body = json::parse(resp->body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const auto& err = body["error"];
    auto message = string_member(err, "message", "unknown error");
    if (err.contains("code") && err["code"].is_number_integer()) {
      co_return std::unexpected(fmt::format("{} (code {})", message, err["code"].get<std::int64_t>()));
    }
    co_return std::unexpected(message);
  }
  if (!resp->success()) co_return std::unexpected(fmt::format("server answered HTTP {}: {}", resp->status, excerpt(resp->body)));
  if (!body.is_object() || !body.contains("result")) {
    co_return std::unexpected(fmt::format("unexpected answer from the server: {}", excerpt(resp->body)));
  }
  co_return std::move(body["result"]);
}

}  // namespace

std::optional<std::string> api_key_from_dotenv(std::string_view text) {
  std::optional<std::string> key;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = utils::trim_unicode_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.starts_with("export ")) line = utils::trim_unicode_space(line.substr(7));
    auto eq = line.find('=');
    if (line.starts_with('#') || eq == std::string_view::npos) continue;
    if (utils::trim_unicode_space(line.substr(0, eq)) != "MSB_API_KEY") continue;
    auto value = utils::trim_unicode_space(line.substr(eq + 1));
    if (!value.starts_with('"') && !value.starts_with('\'')) {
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
  if (const char* key = std::getenv("MSB_API_KEY")) {
    s.api_key = key;
  } else if (auto text = utils::read_file_bytes(".env")) {
    s.api_key = api_key_from_dotenv(*text);
  }
  return s;
}

nlohmann::json Sandbox::target() const { return {{"sandbox", name_}, {"namespace", namespace_}}; }

Sandbox::Sandbox(Language language, std::string name, ClientSettings settings, std::string ns)
    : language_(language), name_(std::move(name)), settings_(std::move(settings)), namespace_(std::move(ns)) {}

boost::asio::awaitable<ClientResult<void>> Sandbox::start() const {
  json params = target();
  params["config"] = json{{"image", default_image(language_)}, {"memory", 512}, {"cpus", 1}};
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
  if (!r->is_object()) co_return std::unexpected(fmt::format("unexpected execution result: {}", excerpt(r->dump())));
  Execution e;
  auto text = [&](const char* key) { return string_member(*r, key, std::string()); };
  e.status = text("status");
  e.stdout = text("output");
  e.stderr = text("error");
  e.has_error = bool_member(*r, "has_error");
  co_return e;
}

namespace {

// This sandbox's line of the server's metrics, or none when the server does not list it.
boost::asio::awaitable<ClientResult<std::optional<json>>> metrics_entry(const ClientSettings& settings,
                                                                      const std::string& ns, const std::string& name) {
  json params{{"sandbox", name}, {"namespace", ns}};
  auto r = co_await call(settings, "sandbox.metrics.get", std::move(params), settings.request_timeout);
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto list = r->is_object() ? r->find("sandboxes") : r->end();
  if (!r->is_object() || list == r->end() || !list->is_array()) {
    co_return std::unexpected(fmt::format("unexpected metrics result: {}", excerpt(r->dump())));
  }
  for (auto& entry : *list) {
    if (entry.is_object() && string_member(entry, "name", std::string()) == name) co_return std::optional<json>(std::move(entry));
  }
  co_return std::optional<json>();
}

}  // namespace

boost::asio::awaitable<ClientResult<std::optional<float>>> Sandbox::cpu() const {
  auto entry = co_await metrics_entry(settings_, namespace_, name_);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!*entry) co_return std::optional<float>();
  auto it = (*entry)->find("cpu_usage");
  if (it == (*entry)->end() || !it->is_number()) co_return std::optional<float>();
  co_return std::optional<float>(it->get<float>());
}

boost::asio::awaitable<ClientResult<std::optional<std::uint64_t>>> Sandbox::memory() const {
  auto entry = co_await metrics_entry(settings_, namespace_, name_);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!*entry) co_return std::optional<std::uint64_t>();
  auto it = (*entry)->find("memory_usage");
  if (it == (*entry)->end() || !it->is_number() || it->get<double>() < 0) co_return std::optional<std::uint64_t>();
  if (it->is_number_unsigned()) co_return std::optional<std::uint64_t>(it->get<std::uint64_t>());
  // A float beyond the range (or NaN) has no integer value: none rather than undefined.
  const double v = it->get<double>();
  if (!(v < 18446744073709551616.0)) co_return std::optional<std::uint64_t>();
  co_return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
}

boost::asio::awaitable<ClientResult<bool>> Sandbox::is_running() const {
  auto entry = co_await metrics_entry(settings_, namespace_, name_);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  co_return *entry && bool_member(**entry, "running");
}

}  // namespace kel_ctrl::driver::msb
