/*
 * Builds slugs, shell `env` prefixes and port lists from plain values, with no shared state. Both
 * build_env_prefix overloads reduce their map to pairs of views and share one sorter and quoter.
 */
#include "models/helpers.hpp"

#include <algorithm>

#include "utils/unicode_text.hpp"

namespace kel_ctrl::models {

std::string slugify(std::string_view name) {
  std::string hyphened;
  // " My App!! v2" becomes "-my-app-v2" here, and the trim below leaves "my-app-v2".
  for (char32_t c : utils::decode_utf8(utils::to_lowercase(name))) {
    if (c == '_' || utils::is_alphanumeric(c)) {
      utils::append_utf8(hyphened, c);
    } else if (hyphened.empty() || hyphened.back() != '-') {
      hyphened += '-';  // a run of replaced characters collapses to one hyphen
    }
  }
  auto first = hyphened.find_first_not_of('-');
  if (first == std::string::npos) return "sandbox";
  auto last = hyphened.find_last_not_of('-');
  return hyphened.substr(first, last - first + 1);
}

namespace {

std::string env_prefix(std::vector<std::pair<std::string_view, std::string_view>> entries) {
  if (entries.empty()) return {};
  // The views compare as unsigned bytes, key first, so the text does not depend on the map's
  // iteration order.
  std::sort(entries.begin(), entries.end());
  std::string out = "env";
  for (const auto& [key, value] : entries) {
    out += ' ';
    out += key;
    out += "='";
    for (char c : value) {
      // A single quote cannot stand inside single quotes, so it closes the string, adds an escaped
      // quote and reopens it.
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

template <class Map>
std::vector<std::pair<std::string_view, std::string_view>> entries_of(const Map& env) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.emplace_back(k, v);
  return out;
}

}  // namespace

std::string build_env_prefix(const EnvMap& env) { return env_prefix(entries_of(env)); }

std::string build_env_prefix(const std::unordered_map<std::string, std::string>& env) {
  return env_prefix(entries_of(env));
}

std::vector<PortMapping> merge_port_specs(const std::vector<PortMapping>& port_mappings,
                                          const std::vector<std::uint16_t>& open_ports) {
  std::vector<PortMapping> out = port_mappings;
  for (std::uint16_t port : open_ports) {
    // Looks in `out`, not in port_mappings, so a port listed twice in open_ports is added once.
    bool mapped = std::any_of(out.begin(), out.end(), [&](const PortMapping& m) { return m.container == port; });
    if (!mapped) out.push_back(PortMapping{0, port});
  }
  return out;
}

}  // namespace kel_ctrl::models
