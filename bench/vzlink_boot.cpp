// Start -> READY -> stopped through libvzlink, RUNS times; prints one duration (ms) a line and
// writes the engine's argv (NUL-separated) of the first run to ARGV_FILE.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "vzlink.h"

// The engine is the one child of this process (forked by the VM's thread): the threads' child
// lists name it, with no walk over every process of a busy machine inside the timed span.
static std::string child_engine_argv() {
  std::string found;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream kids(std::string("/proc/self/task/") + e->d_name + "/children");
    long pid = 0;
    if (!(kids >> pid)) continue;
    std::ifstream c("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    found.assign(std::istreambuf_iterator<char>(c), {});
  }
  closedir(d);
  return found;
}

static bool read_until(void* vm, const std::string& text) {
  std::string buf;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (buf.find(text) == std::string::npos) {
    uint8_t chunk[4096];
    int64_t n = avf_console_read(vm, chunk, sizeof chunk);
    if (n > 0) buf.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(n));
    else if (n < 0 || std::chrono::steady_clock::now() > end) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vzlink_boot GUEST_DIR RUNS ARGV_FILE\n");
    return 2;
  }
  std::string dir = argv[1];
  int runs = std::atoi(argv[2]);
  for (int i = 0; i < runs; ++i) {
    void* c = avf_config_create(1, 256ull << 20);
    avf_config_set_kernel(c, (dir + "/vmlinux").c_str());
    avf_config_set_initrd(c, (dir + "/initrd").c_str());
    avf_config_set_cmdline(c, "console=hvc0 quiet panic=-1");
    avf_config_add_serial_console(c);
    void* vm = nullptr;
    if (avf_vm_create(c, &vm) != 0) return std::fprintf(stderr, "%s\n", avf_last_error()), 1;
    avf_config_destroy(c);
    auto t0 = std::chrono::steady_clock::now();
    if (avf_vm_start(vm) != 0) return std::fprintf(stderr, "%s\n", avf_last_error()), 1;
    if (!read_until(vm, "READY\n")) return std::fprintf(stderr, "no READY\n"), 1;
    if (i == 0) std::ofstream(argv[3], std::ios::binary) << child_engine_argv();
    const char* off = "poweroff -f\n";
    avf_console_write(vm, reinterpret_cast<const uint8_t*>(off), 12);
    while (avf_vm_state(vm) != AVF_STATE_STOPPED) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%lld\n", static_cast<long long>(ms));
    std::fflush(stdout);
    avf_vm_destroy(vm);
  }
  return 0;
}
