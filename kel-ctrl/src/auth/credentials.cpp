// token.json, .env and the unverified reading of a JWT's expiry.
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "persistence/durable_file.hpp"
#include "utils/text.hpp"
#include "utils/unicode_text.hpp"
#include "utils/read_file.hpp"
#include "utils/base64.hpp"

namespace kel_ctrl::auth {
namespace {

// The test subtracts from the maximum because a + b itself could wrap. With a = max - 10 and b =
// 60, a exceeds max - 60 and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Each end is stripped on its own, so the quotes need not be paired: ""a" gives a.
std::string strip_all(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::uint64_t now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

// The load functions come through here too, so even a read creates the folder when it is absent.
Result<std::filesystem::path> ensure_tovu_directory(const DataDirSource& data_dir) {
  auto dir = TRY(data_dir());
  if (auto ec = persistence::create_private_directories(dir))
    return std::unexpected(AppError::internal_error(fmt::format("Failed to create data dir: {}", ec.message())));
  return dir;
}

// ordered_json keeps the keys in the order they are set here. dump throws on text that is not
// UTF-8, which save_token turns into an error.
std::string render_token(const TokenData& t) {
  nlohmann::ordered_json j;
  j["access_token"] = t.access_token;
  j["refresh_token"] = t.refresh_token;
  j["expires_at"] = t.expires_at;
  j["auth_server_url"] = t.auth_server_url;
  return j.dump(2);
}

// All four fields must be present with the right type, or the whole token counts as absent; extra
// keys are ignored.
std::optional<TokenData> parse_token(std::string_view text) {
  auto j = utils::parse_json_unique_keys(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto string_at = [&](const char* key) -> std::optional<std::string> {
    auto it = j->find(key);
    if (it == j->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto access = string_at("access_token");
  auto refresh = string_at("refresh_token");
  auto url = string_at("auth_server_url");
  auto exp = j->find("expires_at");
  // A negative or fractional expires_at is not an unsigned number and is refused.
  if (!access || !refresh || !url || exp == j->end() || !exp->is_number_unsigned()) return std::nullopt;
  return TokenData{*access, *refresh, exp->get<std::uint64_t>(), *url};
}

Result<void> save_token(const DataDirSource& data_dir, const TokenData& token) {
  auto dir = TRY(ensure_tovu_directory(data_dir));
  std::string text;
  try {
    text = render_token(token);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::internal_error(fmt::format("Failed to serialize token: {}", e.what())));
  }
  if (auto written = persistence::write_file_durably(dir / "token.json", text); !written)
    return std::unexpected(
        AppError::internal_error(fmt::format("Failed to write token file: {}", written.error().message())));
  return ok();
}

// Expiry is not checked here, so a stored token may be returned after it has run out;
// is_token_valid is the separate test.
std::optional<TokenData> load_stored_token(const DataDirSource& data_dir) {
  auto dir = ensure_tovu_directory(data_dir);
  if (!dir) return std::nullopt;
  auto text = utils::read_file_bytes(*dir / "token.json");
  if (!text) return std::nullopt;
  return parse_token(*text);
}

bool is_token_valid(const TokenData& token, std::uint64_t now) {
  // The comparison is strict: at now = 1000 a token expiring at 1060 is already invalid and one
  // expiring at 1061 is valid. Saturation keeps a huge now from wrapping round and passing.
  return saturating_add(now, kValidityMarginSecs) < token.expires_at;
}

std::optional<std::uint64_t> jwt_unverified_exp_seconds(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  // Exactly two dots are required. In "a.b.c" they sit at 1 and 3, so the payload is the one
  // character from index 2.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto payload = utils::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which the is_object test rejects.
  auto j = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto exp = j.find("exp");
  if (exp == j.end() || !exp->is_number_unsigned()) return std::nullopt;
  return exp->get<std::uint64_t>();
}

bool is_jwt_string_valid(std::string_view token, std::uint64_t now) {
  auto exp = jwt_unverified_exp_seconds(token);
  return !exp || saturating_add(now, kValidityMarginSecs) < *exp;
}

// A later line for the same name replaces an earlier one, and a URL without a key gives nothing.
std::optional<StoredApiKey> parse_env_file(std::string_view text) {
  std::optional<std::string> key, url;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto raw = text.substr(0, nl);
    // A last line without a newline empties text, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto line = utils::trim_ascii_space(raw);
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so a value may itself contain '='.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto name = utils::trim_ascii_space(line.substr(0, eq));
    // Double quotes go first, then single ones: "'k'" becomes k, but '"k"' keeps its double
    // quotes.
    auto value = strip_all(strip_all(utils::trim_ascii_space(line.substr(eq + 1)), '"'), '\'');
    if (name == "TOVU_API_KEY") key = value;
    if (name == "TOVU_AUTH_SERVER_URL") url = value;
  }
  if (!key) return std::nullopt;
  return StoredApiKey{*key, url};
}

std::optional<StoredApiKey> load_stored_api_key(const DataDirSource& data_dir) {
  auto dir = ensure_tovu_directory(data_dir);
  if (!dir) return std::nullopt;
  auto text = utils::read_file_bytes(*dir / ".env");
  // A file that is not valid UTF-8 is treated like a missing one.
  if (!text || !utils::is_valid_utf8(*text)) return std::nullopt;
  return parse_env_file(*text);
}

}  // namespace kel_ctrl::auth
