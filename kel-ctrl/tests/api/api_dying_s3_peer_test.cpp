// The object store dying in the middle of a transfer: the S3 peer is killed while it holds an
// upload, a prewarm download, a backup or a mount sync half done, then started again on its
// address. Each answers a clear error (or, for the mirror of an upload, keeps the local write),
// leaves no partial file in place, and the same request afterwards succeeds.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/api_s3_fixture.hpp"
#include "logging.hpp"
#include "storage/s3/sigv4.hpp"
#include "support/s3_peer.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DyingS3Test : public S3SandboxApiTest {
 protected:
  void adjust(api::ApiState& st) override {
    st.prewarm_ready_hold = 300ms;
    st.prewarm_failed_hold = 300ms;
  }

  void TearDown() override {
    // The suite's next test needs the peer up.
    if (peer_ && !peer_->running() && !peer_->restart()) ADD_FAILURE() << "the S3 peer did not come back";
    S3SandboxApiTest::TearDown();
  }

  // Sends the request on a thread of its own, waits until the peer holds its transfer half
  // done, kills the peer, and gives the answer; the peer is started again after the answer.
  http::Response killed_midway(std::string method, std::string path, std::string body, std::size_t hold_bytes,
                               std::string content_type = "application/json") {
    peer_->reset_stats();
    peer_->hold_next(hold_bytes);
    auto answer = std::async(std::launch::async, [&] {
      return server->send(method, path, {{"Content-Type", content_type}}, body, 60s);
    });
    bool held = false;
    for (int i = 0; i < 400 && !held; ++i) {
      held = peer_->stats()["held"] >= 1;
      if (!held) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(held) << "the peer never held the transfer";
    peer_->kill();
    auto got = answer.get();
    EXPECT_TRUE(peer_->restart()) << "the S3 peer did not come back";
    return got;
  }

  // Files under `folder` that a transfer may leave behind.
  static std::vector<std::string> part_files(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().find(".part") != std::string::npos) out.push_back(it->path().string());
    return out;
  }

  static std::string patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 11));
    return s;
  }

  static std::string form(const std::string& file_path, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"mount_path\"\r\n\r\n/workspace\r\n"
           "--XyZ\r\nContent-Disposition: form-data; name=\"file_path\"\r\n\r\n" + file_path + "\r\n"
           "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" + content + "\r\n--XyZ--\r\n";
  }
};

TEST_F(DyingS3Test, UploadMirrorKeepsTheLocalFileAndMirrorsOnTheNextUpload) {
  const fs::path work = dir.path() / "ws";
  const std::string id = create_with_workspace(work);
  ASSERT_FALSE(id.empty());
  const std::string content = patterned(256 * 1024);
  logging::LogCapture logs;
  auto r = killed_midway("POST", "/sandboxes/" + id + "/files", form("up.bin", content), 0,
                         "multipart/form-data; boundary=XyZ");
  // The file is the sandbox's; its mirror is a copy, so the upload stands.
  EXPECT_EQ(r.status, 201u) << r.body;
  EXPECT_EQ(read_text(work / "up.bin"), content);
  EXPECT_TRUE(logs.contains("Failed to sync file to S3 (file still saved locally)"));
  EXPECT_FALSE(peer_->get(id + "/workspace/up.bin"));

  auto again = server->send("POST", "/sandboxes/" + id + "/files", {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                            form("up.bin", content));
  EXPECT_EQ(again.status, 201u) << again.body;
  EXPECT_EQ(peer_->get(id + "/workspace/up.bin"), content);
}

TEST_F(DyingS3Test, BackupFailsWithoutAnObjectAndSucceedsAgain) {
  const fs::path work = dir.path() / "ws";
  const std::string id = create_with_workspace(work);
  ASSERT_FALSE(id.empty());
  std::ofstream(work / "big.bin", std::ios::binary) << patterned(2 << 20);
  const std::string body = R"({"s3_destination_key":"backups/one.tar.gz"})";
  auto r = killed_midway("POST", "/sandboxes/" + id + "/backup", body, 0);
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_NE(r.body.find("backups/one.tar.gz"), std::string::npos) << r.body;
  EXPECT_FALSE(peer_->get("backups/one.tar.gz"));
  // The archive built for the upload goes with the failure.
  const fs::path staging = dir.path() / "work";
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));

  auto again = call("POST", "/sandboxes/" + id + "/backup", body);
  ASSERT_EQ(again.status, 200u) << again.body;
  auto object = peer_->get("backups/one.tar.gz");
  ASSERT_TRUE(object);
  EXPECT_EQ(json_of(again)["size_bytes"].get<std::uint64_t>(), object->size());
}

TEST_F(DyingS3Test, PrewarmFailsWithoutAFileInPlaceAndSucceedsAgain) {
  const std::string image = patterned(3 << 20);
  ASSERT_TRUE(peer_->put("images/base.ext4", image));
  const std::string body = R"({"s3_image_key":"images/base.ext4","image":"base","backend_type":"firecracker"})";
  const fs::path images = dir.path() / "images";
  auto settled = [&] {
    nlohmann::json j;
    for (int i = 0; i < 800; ++i) {
      j = json_of(call("GET", "/images/prewarm/status?image=base"));
      if (j["status"] != "downloading_image") break;
      std::this_thread::sleep_for(25ms);
    }
    return j;
  };
  peer_->reset_stats();
  peer_->hold_next(1 << 20);
  ASSERT_EQ(call("POST", "/images/prewarm", body).status, 202u);
  bool held = false;
  for (int i = 0; i < 400 && !held; ++i) {
    held = peer_->stats()["held"] >= 1;
    if (!held) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(held);
  peer_->kill();
  auto failed = settled();
  EXPECT_EQ(failed["status"], "failed") << failed.dump();
  EXPECT_NE(failed.value("error", "").find("images/base.ext4"), std::string::npos) << failed.dump();
  ASSERT_TRUE(peer_->restart());
  EXPECT_FALSE(fs::exists(images / "firecracker" / "base.ext4"));
  EXPECT_EQ(part_files(images), std::vector<std::string>{});

  // Once the failure's hold has passed, the same prewarm downloads the whole image.
  for (int i = 0; i < 200 && json_of(call("GET", "/images/prewarm/status?image=base"))["status"] != "unknown"; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_EQ(call("POST", "/images/prewarm", body).status, 202u);
  auto ready = settled();
  EXPECT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_EQ(storage::s3::sha256_hex(read_text(images / "firecracker" / "base.ext4")), storage::s3::sha256_hex(image));
  EXPECT_EQ(part_files(images), std::vector<std::string>{});
}

TEST_F(DyingS3Test, MountSyncLeavesNoPartialFileAndFillsTheMountNextTime) {
  const std::string id = create();
  ASSERT_FALSE(id.empty());
  const std::string big = patterned(2 << 20);
  ASSERT_TRUE(peer_->put(id + "/data/a.bin", big));
  ASSERT_TRUE(peer_->put(id + "/data/b.txt", "second"));
  const fs::path host = dir.path() / "filled";
  fs::create_directories(host);
  const std::string mount = R"({"host_path":")" + host.string() + R"(","sandbox_path":"/data"})";
  logging::LogCapture logs;
  // a.bin (listed first) is cut off halfway when the peer dies; b.txt is never fetched.
  peer_->reset_stats();
  auto r = killed_midway("POST", "/sandboxes/" + id + "/mounts", mount, 1 << 20);
  // The mount is the sandbox's own folder: it is added, and the failed fill is logged.
  EXPECT_EQ(r.status, 201u) << r.body;
  EXPECT_TRUE(logs.contains("Failed to sync mount from S3 (continuing with local filesystem): S3 error: "));
  EXPECT_FALSE(fs::exists(host / "a.bin"));
  EXPECT_EQ(part_files(host), std::vector<std::string>{});

  ASSERT_EQ(call("DELETE", "/sandboxes/" + id + "/mounts/%2Fdata").status, 204u);
  auto again = call("POST", "/sandboxes/" + id + "/mounts", mount);
  EXPECT_EQ(again.status, 201u) << again.body;
  EXPECT_EQ(storage::s3::sha256_hex(read_text(host / "a.bin")), storage::s3::sha256_hex(big));
  EXPECT_EQ(read_text(host / "b.txt"), "second");
  EXPECT_EQ(part_files(host), std::vector<std::string>{});
}

}  // namespace
}  // namespace kel_ctrl::test
