#pragma once
// An independent YAML reader for tests: PyYAML's safe_load of a file, printed back as JSON with
// the keys in file order.
#include <filesystem>
#include <optional>
#include <string>

namespace kel_ctrl::test {

// None (and a test failure naming PyYAML's complaint) when the file does not load.
std::optional<std::string> pyyaml_as_json(const std::filesystem::path& file);

}  // namespace kel_ctrl::test
