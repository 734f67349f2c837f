#pragma once
// Fake WebAssembly runtimes (fake_wasm_runtime.py under any program name) in a scratch folder,
// and the calls they logged.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/driver.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {

struct RuntimeCall {
  std::string name;
  std::vector<std::string> argv;
  int pid = 0;
  std::map<std::string, std::string> env;
};

// A small file (and its folders) at `p`.
inline void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "\0asm";
}

// The working directory moved somewhere else for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

inline driver::CreateParams wasm_params(std::string id, std::string image, std::optional<std::string> start_command,
                                        std::vector<models::MountConfig> mounts) {
  driver::CreateParams p;
  p.id = std::move(id);
  p.image = std::move(image);
  p.start_command = std::move(start_command);
  p.mounts = std::move(mounts);
  return p;
}

class FakeRuntimes {
 public:
  // The fake under `name` (wasmtime, wasmer, wasix-host-runner, broken-...), as a path.
  std::string program(const std::string& name) const {
    auto link = dir_.path() / name;
    std::error_code ec;
    if (!std::filesystem::exists(link, ec)) {
      std::filesystem::create_symlink(TOVVM_SOURCE_DIR "/kel-ctrl/tests/support/fake_wasm_runtime.py", link);
    }
    return link.string();
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

  std::vector<RuntimeCall> calls() const {
    std::vector<RuntimeCall> out;
    std::ifstream in(dir_.path() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      out.push_back({j["name"].get<std::string>(), j["argv"].get<std::vector<std::string>>(), j["pid"].get<int>(),
                     j["env"].get<std::map<std::string, std::string>>()});
    }
    return out;
  }
  // The calls other than version probes.
  std::vector<RuntimeCall> runs() const {
    std::vector<RuntimeCall> out;
    for (auto& c : calls()) {
      if (c.argv != std::vector<std::string>{"--version"}) out.push_back(std::move(c));
    }
    return out;
  }
  // The calls other than version probes, once at least `n` are logged (a child logs its call
  // when it has started, a moment after the spawn).
  std::vector<RuntimeCall> wait_runs(std::size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto got = runs();
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = runs();
    }
    return got;
  }
  void clear() const { std::filesystem::remove(dir_.path() / "calls.jsonl"); }

 private:
  TempDir dir_;
};

}  // namespace kel_ctrl::test
