/*
 * Pipes a file through a python3 one-liner and collects the JSON it prints.
 */
#include "support/pyyaml.hpp"

#include <cstdio>

#include <gtest/gtest.h>

namespace kel_ctrl::test {

std::optional<std::string> pyyaml_as_json(const std::filesystem::path& file) {
  std::string cmd =
      "python3 -c 'import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\"))))' '" +
      file.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run python3";
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Any nonzero exit counts as a refusal; out then holds Python's error text, because the command
  // sends stderr into the same pipe.
  if (::pclose(p) != 0) {
    ADD_FAILURE() << "PyYAML refused " << file << ": " << out;
    return std::nullopt;
  }
  return out;
}

}  // namespace kel_ctrl::test
