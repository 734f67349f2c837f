#pragma once
// Pure helpers over the shared records.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/records.hpp"

namespace kel_ctrl::models {

// URL slug of a sandbox name: lower-cased, runs of anything but letters, digits and `_` as one
// `-`, no `-` at either end; "sandbox" when nothing is left.
std::string slugify(std::string_view name);

// "env A='1' B='x'\''y'" with keys sorted by bytes; empty for an empty map.
std::string build_env_prefix(const EnvMap& env);
std::string build_env_prefix(const std::unordered_map<std::string, std::string>& env);

// The explicit mappings, then an unfixed mapping (host 0) for each open port not yet mapped.
std::vector<PortMapping> merge_port_specs(const std::vector<PortMapping>& port_mappings,
                                          const std::vector<std::uint16_t>& open_ports);

}  // namespace kel_ctrl::models
