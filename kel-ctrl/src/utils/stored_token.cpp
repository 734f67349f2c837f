/*
 * Reads one string out of a JSON file in the data directory, with each step that fails ending in
 * nullopt.
 */
#include "utils/stored_token.hpp"


#include <nlohmann/json.hpp>

#include "utils/data_dir.hpp"
#include "utils/read_file.hpp"

namespace kel_ctrl::utils {

std::optional<std::string> load_stored_access_token() {
  const auto dir = get_tovu_data_dir();
  if (!dir) return std::nullopt;
  const auto text = read_file_bytes(*dir / "token.json");
  if (!text) return std::nullopt;
  // With exceptions off, a syntax error gives a discarded value, which is_object() refuses as
  // well.
  const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find("access_token");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace kel_ctrl::utils
