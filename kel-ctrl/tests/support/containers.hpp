#pragma once
// The podman set-up of the container suites (scripts/setup-containers.sh): its folder, its
// environment, and a network namespace of the test's own.
#include <filesystem>
#include <string>

namespace kel_ctrl::test {

// <build>/containers.
std::filesystem::path containers_root();
// A fresh network namespace with only `lo`, up; false (with the reason in `why`) when refused.
bool isolate_network(std::string& why);
// Reads the `export NAME=value` lines of a set-up env file into the environment; false when the
// file is missing.
bool load_container_env(const std::filesystem::path& file);
// PATH with tools/bin and the set-up's bin folder first, and BUILD_DIR for the stand-in; false
// when the set-up is missing.
bool use_container_setup(std::string& why);
// Standard output (and error) of a shell line.
std::string shell_output(const std::string& line);

}  // namespace kel_ctrl::test
