#pragma once
// The WebAssembly runtime stand-ins of the build folder (tools/bin/wasmtime, wasmer,
// wasix-host-runner on Node) and the shell module they run, for tests on the real engines.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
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

// This process's runtime children, once each has become the Node it runs on: a stand-in is a
// shell line for its first milliseconds, with a name and an environment of its own.
inline std::vector<pid_t> runtime_children() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    std::vector<pid_t> out;
    bool settling = false;
    for (const auto& c : child_processes()) {
      const bool stand_in = c.comm.find("wasm") != std::string::npos || c.comm.find("wasix") != std::string::npos;
      if (c.comm == "node" || stand_in) out.push_back(c.pid);
      settling = settling || stand_in;
    }
    if (!settling || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kel_ctrl::test
