#pragma once
// Block-style YAML text of a JSON value tree, keys in the tree's order. Texts are plain only
// where no YAML 1.1 or 1.2 reader could take them for another type; otherwise double-quoted.
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kel_ctrl::persistence {

// Fails (with the reason) on a text that is not valid UTF-8: a file that could not be read
// back must not be written.
std::expected<std::string, std::string> to_yaml_text(const nlohmann::ordered_json& value);

}  // namespace kel_ctrl::persistence
