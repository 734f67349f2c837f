// The mount and prewarm routes against the running API, with object storage on the loopback S3
// peer behind its signature gate.
#include <openssl/sha.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/api_s3_fixture.hpp"
#include "logging.hpp"
#include "storage/s3/sigv4.hpp"
#include "support/s3_peer.hpp"
#include "utils/base64.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so it shows up as a failed comparison in
// the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StorageApiTest : public S3SandboxApiTest {
 protected:
  // A finished prewarm keeps its status for this long before it turns to "unknown". 300 ms leaves
  // time for several polls 25 ms apart to see the result, yet lets the test wait for the end.
  void adjust(api::ApiState& st) override {
    st.prewarm_ready_hold = std::chrono::milliseconds(300);
    st.prewarm_failed_hold = std::chrono::milliseconds(300);
  }

  // Polls the prewarm status until it leaves "downloading_image".
  nlohmann::json settled_status(const std::string& query) {
    nlohmann::json j;
    // Gives up after 400 polls, about 10 s. The last answer is returned even if the download is
    // still going on, and the caller's comparison then fails on it.
    for (int i = 0; i < 400; ++i) {
      j = json_of(call("GET", "/images/prewarm/status?" + query));
      if (j["status"] != "downloading_image") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return j;
  }

};

TEST_F(StorageApiTest, MountRoutes) {
  const std::string sb = create();
  ASSERT_FALSE(sb.empty());
  const fs::path host = dir.path() / "data-host";
  fs::create_directories(host);
  const std::string body = R"({"host_path":")" + host.string() + R"(","sandbox_path":"/data"})";

  auto empty = call("GET", "/sandboxes/" + sb + "/mounts");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(call("POST", "/sandboxes/" + sb + "/mounts", body).status, 201u);
  auto listed = call("GET", "/sandboxes/" + sb + "/mounts");
  EXPECT_EQ(listed.body, R"([{"host_path":")" + host.string() + R"(","sandbox_path":"/data","read_only":false}])");

  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    unsigned status;
    std::string error;
  };
  const std::string relative = R"({"host_path":")" + host.string() + R"(","sandbox_path":"workspace"})";
  // The same relative path gives 400 for a known and for an unknown sandbox, so the path is
  // checked before the sandbox is looked up; only a valid body gets as far as the 404. The DELETE
  // names "data" without its slash, which does not match the mount "/data".
  for (const auto& c : std::vector<Case>{
           {"POST", "/sandboxes/" + sb + "/mounts", body, 400, "Mount error: Mount path already exists: /data"},
           {"POST", "/sandboxes/" + sb + "/mounts", relative, 400,
            "Invalid mount path: Sandbox path must be absolute: workspace"},
           {"POST", "/sandboxes/sb-unknown0/mounts", relative, 400,
            "Invalid mount path: Sandbox path must be absolute: workspace"},
           {"POST", "/sandboxes/sb-unknown0/mounts", body, 404, "Sandbox not found: sb-unknown0"},
           {"GET", "/sandboxes/my-app/mounts", std::nullopt, 404, "Sandbox not found: my-app"},
           {"DELETE", "/sandboxes/" + sb + "/mounts/data", std::nullopt, 404, "Mount not found: data"},
       }) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(json_of(r)["error"], c.error) << c.path;
  }

  // The mount path contains a slash, so it is sent as %2F to stay within one path segment.
  EXPECT_EQ(call("DELETE", "/sandboxes/" + sb + "/mounts/%2Fdata").status, 204u);
  EXPECT_EQ(call("GET", "/sandboxes/" + sb + "/mounts").body, "[]");
  // Unlike a database delete, removing the same mount twice is an error.
  EXPECT_EQ(call("DELETE", "/sandboxes/" + sb + "/mounts/%2Fdata").status, 404u);
  // The stored record lost it too: a restore from disk does not bring it back.
  auto stored = state.manager->state().persistence.load_sandbox_metadata(sb);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->mounts.empty());
}

// A stored record that cannot be read is reported, not rebuilt from memory over the file.
TEST_F(StorageApiTest, UnreadableRecordIsNotOverwrittenByAMountChange) {
  const std::string sb = create();
  ASSERT_FALSE(sb.empty());
  const fs::path host = dir.path() / "data-host";
  fs::create_directories(host);
  const fs::path record = state.manager->state().persistence.sandboxes_dir() / sb / "sandbox.yaml";
  ASSERT_TRUE(fs::exists(record));
  { std::ofstream(record, std::ios::trunc) << "id: [unclosed\n"; }
  auto r = call("POST", "/sandboxes/" + sb + "/mounts",
                R"({"host_path":")" + host.string() + R"(","sandbox_path":"/data"})");
  // Any error status will do here; the test rests on the file keeping its exact content.
  EXPECT_GE(r.status, 400u) << r.body;
  EXPECT_EQ(slurp(record), "id: [unclosed\n");
}

TEST_F(StorageApiTest, AddedMountIsFilledFromTheBucket) {
  const std::string sb = create();
  ASSERT_FALSE(sb.empty());
  ASSERT_TRUE(peer_->put_many(sb + "/data/f", 50));
  ASSERT_TRUE(peer_->put(sb + "/data/nested/deep.txt", "deep"));
  const fs::path host = dir.path() / "filled";
  fs::create_directories(host);
  logging::LogCapture logs;
  auto r = call("POST", "/sandboxes/" + sb + "/mounts",
                R"({"host_path":")" + host.string() + R"(","sandbox_path":"/data"})");
  EXPECT_EQ(r.status, 201u) << r.body;
  // The 50 objects from put_many plus nested/deep.txt make 51.
  EXPECT_TRUE(logs.contains("Found 51 files in S3 for prefix: " + sb + "/data/"));
  EXPECT_TRUE(logs.contains("Successfully synced mount from S3: /data"));
  EXPECT_EQ(slurp(host / "f49.txt"), "49");
  EXPECT_EQ(slurp(host / "nested/deep.txt"), "deep");
  // No entry for rejected requests means that the signatures passed the peer's gate.
  EXPECT_EQ(peer_->stats().count("rejected"), 0u);

  // The length is given by hand: 9 characters up to the first space, two raw bytes, then 6 more,
  // 17 in all. The byte 0xfe is not valid UTF-8, so the content has to travel as base64.
  const std::string bytes("mirrored \x01\xfe bytes", 17);
  auto up = call("POST", "/sandboxes/" + sb + "/files/upload",
                 R"({"mount_path":"/data","file_path":"up/new.bin","content":")" + utils::base64_encode(bytes) + "\"}");
  EXPECT_EQ(up.status, 201u) << up.body;
  // The upload went through the mount, and the same bytes are in the bucket under the sandbox id
  // and the mount path.
  EXPECT_EQ(peer_->get(sb + "/data/up/new.bin"), bytes);
}

TEST_F(StorageApiTest, PrewarmDownloadsOnce) {
  std::string image(1 << 20, '\0');
  // Fills 1 MiB with a varying pattern, so that a lost or misplaced piece changes the hash. With
  // all zeros, swapped pieces would go unnoticed.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 31) ^ (i >> 9));
  ASSERT_TRUE(peer_->put("images/base.ext4", image));
  // Clears the counters after the upload, so the GET count below belongs to the prewarm alone.
  peer_->reset_stats();
  const std::string body = R"({"s3_image_key":"images/base.ext4","image":"base","backend_type":"firecracker"})";
  // Both requests get the same 202, and the single GET counted further down shows that the second
  // did not start another download.
  for (int i = 0; i < 2; ++i) {
    auto r = call("POST", "/images/prewarm", body);
    EXPECT_EQ(r.status, 202u);
    EXPECT_EQ(r.body, R"({"image":"base","status":"downloading"})");
  }
  auto done = settled_status("image=base");
  EXPECT_EQ(done, nlohmann::json({{"image", "base"}, {"status", "ready"}})) << done.dump();
  const fs::path file = dir.path() / "images/firecracker/base.ext4";
  EXPECT_EQ(storage::s3::sha256_hex(slurp(file)), storage::s3::sha256_hex(image));
  EXPECT_EQ(peer_->stats()["GET"], 1);
  // The format is part of what identifies a prewarm, so asking for qcow2 does not find the one
  // just finished.
  EXPECT_EQ(json_of(call("GET", "/images/prewarm/status?image=base&format=qcow2"))["status"], "unknown");

  // The request is accepted with 202 even though this backend cannot be prewarmed; the refusal
  // appears only in the status, where the null backend is reported as AppleVf.
  auto no_backend = call("POST", "/images/prewarm", R"({"s3_image_key":"k","image":"other","backend_type":null})");
  EXPECT_EQ(no_backend.status, 202u);
  auto failed = settled_status("image=other");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"],
            "Invalid request: prewarm is only supported for firecracker, libvirt, and kvm backends (got AppleVf)");
  EXPECT_EQ(written_keys(call("GET", "/images/prewarm/status?image=other").body),
            (std::vector<std::string>{"error", "image", "status"}));

  // Object storage off: the configuration error, even for an image in the cache.
  state.manager->state().s3_storage = nullptr;
  EXPECT_EQ(call("POST", "/images/prewarm", R"({"s3_image_key":"k","image":"base","s3_image_format":"raw","backend_type":"libvirt"})").status,
            202u);
  // The raw format sets this attempt apart from the earlier one for the same image, whose status
  // may still be held.
  auto off = settled_status("image=base&format=raw");
  EXPECT_EQ(off["error"], "S3 configuration error: S3 storage is not configured; cannot download cloud image");
  EXPECT_EQ(call("GET", "/images/prewarm/status").status, 400u);
  // The tasks end by themselves once their holds pass.
  for (const char* q : {"image=base", "image=other", "image=base&format=raw"}) {
    nlohmann::json j;
    // The status is fetched inside the condition, so j holds the latest answer when the loop ends.
    // The limit is about 5 s per query, well beyond the 300 ms hold.
    for (int i = 0; i < 200 && (j = json_of(call("GET", std::string("/images/prewarm/status?") + q)))["status"] != "unknown"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(j["status"], "unknown") << q;
  }
}

}  // namespace
}  // namespace kel_ctrl::test
