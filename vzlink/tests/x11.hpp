// A private X server for display tests, and readers of what the X tools print.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vzlink_test {

// Xvfb on a free display number, unix socket only; DISPLAY names it while it runs.
class Xvfb {
 public:
  // Starts the server and blocks until it reports its display number through a pipe. If the pipe,
  // the fork or the server fails, display() stays empty, so callers should check it first.
  Xvfb(int width, int height) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Has the kernel kill the server if the test process dies without running the destructor.
      // The setting survives the exec.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(p[0]);
      std::string fd = std::to_string(p[1]), screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      // With -displayfd the server picks a free display itself and writes its number to the pipe,
      // whose write end stays open across the exec.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", screen.c_str(),
             "-nolock", static_cast<char*>(nullptr));
      // Leaves without running the exit handlers or flushing the stdio buffers copied from the
      // parent.
      _exit(127);
    }
    // The parent must drop its own write end, or the read loop would never see end of file when
    // the server exits without reporting a number.
    close(p[1]);
    std::string num;
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n') num += c;
    close(p[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~Xvfb() { stop(); }
  void stop() {
    // Also keeps kill() from being given -1, which would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so the server is gone when stop() returns. Resetting pid_ then makes a
      // second call, such as the destructor's, do nothing.
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs the command through the shell. Errors are not reported: stderr is dropped and the exit
// status ignored, so a failed tool usually shows as empty output, which the parsers below turn
// into nullopt.
inline std::string run_tool(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// What xwininfo says of one window.
struct WinInfo {
  unsigned long id = 0;
  std::string title, map_state;
  int x = 0, y = 0, width = 0, height = 0;
};

// Only the line with the id and quoted title is required. A missing number becomes -1 and a
// missing map state stays empty.
inline std::optional<WinInfo> parse_xwininfo(const std::string& out) {
  std::smatch m;
  WinInfo w;
  // The title match is greedy up to the last quote on the line, so quotes inside a title are kept.
  if (!std::regex_search(out, m, std::regex(R"(Window id: (0x[0-9a-f]+) \"(.*)\")"))) return std::nullopt;
  w.id = std::stoul(m[1], nullptr, 16);
  w.title = m[2];
  // A result of -1 is ambiguous for x and y, since a window may really lie at -1.
  auto num = [&](const char* label) {
    std::smatch n;
    return std::regex_search(out, n, std::regex(std::string(label) + R"(:\s+(-?\d+))")) ? std::stoi(n[1]) : -1;
  };
  w.x = num("Absolute upper-left X");
  w.y = num("Absolute upper-left Y");
  w.width = num("Width");
  w.height = num("Height");
  if (std::regex_search(out, m, std::regex(R"(Map State: (\w+))"))) w.map_state = m[1];
  return w;
}

// The title is placed in single quotes for the shell, so it may hold spaces but must not contain a
// single quote.
inline std::optional<WinInfo> window_named(const std::string& title) {
  return parse_xwininfo(run_tool("xwininfo -name '" + title + "'"));
}
inline std::optional<WinInfo> window_by_id(unsigned long id) {
  return parse_xwininfo(run_tool("xwininfo -id " + std::to_string(id)));
}

// The colour of one pixel of a window, read from an xwd dump (32-bit true-colour images).
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
inline std::optional<Rgb> xwd_pixel(unsigned long id, int x, int y) {
  std::string img = run_tool("xwd -silent -id " + std::to_string(id));
  // Reads header word i, stored with the most significant byte first. The size check below must
  // precede any call: 100 bytes hold words 0 to 24, and the highest one used is 19.
  auto u32 = [&](size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(img.data()) + 4 * i;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  if (img.size() < 100) return std::nullopt;
  uint32_t header = u32(0), width = u32(4), height = u32(5), order = u32(7), bpp = u32(11), line = u32(12);
  uint32_t masks[3] = {u32(14), u32(15), u32(16)}, ncolors = u32(19);
  if (bpp != 32 || x < 0 || y < 0 || uint32_t(x) >= width || uint32_t(y) >= height) return std::nullopt;
  // Pixels follow the header and a colour table of 12 bytes per entry. With a header of 107, 256
  // colours and 2560 bytes per line, pixel (3, 2) lies at 107 + 3072 + 5120 + 12 = 8311.
  size_t at = header + size_t{ncolors} * 12 + size_t(y) * line + size_t(x) * 4;
  if (at + 4 > img.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(img.data()) + at;
  uint32_t px = order == 0 ? (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0])
                           : (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
  int c[3];
  // Shifts each channel down by the trailing zeros of its mask, which must be non-zero. For mask
  // 0xff00, pixel 0x123456 gives 0x3400 >> 8 = 0x34.
  for (int i = 0; i < 3; ++i) c[i] = static_cast<int>((px & masks[i]) >> __builtin_ctz(masks[i]));
  return Rgb{c[0], c[1], c[2]};
}

// TCP sockets that a process listens on (its network namespace's tables, its own fds).
inline int tcp_listeners(pid_t pid) {
  std::set<std::string> inodes;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (int fd = 0; fd < 4096; ++fd) {
    char target[256];
    // readlink adds no terminator, so the string is built from the returned length. Unused
    // descriptors fail here and are skipped.
    ssize_t n = readlink((fd_dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, static_cast<size_t>(n));
    // For "socket:[12345]", 14 characters long, this keeps the 5 after the bracket: 12345.
    if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
  }
  int count = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    // This table covers the whole network namespace, so rows are matched to the process by socket
    // inode.
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::vector<std::string> col;
      for (std::string w; in >> w;) col.push_back(w);
      // Column 3 is the state, where 0A means listening, and column 9 is the inode.
      if (col.size() > 9 && col[3] == "0A" && inodes.count(col[9])) ++count;
    }
  }
  return count;
}

}  // namespace vzlink_test
