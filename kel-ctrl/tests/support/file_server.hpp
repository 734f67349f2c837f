#pragma once
// `python3 -m http.server` over a folder, bound to 127.0.0.1 on a free port; killed and reaped
// when the object goes.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kel_ctrl::test {

class FileServer {
 public:
  // nullptr (reason on stderr) when the server does not come up.
  static std::unique_ptr<FileServer> start(const std::filesystem::path& root);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  FileServer(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}
  pid_t pid_;
  std::uint16_t port_;
};

}  // namespace kel_ctrl::test
