// Root file-system export throughput and memory, in one run: the daemon's export path (a live
// handle streaming a deterministic archive through the pipe into one chunked PUT) against
// `curl -T` of the same bytes, both to one loopback sink that reads and drops the body.
// Prints both times, their ratio (target <= 1.3) and the process's peak RSS growth during the
// export (target <= 64 MiB).
//   export_upload_bench [SIZE_MIB [CHUNK_BYTES [PIPE_BYTES]]]
//   (default 2048 MiB and the export's own sizes; KEL_DATA_DIR and TMPDIR are used for scratch)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "sandbox/manager.hpp"
#include "storage/export_upload.hpp"

namespace {

using namespace kel_ctrl;
namespace fs = std::filesystem;

// 1 MiB, the unit in which both the export and curl's file are produced, so the two transfers
// carry the same bytes.
constexpr std::size_t kPiece = 1 << 20;

// A xorshift generator with a fixed start value: every call returns the same bytes, so the
// streamed archive and the file for curl match. The start value must not be zero, since xorshift
// would then yield zeros for ever.
std::string piece_bytes() {
  std::string s(kPiece, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Streams `total` bytes of the repeated piece, as a guest's tar.gz would arrive.
class StreamHandle : public driver::VmHandle {
 public:
  explicit StreamHandle(std::uint64_t total) : total_(total), piece_(piece_bytes()) {}
  driver::Task<void> start() override { co_return Result<void>{}; }
  driver::Task<void> stop() override { co_return Result<void>{}; }
  driver::Task<models::ExecuteCommandResponse> execute(std::string) override { co_return models::ExecuteCommandResponse{}; }
  driver::Task<void> run_interactive_shell(std::optional<std::string>) override {
    co_return std::unexpected(AppError::invalid_request("no shell"));
  }
  boost::asio::awaitable<driver::VmMetrics> get_metrics() override { co_return driver::VmMetrics{.running = true}; }
  // Ignores the options, so asking for gzip changes nothing in the bytes sent. Each write is
  // awaited before the next begins, and a failed one ends the export with an error. A total of 2.5
  // MiB would go out as pieces of 1, 1 and 0.5 MiB.
  driver::Task<void> export_rootfs_tar(driver::AsyncWriter& out, driver::RootfsExportOpts) override {
    for (std::uint64_t at = 0; at < total_;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, total_ - at));
      if (auto ec = co_await proc::write_all(out, std::string_view(piece_.data(), n)))
        co_return std::unexpected(AppError::internal_error(ec.message()));
      at += n;
    }
    co_return Result<void>{};
  }

 private:
  std::uint64_t total_;
  std::string piece_;
};

// Reads one request at a time (Content-Length or chunked), counts the body, answers 200.
class Sink {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket is already
  // listening before the thread starts, so url() can be used as soon as the constructor returns.
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Shutting the listening socket down in the destructor makes accept fail, which is how
        // this thread ends.
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  // The shutdown comes first because it wakes a blocked accept on Linux, which closing the
  // descriptor alone does not do; the join would otherwise wait for ever.
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/put"; }
  std::uint64_t last_body() const { return last_; }

 private:
  // Runs on the sink's thread. A connection that ends early returns without an answer and leaves
  // last_ at its previous value.
  void serve(int c) {
    std::string buf;
    std::vector<char> io(1 << 20);
    auto more = [&] {
      ssize_t n = ::recv(c, io.data(), io.size(), 0);
      if (n <= 0) return false;
      buf.append(io.data(), static_cast<std::size_t>(n));
      return true;
    };
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return;
    std::string head = buf.substr(0, head_end);
    // What remains after the blank line is already the start of the body and has to be counted.
    buf.erase(0, head_end + 4);
    // Header names are case-insensitive, so the search below works on a lowercased head.
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::uint64_t body = 0;
    if (auto cl = head.find("content-length:"); cl != std::string::npos) {
      // 15 is the length of "content-length:"; stoull skips the space that follows it.
      std::uint64_t want = std::stoull(head.substr(cl + 15));
      body = buf.size();
      buf.clear();
      while (body < want) {
        ssize_t n = ::recv(c, io.data(), io.size(), 0);
        if (n <= 0) return;
        body += static_cast<std::uint64_t>(n);
      }
    } else {
      // chunked: size line, data, CRLF, until the zero chunk; `at` walks the buffer, which is
      // compacted only when it is refilled
      std::size_t at = 0;
      // Drops the consumed bytes before receiving more, so the buffer does not grow with the body.
      // Positions found earlier are invalid afterwards, which is why `at` goes back to 0.
      auto refill = [&] {
        buf.erase(0, at);
        at = 0;
        return more();
      };
      for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n", at)) == std::string::npos)
          if (!refill()) return;
        // Chunk sizes are hexadecimal: "10000" means 65536 bytes. Parsing stops at the first
        // character that is not a digit, so a chunk extension does no harm.
        const std::uint64_t size = std::stoull(buf.substr(at, eol - at), nullptr, 16);
        at = eol + 2;
        if (size == 0) break;
        // The extra 2 covers the CRLF after the data, leaving `at` on the next size line; only
        // `size` is added to the body count.
        std::uint64_t left = size + 2;
        while (left > 0) {
          if (at == buf.size() && !refill()) return;
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size() - at));
          at += take;
          left -= take;
        }
        body += size;
      }
    }
    // Stored before the answer is sent, so a client that has seen the 200 reads the count of its
    // own upload.
    last_ = body;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> last_{0};
  std::thread thread_;
};

// Returns the number after "key:" in the process's status, in KiB for the memory fields used here,
// or 0 when the key is absent. A line "VmRSS: 12345 kB" gives 12345.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  long v = 0;
  while (in >> k) {
    if (k == std::string(key) + ":") {
      in >> v;
      return v;
    }
    // Skips the rest of the line, so the next word read is again a key.
    std::getline(in, k);
  }
  return 0;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const std::uint64_t total = mib << 20;
  // The process id keeps runs side by side out of each other's scratch directory.
  const fs::path scratch = fs::temp_directory_path() / ("export-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "data");
  ::setenv("KEL_DATA_DIR", (scratch / "data").c_str(), 1);
  ::setenv("KEL_BACKENDS", "sandbox_exec", 1);
  ::setenv("USAGE_NATS_URL", "", 1);

  boost::asio::io_context io;
  // The future needs a default-constructible value.
  auto made = boost::asio::co_spawn(
      io,
      []() -> boost::asio::awaitable<std::optional<sandbox::SandboxManager::StartupResult>> {
        co_return co_await sandbox::SandboxManager::new_inner(false);
      }(),
      boost::asio::use_future);
  io.run();
  auto manager = std::move(*made.get());
  if (!manager) {
    std::fprintf(stderr, "export_upload_bench: no manager: %s\n", manager.error().joined().c_str());
    return 1;
  }
  // The record, the handle and the export below share the id "sb-bench001"; that is how the export
  // reaches the StreamHandle.
  auto meta = models::SandboxMeta::create("sb-bench001", "Bench", "bench", models::SandboxType::Shell, "img", {}, 3600,
                                          std::nullopt, driver::BackendType::AppleVirt, std::nullopt, std::nullopt);
  auto& m = *manager;
  // A context that ran out of work stays stopped: without the restart, the next run() would return
  // at once and the future would never become ready.
  io.restart();
  auto put = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await m.store_record(meta);
        co_await m.insert_handle_if_vacant("sb-bench001", std::make_unique<StreamHandle>(total));
      },
      boost::asio::use_future);
  io.run();
  put.get();

  // A second argument changes the chunk size, a third the pipe's (to compare other sizes).
  storage::ExportUploadSettings settings;
  if (argc > 2) settings.chunk_size = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) settings.pipe_capacity = std::strtoull(argv[3], nullptr, 10);
  Sink sink;
  // Writing 5 resets the kernel's peak RSS mark to the current RSS, so VmHWM afterwards reflects
  // the export and not the start-up. The sink lives in this process, so its receive buffer counts
  // towards the growth too.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long base = status_kib("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  io.restart();
  auto run = boost::asio::co_spawn(
      io,
      storage::export_with_upload(
          [&m](proc::AsyncWriter& out) {
            return m.export_rootfs_tar("sb-bench001", driver::RootfsExportOpts{.gzip = true}, out);
          },
          sink.url(), settings),
      boost::asio::use_future);
  io.run();
  auto outcome = run.get();
  const double t_export = ms_since(t0);
  // Read before the curl half, whose file writing could raise the peak.
  const long peak = status_kib("VmHWM");
  // The byte count is checked as well as the status, since a short stream would make the time
  // meaningless.
  if (!outcome.exported || !outcome.uploaded || !outcome.uploaded->success() || sink.last_body() != total) {
    std::fprintf(stderr, "export_upload_bench: the export did not arrive whole (%llu of %llu bytes)\n",
                 static_cast<unsigned long long>(sink.last_body()), static_cast<unsigned long long>(total));
    return 1;
  }

  // The same bytes from a file, by curl.
  const fs::path file = scratch / "stream.bin";
  {
    // The enclosing block closes the stream, so the file is flushed before curl opens it, and
    // writing it stays outside curl's time.
    std::ofstream out(file, std::ios::binary);
    const std::string piece = piece_bytes();
    for (std::uint64_t at = 0; at < total; at += kPiece) out.write(piece.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(kPiece, total - at)));
  }
  const auto t1 = std::chrono::steady_clock::now();
  // The empty Expect header stops curl from waiting for a "100 Continue" that the sink does not
  // send. A regular file has a known size, so this upload takes the sink's Content-Length branch.
  const std::string cmd = "curl -fsS -o /dev/null -H 'Expect:' -T " + file.string() + " " + sink.url();
  const int rc = std::system(cmd.c_str());
  const double t_curl = ms_since(t1);
  fs::remove_all(scratch);
  // Both checks are needed: if curl never reached the sink, last_body() would still hold the
  // export's count, which equals total.
  if (rc != 0 || sink.last_body() != total) {
    std::fprintf(stderr, "export_upload_bench: curl failed\n");
    return 1;
  }
  std::printf("export_upload: %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("  export through the pipe and one chunked PUT: %.0f ms\n", t_export);
  std::printf("  curl -T of the same bytes:                   %.0f ms\n", t_curl);
  std::printf("  time ratio: %.2f (target <= 1.3)\n", t_export / t_curl);
  // The status figures are in KiB, so a growth of 65536 prints as 64.0 MiB.
  std::printf("  peak RSS growth: %.1f MiB (target <= 64)\n", (peak - base) / 1024.0);
  return 0;
}
