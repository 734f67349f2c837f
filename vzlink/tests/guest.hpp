// The test guest: its files and a line protocol over its console (see tools/vzlink-guest/init).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "vzlink.h"

namespace vzlink_test {

// Without the environment variable the path is relative, such as "vzlink-guest/initrd", and so
// depends on the directory the tests run in.
inline std::string guest_file(const char* name) {
  const char* d = std::getenv("VZLINK_GUEST_DIR");
  return std::string(d ? d : "vzlink-guest") + "/" + name;
}

// Generous bounds: they only keep a broken guest from hanging the run.
inline constexpr auto kBootWait = std::chrono::seconds(240);
inline constexpr auto kCommandWait = std::chrono::seconds(60);

// Runs shell lines in the guest over a raw byte stream. Output gathers in a buffer, waiting
// consumes it up to a wanted text, and a command is sent and then read up to its "__RC__ " marker.
// Answers are matched by order alone, so commands must run one at a time.
class Console {
 public:
  using ReadFn = std::function<int64_t(uint8_t*, size_t)>;
  using WriteFn = std::function<int64_t(const uint8_t*, size_t)>;
  explicit Console(void* vm)
      : read_([vm](uint8_t* b, size_t n) { return avf_console_read(vm, b, n); }),
        write_([vm](const uint8_t* b, size_t n) { return avf_console_write(vm, b, n); }) {}
  Console(ReadFn r, WriteFn w) : read_(std::move(r)), write_(std::move(w)) {}

  // Reads until text appears; everything up to and including it is consumed.
  bool wait_for(const std::string& text, std::chrono::seconds limit, std::string* before = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      // The search comes before the read, because one chunk may hold several answers. As chunks
      // are appended, a text split between two of them is still found.
      if (auto pos = buf_.find(text); pos != std::string::npos) {
        if (before) *before = buf_.substr(0, pos);
        buf_.erase(0, pos + text.size());
        return true;
      }
      uint8_t chunk[4096];
      int64_t n = read_(chunk, sizeof chunk);
      if (n > 0) {
        buf_.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(n));
        continue;
      }
      // Zero bytes means nothing has arrived yet and is retried until the deadline; a negative
      // count is an error and ends the wait at once.
      if (n < 0 || std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void send(const std::string& bytes) {
    size_t off = 0;
    // A write may take only some of the bytes: if 4 of 10 are taken, the next call starts at
    // offset 4 with 6 left.
    while (off < bytes.size()) {
      int64_t n = write_(reinterpret_cast<const uint8_t*>(bytes.data()) + off, bytes.size() - off);
      ASSERT_GE(n, 0) << avf_last_error();
      off += static_cast<size_t>(n);
    }
  }

  struct Result {
    std::string out;
    int rc = -1;
  };
  // Runs one shell line in the guest.
  Result run(const std::string& line) {
    send(line + "\n");
    Result r;
    std::string rest;
    // For the answer "hi\n__RC__ 0\n" this puts "hi\n" in out, and the next wait takes "0" as the
    // return code. On a time-out rc stays -1.
    if (!wait_for("__RC__ ", kCommandWait, &r.out)) {
      ADD_FAILURE() << "no answer to: " << line;
      return r;
    }
    wait_for("\n", kCommandWait, &rest);
    r.rc = std::atoi(rest.c_str());
    return r;
  }
  // Gives just the output, without trailing line ends; the return code is dropped, so use run
  // where success matters.
  std::string out(const std::string& line) {
    auto r = run(line);
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
  }

 private:
  ReadFn read_;
  WriteFn write_;
  std::string buf_;
};

// A Linux-boot configuration of the test guest.
inline void* linux_config(uint32_t cpus, uint64_t mem, const std::string& cmdline = "") {
  // The caller owns the handle and must destroy it.
  void* c = avf_config_create(cpus, mem);
  avf_config_set_kernel(c, guest_file("vmlinux").c_str());
  avf_config_set_initrd(c, guest_file("initrd").c_str());
  avf_config_set_cmdline(c, ("console=hvc0 quiet panic=-1 " + cmdline).c_str());
  return c;
}

inline bool wait_state(void* vm, int32_t want, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The state is checked before the clock, so a machine already in the wanted state succeeds even
  // with a limit of zero.
  while (avf_vm_state(vm) != want) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace vzlink_test
