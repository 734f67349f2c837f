#pragma once
// Runs a bash script as root under bubblewrap in a root of its own: the host's /usr read-only,
// private /etc (a copy of the host's), /root, /home, /Users and /tmp, the host's network. Scripts
// that add users or write keys touch nothing of the host.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "support/scoped_env.hpp"

namespace kel_ctrl::test {

class PrivateRoot {
 public:
  PrivateRoot() {
    for (const char* d : {"etc", "root", "home", "Users", "bin"}) std::filesystem::create_directories(dir_.path() / d);
    std::system(fmt::format("cp -a /etc/. '{}/etc/' 2>/dev/null", dir_.path().string()).c_str());
  }
  // Host path of a path inside the root ("/etc/passwd" -> <dir>/etc/passwd) for the folders above.
  std::filesystem::path host(std::string_view inside) const { return dir_.path() / std::string(inside.substr(1)); }
  // A program on the script's PATH ahead of the system's.
  void add_program(std::string_view name, std::string_view body) const {
    const auto p = dir_.path() / "bin" / std::string(name);
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
  struct Outcome {
    int status;
    std::string output;
  };
  // `env` is put before the script's bash as NAME=value words.
  Outcome run(const std::string& script, const std::string& env = "") const {
    const auto file = dir_.path() / "script.sh";
    std::ofstream(file) << script;
    const auto out = dir_.path() / "out.txt";
    const std::string d = dir_.path().string();
    const std::string cmd = fmt::format(
        "bwrap --ro-bind /usr /usr --symlink usr/bin /bin --symlink usr/sbin /sbin --symlink usr/lib /lib "
        "--symlink usr/lib64 /lib64 --bind '{0}/etc' /etc --bind '{0}/root' /root --bind '{0}/home' /home "
        "--bind '{0}/Users' /Users --ro-bind '{0}/bin' /opt/stand-ins --ro-bind '{2}' /opt/script.sh --dev /dev "
        "--proc /proc --tmpfs /tmp env -i HOME=/root PATH=/opt/stand-ins:/usr/sbin:/usr/bin:/sbin:/bin {1} "
        "bash /opt/script.sh >'{3}' 2>&1",
        d, env, file.string(), out.string());
    const int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, std::string(std::istreambuf_iterator<char>(in), {})};
  }

 private:
  TempDir dir_;
};

}  // namespace kel_ctrl::test
