/*
 * Prepares the test process for container commands by changing its own network namespace and
 * environment, which child processes then inherit. Failures come back as false, with a reason
 * where the caller passes a string for one.
 */
#include "support/containers.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/child_processes.hpp"

namespace kel_ctrl::test {

std::filesystem::path containers_root() { return std::filesystem::path(TOVVM_BINARY_DIR) / "containers"; }

bool isolate_network(std::string& why) {
  // Moves only the calling thread; threads and children created later follow it, so call this
  // before starting others.
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that adding IFF_UP keeps the rest. The chain stops at the
  // first failure, and errno is read before close() can change it.
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (!up) why = std::string("lo up: ") + std::strerror(errno);
  if (s >= 0) ::close(s);
  return up;
}

bool load_container_env(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("export ")) continue;
    // Splits at the first '=': "export A=b=c" has it at index 8, giving name A and value b=c.
    // Quotes are kept literally.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    ::setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  return true;
}

bool use_container_setup(std::string& why) {
  const auto root = containers_root();
  // The marker is tested first, so without it no variable is loaded.
  if (!std::filesystem::exists(root / "apple" / "service.started") || !load_container_env(root / "docker" / "env")) {
    why = "the podman set-up is missing under " + root.string() + ": run scripts/setup-containers.sh";
    return false;
  }
  const std::string path =
      std::string(TOVVM_SOURCE_DIR) + "/tools/bin:" + (root / "bin").string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("BUILD_DIR", TOVVM_BINARY_DIR, 1);
  return true;
}

std::string shell_output(const std::string& line) { return capture(line); }

}  // namespace kel_ctrl::test
