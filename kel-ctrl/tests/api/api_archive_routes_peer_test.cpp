// Backup, export and archive lookups against the running API with object storage on the
// loopback S3 peer; the export's upload also meets a loopback server that refuses, stalls or
// sees the body aborted.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/api_s3_fixture.hpp"
#include "logging.hpp"
#include "support/export_stream_handle.hpp"
#include "support/s3_peer.hpp"
#include "support/tar_archive.hpp"
#include "utils/read_file.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One connection at a time on 127.0.0.1: reads the request head, then either answers 403 at
// once, never reads or answers (a stall), or reads the chunked body to its end and answers 200.
class RawUploadPeer {
 public:
  enum class Mode { Refuse403, Stall, ReadBody };
  explicit RawUploadPeer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawUploadPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/put?X-Amz-Signature=s3cr3t"; }
  // The body ended with its final chunk (ReadBody only).
  bool completed() const { return completed_; }
  bool connected() const { return connected_; }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    connected_ = true;
    std::string got;
    char buf[65536];
    auto more = [&] {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
      return true;
    };
    while (got.find("\r\n\r\n") == std::string::npos && more()) {
    }
    if (mode_ == Mode::Refuse403) {
      const std::string body = "\n  <Error><Code>AccessDenied</Code></Error>  \n";
      const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Drained a little while, as servers do, so the client reads the answer instead of a reset.
      timeval tv{0, 200'000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      for (int i = 0; i < 25 && more(); ++i) {
      }
    } else if (mode_ == Mode::Stall) {
      while (!stop_) std::this_thread::sleep_for(10ms);
    } else {
      while (got.find("\r\n0\r\n\r\n") == std::string::npos && more()) {
      }
      completed_ = got.find("\r\n0\r\n\r\n") != std::string::npos;
      if (completed_) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, completed_{false}, connected_{false};
  std::thread thread_;
};

class ArchivePeerTest : public S3SandboxApiTest {
 protected:
  TempDir store;
  ScopedEnv store_env{"CLOUD_LOCAL_STORAGE_PATH", store.path().c_str()};

  void adjust(api::ApiState& st) override { st.export_upload.total_timeout = 3s; }

  static std::string error_of(const http::Response& r) { return json_of(r).value("error", std::string()); }

  fs::path work_dir() const { return dir.path() / "work"; }
  bool work_dir_empty() const { return !fs::exists(work_dir()) || fs::is_empty(work_dir()); }

  // A live sandbox whose export is `script`'s stream.
  std::string exporting_sandbox(const std::string& sandbox_id, std::shared_ptr<ExportScript> script) {
    auto meta = models::SandboxMeta::create(sandbox_id, "Exp", "exp", models::SandboxType::Shell, "img", {}, 3600,
                                            std::nullopt, driver::BackendType::AppleVirt, std::nullopt, std::nullopt);
    auto& m = *state.manager;
    run([&]() -> boost::asio::awaitable<void> {
      co_await m.store_record(meta);
      co_await m.insert_handle_if_vacant(sandbox_id, std::make_unique<ExportStreamHandle>(script));
    });
    return sandbox_id;
  }

  template <class F>
  void run(F make) {
    boost::asio::co_spawn(manager_io, make(), boost::asio::use_future).get();
  }

  http::Response export_to(const std::string& sandbox_id, const std::string& url) {
    return call("POST", "/sandboxes/" + sandbox_id + "/export-rootfs-tar", R"({"s3_upload_url":")" + url + R"("})");
  }

};

TEST_F(ArchivePeerTest, BackupStopsAndStoresTheFirstMount) {
  const fs::path store_file = store.path() / "app.tar.gz";
  std::ofstream(store_file, std::ios::binary) << make_tar({{.name = "src/app.py", .data = "print(1)"}});
  auto made = call("POST", "/sandboxes/from-archive",
                   R"({"name":"b","image":"alpine","backend_type":"sandboxexec","s3_archive_key":"app.tar.gz"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string sb = json_of(made)["id"];
  EXPECT_EQ(json_of(call("GET", "/sandboxes/" + sb))["status"], "running");
  const fs::path ws = dir.path() / "sandboxes" / sb / "workspace";
  fs::create_symlink("/etc/passwd", ws / "pw-link");
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0644), 0);

  auto backed = call("POST", "/sandboxes/" + sb + "/backup", R"({"s3_destination_key":"backups/one.tar.gz"})");
  ASSERT_EQ(backed.status, 200u) << backed.body;
  const auto answer = json_of(backed);
  EXPECT_EQ(written_keys(backed.body), (std::vector<std::string>{"s3_key", "size_bytes"}));
  EXPECT_EQ(answer["s3_key"], "backups/one.tar.gz");
  // Stopped: no live instance is left (a later lookup would bring it back from its record).
  auto& m = *state.manager;
  bool live = true;
  run([&]() -> boost::asio::awaitable<void> { live = (co_await m.lease_shared(sb)).has_value(); });
  EXPECT_FALSE(live);
  EXPECT_TRUE(work_dir_empty());
  EXPECT_EQ(peer_->stats()["PUT"], 1);

  auto object = peer_->get("backups/one.tar.gz");
  ASSERT_TRUE(object);
  EXPECT_EQ(answer["size_bytes"].get<std::uint64_t>(), object->size());
  const fs::path copy = dir.path() / "one.tar.gz";
  std::ofstream(copy, std::ios::binary) << *object;
  std::string listing;
  if (FILE* p = ::popen(("tar -tvzf " + copy.string()).c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) listing.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << listing;
  }
  EXPECT_NE(listing.find(" workspace/\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" workspace/src/app.py\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" workspace/pw-link -> /etc/passwd\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("root:"), std::string::npos);

  // A backup of a sandbox known only on disk (the lookup brings it back) leaves it stopped too;
  // an unknown one is not found.
  EXPECT_EQ(call("POST", "/sandboxes/" + sb + "/backup", R"({"s3_destination_key":"backups/two.tar.gz"})").status, 200u);
  run([&]() -> boost::asio::awaitable<void> { live = (co_await m.lease_shared(sb)).has_value(); });
  EXPECT_FALSE(live);
  EXPECT_TRUE(peer_->get("backups/two.tar.gz"));
  auto unknown = call("POST", "/sandboxes/sb-nope0000/backup", R"({"s3_destination_key":"k"})");
  EXPECT_EQ(unknown.status, 404u) << unknown.body;
}

TEST_F(ArchivePeerTest, LocalStoreShadowsTheBucketAndBucketArchivesStream) {
  std::ofstream(store.path() / "dup.tar.gz", std::ios::binary) << make_tar({{.name = "from.txt", .data = "local"}});
  ASSERT_TRUE(peer_->put("dup.tar.gz", make_tar({{.name = "from.txt", .data = "bucket"}})));
  ASSERT_TRUE(peer_->put("only-s3.tar.gz", make_tar({{.name = "from.txt", .data = "bucket"}})));
  // GETs of one create: the mount sync lists the bucket whatever the archive.
  int gets = 0;
  auto create = [&](const std::string& key) {
    peer_->reset_stats();
    auto r = call("POST", "/sandboxes/from-archive",
                  R"({"name":"s","image":"alpine","backend_type":"sandboxexec","s3_archive_key":")" + key + R"("})");
    EXPECT_EQ(r.status, 201u) << r.body;
    gets = peer_->stats()["GET"];
    return dir.path() / "sandboxes" / json_of(r).value("id", "") / "workspace" / "from.txt";
  };
  EXPECT_EQ(utils::read_file_bytes(create("dup.tar.gz")).value_or(""), "local");
  const int local_gets = gets;
  EXPECT_EQ(utils::read_file_bytes(create("only-s3.tar.gz")).value_or(""), "bucket");
  EXPECT_EQ(gets, local_gets + 1);
  EXPECT_TRUE(work_dir_empty());
}

TEST_F(ArchivePeerTest, ExportStreamsIntoOnePresignedPut) {
  auto script = std::make_shared<ExportScript>();
  script->total = 3 * 1024 * 1024 + 17;
  const std::string sb = exporting_sandbox("sb-export01", script);
  logging::LogCapture logs;
  auto done = export_to(sb, peer_->upload_url("exports/root.tar.gz"));
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_TRUE(done.body.empty());
  auto object = peer_->get("exports/root.tar.gz");
  ASSERT_TRUE(object);
  EXPECT_TRUE(*object == export_stream(script->total)) << object->size();
  auto stats = peer_->stats();
  EXPECT_EQ(stats["upload"], 1);
  EXPECT_EQ(stats["chunked_upload"], 1);
  EXPECT_EQ(stats["upload_type application/gzip"], 1);
  EXPECT_TRUE(script->last_opts.gzip);
  EXPECT_FALSE(script->last_opts.no_quiesce);
  EXPECT_FALSE(script->last_opts.include_mounts);
  EXPECT_TRUE(script->last_opts.excludes.empty());
  EXPECT_FALSE(logs.contains("0123456789abcdef")) << "the URL's query reached the log";
}

TEST_F(ArchivePeerTest, ExportUploadFailures) {
  {
    // Refused at once: the export stops at its next write and the answer is the upload's.
    RawUploadPeer refusing(RawUploadPeer::Mode::Refuse403);
    auto script = std::make_shared<ExportScript>();
    script->total = 256ull << 20;
    auto r = export_to(exporting_sandbox("sb-export02", script), refusing.url());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(error_of(r), "Internal error: S3 upload returned 403 Forbidden: <Error><Code>AccessDenied</Code></Error>");
    EXPECT_LT(script->written.load(), script->total);
    EXPECT_TRUE(script->saw_write_error);
  }
  {
    // The export fails part way: the body is aborted, never completed, and the export's error
    // is the answer.
    RawUploadPeer reading(RawUploadPeer::Mode::ReadBody);
    auto script = std::make_shared<ExportScript>();
    // Past what the pipe holds: the upload must have been reading when the export fails.
    script->total = 8u << 20;
    script->fail_after = 4u << 20;
    auto r = export_to(exporting_sandbox("sb-export03", script), reading.url());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(error_of(r), "Internal error: guest tar failed");
    EXPECT_TRUE(reading.connected());
    EXPECT_FALSE(reading.completed());
  }
  {
    // A peer that never reads: the upload's time limit ends both.
    RawUploadPeer stalling(RawUploadPeer::Mode::Stall);
    auto script = std::make_shared<ExportScript>();
    script->total = 256ull << 20;
    auto r = export_to(exporting_sandbox("sb-export04", script), stalling.url());
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(error_of(r).starts_with("Internal error: S3 upload failed: ")) << r.body;
  }
  {
    // Nobody listens: the client's error.
    auto script = std::make_shared<ExportScript>();
    auto r = export_to(exporting_sandbox("sb-export05", script), "http://127.0.0.1:9/put");
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(error_of(r).starts_with("Internal error: S3 upload failed: ")) << r.body;
  }
}

}  // namespace
}  // namespace kel_ctrl::test
