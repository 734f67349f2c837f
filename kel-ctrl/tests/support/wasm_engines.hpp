#pragma once
// The WebAssembly runtime stand-ins of the build folder (tools/bin/wasmtime, wasmer,
// wasix-host-runner on Node) and the shell module they run, for tests on the real engines.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_processes.hpp"

namespace kel_ctrl::test {

inline std::string wasm_runtime(const std::string& name) { return TOVVM_BINARY_DIR "/tools/bin/" + name; }

// The shell module as a WASI preview 2 component (`wasi-p2-shell.wasm`).
inline std::filesystem::path wasm_shell_component() { return TOVVM_BINARY_DIR "/kel-ctrl/wasi-p2-shell.wasm"; }

// False (with the reason) when the build has not made the engines and the shell module.
inline bool wasm_engines_built(std::string& why) {
  for (const auto& p : {std::filesystem::path(wasm_runtime("wasmtime")), wasm_shell_component(),
                        std::filesystem::path(TOVVM_BINARY_DIR "/tools/wasm-host/node_modules/.installed")}) {
    if (!std::filesystem::exists(p)) {
      why = p.string() + " is missing: the build makes it (clang-14, wasi-libc, npm)";
      return false;
    }
  }
  return true;
}

// The shell component where the back end's asset lookup finds it, under `<data dir>/assets`.
inline void install_shell_asset(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir / "assets");
  std::filesystem::create_symlink(wasm_shell_component(), data_dir / "assets" / "wasi-p2-shell.wasm");
}

// This process's runtime children (the stand-in's shell line, or the Node it became).
inline std::vector<pid_t> runtime_children() {
  auto out = children_named("node");
  for (const char* name : {"wasm", "wasix"}) {
    for (pid_t p : children_named(name)) out.push_back(p);
  }
  return out;
}

}  // namespace kel_ctrl::test
