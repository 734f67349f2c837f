// The API over a data directory on a small file system of its own (a tmpfs mounted in a mount
// namespace of this test's own) that is filled to the last page: every write answers an error,
// nothing stored is left torn or empty, and once space is freed everything works again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_s3_fixture.hpp"
#include "support/inner_run.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;

// Set inside the inner run: the mount point of the small file system.
constexpr const char* kSmallDisk = "TOVVM_SMALL_DISK";

const char* small_disk() { return std::getenv(kSmallDisk); }

// Writes `path` until the file system has no page left; the bytes written.
std::size_t fill(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::size_t total = 0;
  const std::string block(1 << 20, 'x');
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return total;
}

class FullDiskTest : public S3SandboxApiTest {
 protected:
  static void SetUpTestSuite() {
    if (small_disk()) S3SandboxApiTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() { S3SandboxApiTest::TearDownTestSuite(); }

  void SetUp() override {
    if (small_disk()) S3SandboxApiTest::SetUp();
  }

  // Runs this test again in a mount namespace of its own, over a tmpfs of `size` mounted at a
  // fresh folder that is also its temporary folder, and takes over what that run found.
  void run_on_small_disk(std::string_view size) {
    if (::geteuid() != 0) SKIP_MISSING() << "mounting a small file system needs root";
    char tmpl[] = "/tmp/small-disk-XXXXXX";
    const fs::path mount = ::mkdtemp(tmpl);
    auto run = run_inner(this_test_filter(), [&](const std::string& args) {
      return fmt::format(
          "unshare -m --propagation private sh -c 'mount -t tmpfs -o size={0} tmpfs {1} && "
          "TMPDIR={1} {2}={1} exec /proc/{3}/exe {4}'",
          size, mount.string(), kSmallDisk, ::getpid(), args);
    });
    std::error_code ec;
    fs::remove_all(mount, ec);
    expect_inner_run_passed(run);
  }

  fs::path disk() const { return small_disk(); }
  fs::path sandboxes() const { return dir.path() / "sandboxes"; }

  // Files that a failed write may have left beside its target.
  static std::vector<std::string> strays(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.find(".tmp") != std::string::npos || name.find(".part") != std::string::npos ||
          name.starts_with(".snapshot") || name.starts_with(".restore"))
        out.push_back(it->path().string());
    }
    return out;
  }
};

TEST_F(FullDiskTest, WritesFailCleanlyAndWorkAgainOnceSpaceIsFreed) {
  if (!small_disk()) return run_on_small_disk("16m");
  ASSERT_FALSE(IsSkipped() || HasFatalFailure());

  // What is there before the disk fills: a sandbox with a file in its mount, a database with a row.
  const fs::path work = disk() / "work";
  const std::string id = create_with_workspace(work);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(call("POST", "/sqlite", R"({"id":"db1","name":"x"})").status, 200u);
  ASSERT_EQ(call("POST", "/sqlite/db1/exec",
                 R"~({"statements":[{"sql":"CREATE TABLE t(a)"},{"sql":"INSERT INTO t VALUES (1)"}]})~")
                .status,
            200u);
  const std::string record_before = read_text(sandboxes() / id / "sandbox.yaml");
  const std::string proxies_before = read_text(sandboxes() / "proxies.json");
  const std::string links_before = read_text(sandboxes() / "links.json");
  const std::string meta_before = read_text(dir.path() / "sqlite" / "db1" / "meta.json");

  const std::string before = std::string(16 * 1024, 'o');
  struct Op {
    std::string name, method, path, body;
    unsigned full_status;   // the answer while the disk is full
    std::string full_error; // a part of its error text
    std::string content_type = "application/json";
  };
  auto form = [](const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"mount_path\"\r\n\r\n/workspace\r\n"
           "--XyZ\r\nContent-Disposition: form-data; name=\"file_path\"\r\n\r\nkeep.txt\r\n"
           "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"k\"\r\n\r\n" +
           content + "\r\n--XyZ--\r\n";
  };
  const std::string replacement(64 * 1024, 'n');
  const std::string no_space = "No space left on device";
  const std::vector<Op> ops = {
      {"create", "POST", "/sandboxes", R"({"name":"Second","backend_type":"sandboxexec","sandbox_type":"shell"})", 500,
       "Persistence error: Failed to write sandbox metadata to "},
      {"update", "PATCH", "/sandboxes/" + id, R"({"name":"Renamed","ttl_seconds":99})", 500,
       "Persistence error: Failed to write sandbox metadata to "},
      {"upload", "POST", "/sandboxes/" + id + "/files", form(replacement), 400,
       "File upload error: Failed to write file: " + no_space, "multipart/form-data; boundary=XyZ"},
      {"proxy", "POST", "/sandboxes/" + id + "/proxy", R"({"port":8000})", 500,
       "Persistence error: Failed to write proxy index to temp file: " + no_space},
      {"link", "POST", "/sandboxes/" + id + "/links", R"({"link_config":{"port":8000}})", 500,
       "Persistence error: Failed to write sandbox metadata to "},
      {"database create", "POST", "/sqlite", R"({"id":"db2","name":"y"})", 500,
       "Persistence error: Failed to write sqlite metadata to "},
      {"database write", "POST", "/sqlite/db1/exec",
       R"~({"statements":[{"sql":"INSERT INTO t VALUES (zeroblob(1000000))"}]})~", 400,
       "sqlite error: database or disk is full"},
      {"snapshot", "POST", "/sqlite/db1/snapshot", "", 400, "sqlite error: database or disk is full"},
  };
  auto send = [&](const Op& op) { return server->send(op.method, op.path, {{"Content-Type", op.content_type}}, op.body); };
  auto rows = [&] {
    auto r = call("POST", "/sqlite/db1/exec", R"({"statements":[{"sql":"SELECT count(*) FROM t"}]})");
    return r.status == 200 ? json_of(r)["results"][0]["rows"][0][0].get<int>() : -1;
  };
  auto proxies = [&] { return json_of(call("GET", "/sandboxes/" + id + "/proxy"))["proxies"].size(); };
  auto sandboxes_listed = [&] { return json_of(call("GET", "/sandboxes")).size(); };
  auto databases_listed = [&] { return json_of(call("GET", "/sqlite"))["databases"].size(); };
  std::ofstream(work / "keep.txt", std::ios::trunc) << before;

  const fs::path ballast = disk() / "ballast";
  ASSERT_GT(fill(ballast), 0u);
  for (const auto& op : ops) {
    auto r = send(op);
    EXPECT_EQ(r.status, op.full_status) << op.name << ": " << r.body;
    EXPECT_NE(r.body.find(op.full_error), std::string::npos) << op.name << ": " << r.body;
  }
  // Nothing half-made, nothing that only memory knows, nothing torn.
  EXPECT_EQ(sandboxes_listed(), 1u);
  std::size_t folders = 0;
  // `.creating` holds the daemon's in-progress markers, not a sandbox.
  for (const auto& e : fs::directory_iterator(sandboxes()))
    folders += e.is_directory() && !e.path().filename().string().starts_with('.');
  EXPECT_EQ(folders, 1u) << "an empty sandbox folder was left";
  auto got = json_of(call("GET", "/sandboxes/" + id));
  EXPECT_EQ(got["name"], "Files");
  EXPECT_EQ(got["ttl_seconds"], 3600);
  EXPECT_EQ(read_text(sandboxes() / id / "sandbox.yaml"), record_before);
  EXPECT_EQ(read_text(work / "keep.txt"), before);
  EXPECT_EQ(proxies(), 0u);
  EXPECT_EQ(read_text(sandboxes() / "proxies.json"), proxies_before);
  EXPECT_EQ(read_text(sandboxes() / "links.json"), links_before);
  EXPECT_EQ(databases_listed(), 1u);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(read_text(dir.path() / "sqlite" / "db1" / "meta.json"), meta_before);
  EXPECT_EQ(strays(disk()), std::vector<std::string>{});

  // Space again, and no restart: every operation goes through and leaves its mark.
  fs::remove(ballast);
  for (const auto& op : ops) {
    auto r = send(op);
    EXPECT_EQ(r.status / 100, 2u) << op.name << ": " << r.body;
  }
  EXPECT_EQ(sandboxes_listed(), 2u);
  EXPECT_EQ(json_of(call("GET", "/sandboxes/" + id))["name"], "Renamed");
  EXPECT_NE(read_text(sandboxes() / id / "sandbox.yaml").find("Renamed"), std::string::npos);
  EXPECT_EQ(read_text(work / "keep.txt"), replacement);
  EXPECT_EQ(proxies(), 1u);
  EXPECT_NE(read_text(sandboxes() / "proxies.json"), proxies_before);
  EXPECT_NE(read_text(sandboxes() / "links.json"), links_before);
  EXPECT_EQ(databases_listed(), 2u);
  EXPECT_EQ(rows(), 2);
  EXPECT_NE(read_text(dir.path() / "sqlite" / "db1" / "meta.json").find("snapshot.sqlite3.gz"), std::string::npos);
  EXPECT_EQ(strays(disk()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kel_ctrl::test
