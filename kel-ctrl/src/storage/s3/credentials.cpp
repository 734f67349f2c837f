/*
 * Finds AWS credentials by asking four sources in a fixed order and caching the first set that
 * turns up. A source answers with credentials, with nothing, which passes the search on, or with
 * an error, which stops it. Two sources read environment variables and ini files; the other two
 * send short blocking HTTP requests and share one JSON reader. CredentialsProvider::get() runs the
 * chain under a mutex and repeats it when the cached set nears its expiration.
 */
#include "storage/s3/credentials.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::storage::s3 {
namespace {

constexpr auto kRefreshEarly = std::chrono::minutes(5);
constexpr auto kEndpointTimeout = std::chrono::seconds(5);

// An empty variable counts as unset, so AWS_PROFILE="" still selects "default" and an empty key ID
// is no key ID.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_file(const char* relative) {
  auto home = env("HOME");
  if (!home) return std::nullopt;
  return *home + "/" + relative;
}

// The key/value lines of one [section] of an ini file; nullopt when the file or section is missing.
std::optional<std::map<std::string, std::string>> ini_section(const std::string& path, const std::string& section) {
  // An unreadable file is treated like an absent one, so the search moves on instead of failing.
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::optional<std::map<std::string, std::string>> found;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string t(utils::trim_ascii_space(line));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // The name inside the brackets is trimmed too, so "[ dev ]" matches "dev". A section that
    // occurs twice is merged: the map is created once, and a later value for the same key replaces
    // the earlier one.
    if (t.front() == '[' && t.back() == ']') {
      inside = utils::trim_ascii_space(std::string_view(t).substr(1, t.size() - 2)) == section;
      if (inside && !found) found.emplace();
      continue;
    }
    if (!inside) continue;
    // Only the first '=' splits the line, so a value may contain more of them: "k = a=b" gives "k"
    // and "a=b".
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view text(t);
    (*found)[std::string(utils::trim_ascii_space(text.substr(0, eq)))] = utils::trim_ascii_space(text.substr(eq + 1));
  }
  return found;
}

// Half a pair counts as no credentials. No expiration is set, so the provider keeps such a set for
// as long as it lives.
std::optional<Credentials> from_section(const std::map<std::string, std::string>& s) {
  auto id = s.find("aws_access_key_id");
  auto secret = s.find("aws_secret_access_key");
  if (id == s.end() || secret == s.end() || id->second.empty() || secret->second.empty()) return std::nullopt;
  Credentials c{id->second, secret->second, std::nullopt, std::nullopt};
  if (auto t = s.find("aws_session_token"); t != s.end() && !t->second.empty()) c.session_token = t->second;
  return c;
}

// The JSON both the container endpoint and the instance metadata service answer with.
std::expected<Credentials, std::string> from_json(const std::string& body, const char* source) {
  // With exceptions off, a malformed body yields a discarded value, which then fails the
  // is_object() test.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("AccessKeyId") || !j.contains("SecretAccessKey") ||
      !j["AccessKeyId"].is_string() || !j["SecretAccessKey"].is_string()) {
    return std::unexpected(fmt::format("{} answered without credentials", source));
  }
  Credentials c{j["AccessKeyId"].get<std::string>(), j["SecretAccessKey"].get<std::string>(), std::nullopt,
                std::nullopt};
  if (j.contains("Token") && j["Token"].is_string()) c.session_token = j["Token"].get<std::string>();
  // Without an Expiration the set is cached indefinitely. One that is present but unreadable is
  // refused, because an empty expiration would pass for "never expires".
  if (j.contains("Expiration") && j["Expiration"].is_string()) {
    c.expiration = parse_iso8601(j["Expiration"].get<std::string>());
    if (!c.expiration) return std::unexpected(fmt::format("{} answered an unreadable expiration", source));
  }
  return c;
}

// These requests run while get() holds its mutex, so the short timeouts and the 64 KiB cap also
// limit how long other callers wait.
http::Request endpoint_request(std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = kEndpointTimeout;
  r.total_timeout = kEndpointTimeout;
  r.max_response_bytes = 64 * 1024;
  r.no_proxy = true;
  return r;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  // strptime stops after the seconds; what is left holds the optional fraction, which is dropped,
  // and the zone.
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  std::string_view rest(end);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  }
  // The offset is how far the written time is ahead of UTC, so it is subtracted:
  // "2026-01-02T03:04:05+02:00" gives 2 * 3600 = 7200 seconds and ends up as 01:04:05 UTC.
  long offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    long h = std::atol(std::string(rest.substr(1, 2)).c_str()), m = std::atol(std::string(rest.substr(4, 2)).c_str());
    offset = (h * 3600 + m * 60) * (rest[0] == '+' ? 1 : -1);
  } else {
    // A time without a zone is refused, not taken as UTC.
    return std::nullopt;
  }
  // timegm reads the fields as UTC; mktime would apply the process's local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm) - offset);
}

std::expected<std::optional<Credentials>, std::string> credentials_from_env() {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  // One variable without the other counts as absent, and the shared files are tried next.
  if (!id || !secret) return std::optional<Credentials>();
  return Credentials{*id, *secret, env("AWS_SESSION_TOKEN"), std::nullopt};
}

std::expected<std::optional<Credentials>, std::string> credentials_from_shared_files() {
  const std::string profile = env("AWS_PROFILE").value_or("default");
  // A set variable replaces the path under HOME. If its file has no usable profile,
  // ~/.aws/credentials is not read.
  if (auto path = env("AWS_SHARED_CREDENTIALS_FILE") ? env("AWS_SHARED_CREDENTIALS_FILE")
                                                     : home_file(".aws/credentials")) {
    if (auto section = ini_section(*path, profile)) {
      if (auto c = from_section(*section)) return c;
    }
  }
  if (auto path = env("AWS_CONFIG_FILE") ? env("AWS_CONFIG_FILE") : home_file(".aws/config")) {
    // The config file prefixes every profile but the default: profile "dev" is "[dev]" in the
    // credentials file and "[profile dev]" here.
    auto section = ini_section(*path, profile == "default" ? profile : "profile " + profile);
    if (section) {
      if (auto c = from_section(*section)) return c;
    }
  }
  return std::optional<Credentials>();
}

std::expected<std::optional<Credentials>, std::string> credentials_from_container_endpoint() {
  // The relative form names a link-local address; only the full URI is supported.
  auto uri = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (!uri) return std::optional<Credentials>();
  auto req = endpoint_request("GET", *uri);
  // The token variable wins over the token file. The file is read on each fetch, so a replaced
  // token is picked up.
  auto token = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  if (!token) {
    if (auto file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      std::ifstream in(*file);
      std::stringstream ss;
      ss << in.rdbuf();
      if (!in) return std::unexpected(std::string("the container authorization token file cannot be read"));
      token = std::string(utils::trim_ascii_space(ss.str()));
    }
  }
  if (token) req.headers.emplace_back("Authorization", *token);
  auto resp = http::send_blocking(req);
  if (!resp) return std::unexpected(fmt::format("container credentials endpoint: {}", resp.error().message));
  if (!resp->success()) return std::unexpected(fmt::format("container credentials endpoint answered {}", resp->status));
  auto c = from_json(resp->body, "container credentials endpoint");
  if (!c) return std::unexpected(std::move(c).error());
  return std::optional<Credentials>(std::move(*c));
}

// Three requests that must run in this order: a PUT for a session token, a GET for the role name,
// and a GET for that role's credentials. Both GETs carry the token. Once the endpoint is named, a
// failure is an error, not "absent".
std::expected<std::optional<Credentials>, std::string> credentials_from_instance_metadata() {
  // Never the link-local default: the service is asked only where the environment names it.
  auto base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (!base) return std::optional<Credentials>();
  while (!base->empty() && base->back() == '/') base->pop_back();
  auto token_req = endpoint_request("PUT", *base + "/latest/api/token");
  token_req.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto token = http::send_blocking(token_req);
  if (!token || !token->success()) return std::unexpected(std::string("instance metadata service gave no token"));
  const std::string roles_url = *base + "/latest/meta-data/iam/security-credentials/";
  auto roles_req = endpoint_request("GET", roles_url);
  roles_req.headers.emplace_back("X-aws-ec2-metadata-token", token->body);
  auto roles = http::send_blocking(roles_req);
  if (!roles || !roles->success()) return std::unexpected(std::string("instance metadata service named no role"));
  // Only the first line is used when several roles are listed. Without a newline find() gives npos
  // and the whole body is taken.
  std::string role(utils::trim_ascii_space(std::string_view(roles->body).substr(0, roles->body.find('\n'))));
  if (role.empty()) return std::unexpected(std::string("instance metadata service named no role"));
  auto cred_req = endpoint_request("GET", roles_url + role);
  cred_req.headers.emplace_back("X-aws-ec2-metadata-token", token->body);
  auto creds = http::send_blocking(cred_req);
  if (!creds || !creds->success())
    return std::unexpected(std::string("instance metadata service gave no credentials"));
  auto c = from_json(creds->body, "instance metadata service");
  if (!c) return std::unexpected(std::move(c).error());
  return std::optional<Credentials>(std::move(*c));
}

CredentialsProvider::CredentialsProvider(Clock clock) : clock_(std::move(clock)) {}

// The lock is held while the sources are asked, so callers arriving together wait and then share
// one fetch. The result is a copy, usable after the lock is gone.
std::expected<Credentials, std::string> CredentialsProvider::get() {
  std::lock_guard lock(mutex_);
  // With an expiration of 12:00 the cached set is returned at 11:54, but at 11:55 it is dropped
  // and the sources are asked again.
  if (cached_ && (!cached_->expiration || clock_() + kRefreshEarly < *cached_->expiration)) return *cached_;
  cached_.reset();
  for (auto source : {credentials_from_env, credentials_from_shared_files, credentials_from_container_endpoint,
                      credentials_from_instance_metadata}) {
    auto got = source();
    // Errors are not cached; the next call starts again from the environment.
    if (!got) return std::unexpected(std::move(got).error());
    if (*got) {
      cached_ = std::move(**got);
      return *cached_;
    }
  }
  return std::unexpected(std::string("no credentials found in the environment, the shared files, a container "
                                     "endpoint or the instance metadata service"));
}

}  // namespace kel_ctrl::storage::s3
