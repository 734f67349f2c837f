#pragma once
// Test helpers: an environment variable set (or unset) for one scope, the environment of a
// daemon on its own, a scratch folder, and a whole file read as text.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kel_ctrl::test {

class ScopedEnv {
 public:
  // nullptr unsets.
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The environment of a daemon that reaches no outside service and serves loopback clients
// without a bearer: no usage events, NATS, command queue, object store, JWT secret or key.
struct StandaloneDaemonEnv {
  ScopedEnv usage{"USAGE_NATS_URL", ""};
  ScopedEnv nats{"NATS_URL", nullptr};
  ScopedEnv queue{"KEL_QUEUE_ENABLED", nullptr};
  ScopedEnv s3{"S3_ENABLED", nullptr};
  ScopedEnv jwt{"JWT_SECRET", nullptr};
  ScopedEnv cloud_key{"CLOUD_INTERNAL_API_KEY", nullptr};
  ScopedEnv key{"INTERNAL_API_KEY", nullptr};
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

#ifdef TOVVM_SOURCE_DIR
// The stand-ins' folders for the front of PATH: the compiled ones in the build tree, then the
// scripts of tools/bin.
inline std::string tools_path() { return TOVVM_BINARY_DIR "/tools/bin:" TOVVM_SOURCE_DIR "/tools/bin"; }

// A scratch data directory for a manager that runs only the sandbox_exec back end, with the
// stand-ins of tools/bin first on the search path.
struct SandboxExecEnv {
  TempDir dir;
  std::string path = tools_path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedEnv search{"PATH", path.c_str()};
  ScopedEnv data{"KEL_DATA_DIR", dir.path().c_str()};
  ScopedEnv backends{"KEL_BACKENDS", "sandbox_exec"};
};
#endif

}  // namespace kel_ctrl::test
