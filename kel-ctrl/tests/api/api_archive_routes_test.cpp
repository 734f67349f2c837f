// The archive routes against the running API on the sandbox_exec back end, with the local
// archive store and without object storage: storing archives, creating from them, replacing a
// mount, and the refusals of export, backup, snapshot and upgrade.
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "api/api_sandbox_fixture.hpp"
#include "logging.hpp"
#include "support/tar_archive.hpp"
#include "utils/base64.hpp"
#include "utils/read_file.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::kArchiveBodyLimit;
using api::kUpgradeBodyLimit;

// Members initialise in declaration order, so the store directory exists before the variable is
// pointed at it, and both are in place before SetUp runs. On destruction the order reverses: the
// environment is restored first, then the directory goes.
class ArchiveApiTest : public SandboxApiTest {
 protected:
  TempDir store;
  ScopedEnv store_env{"CLOUD_LOCAL_STORAGE_PATH", store.path().c_str()};

  // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be tested
  // again here before the server is touched. The server is torn down and built anew because the
  // two hold times have to be in the state before it starts. At 300 ms a finished or failed entry
  // stays long enough for a test to poll it and short enough to see it dropped.
  void SetUp() override {
    SandboxApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server.reset();
    state.from_archive_ready_hold = 300ms;
    state.from_archive_failed_hold = 300ms;
    server.emplace(state);
  }

  // Writes an archive straight into the store, past the upload route. The stream does not create
  // directories, so a key with a slash needs its parents made first. The stream is a temporary,
  // closed at the end of the statement, so a request sent next reads the whole file.
  void put_archive(const std::string& key, const std::vector<Member>& members) {
    fs::create_directories((store.path() / key).parent_path());
    std::ofstream(store.path() / key, std::ios::binary) << make_tar(members);
  }

  // An object without an `error` field gives an empty string, so a comparison with the expected
  // text fails with a readable message.
  static std::string error_of(const http::Response& r) { return json_of(r).value("error", std::string()); }
  fs::path sandboxes() const { return dir.path() / "sandboxes"; }

  // A sandbox made from the archive of `key` with its workspace at /workspace; its answer.
  http::Response from_archive(const std::string& key, const std::string& extra = "") {
    // `extra` is pasted in unescaped just before the closing brace, so it must begin with a comma,
    // as in `,"mounts":[...]`. Left empty, the body ends with the archive key.
    return call("POST", "/sandboxes/from-archive",
                R"({"name":"arch","image":"alpine","backend_type":"sandboxexec","s3_archive_key":")" + key + "\"" +
                    extra + "}");
  }

  // The iterator throws on a directory that does not exist, so a missing folder is counted as 0.
  std::size_t sandbox_folders() const {
    return fs::exists(sandboxes()) ? std::distance(fs::directory_iterator(sandboxes()), fs::directory_iterator{}) : 0;
  }
};

TEST_F(ArchiveApiTest, LocalArchiveRouteStoresAndRefuses) {
  const std::string bytes = make_tar({{.name = "a.txt", .data = "a"}});
  // Both values are spliced in without JSON escaping, so they must hold no quotes or backslashes.
  auto body = [](const std::string& key, const std::string& b64) {
    return R"({"storageKey":")" + key + R"(","archiveBytesBase64":")" + b64 + R"("})";
  };
  const std::string b64 = utils::base64_encode(bytes);
  auto stored = call("POST", "/archives/local", body("team/app.tar.gz", b64));
  ASSERT_EQ(stored.status, 200u) << stored.body;
  const std::string path = (store.path() / "team/app.tar.gz").string();
  // The whole text is compared, which pins the field order and the reported file path too.
  EXPECT_EQ(stored.body, R"({"storageKey":"team/app.tar.gz","path":")" + path + R"("})");
  EXPECT_EQ(utils::read_file_bytes(path).value_or(""), bytes);
  // A second store replaces the file; no temporary file is left beside it.
  auto again = call("POST", "/archives/local", body("team/app.tar.gz", utils::base64_encode("other")));
  // The bytes "other" are no tar archive, yet they are stored: this route keeps what it is given
  // without unpacking it.
  EXPECT_EQ(again.body, stored.body);
  EXPECT_EQ(utils::read_file_bytes(path).value_or(""), "other");
  EXPECT_EQ(std::distance(fs::directory_iterator(store.path() / "team"), fs::directory_iterator{}), 1);
  // A leading `./` and a doubled slash are accepted, unlike a leading slash or `..` below. This
  // has to follow the count above, since `team//b.tar.gz` puts a second file into `team`.
  for (const std::string key : {"./a.tar.gz", "team//b.tar.gz"})
    EXPECT_EQ(call("POST", "/archives/local", body(key, b64)).status, 200u) << key;

  struct Case {
    std::string body;
    unsigned status;
    std::string error;  // the answer's text starts with it
  };
  const std::string invalid = "Invalid request: Invalid archive storage key: ";
  // "a" encodes to `YQ==`, so `YQ` fails for its missing padding. The last body has the snake-case
  // key name, which does not count as `storageKey`.
  for (const auto& c : std::vector<Case>{
           {body("", b64), 400, invalid},
           {body("/abs.tar.gz", b64), 400, invalid + "/abs.tar.gz"},
           {body("a/../b.tar.gz", b64), 400, invalid + "a/../b.tar.gz"},
           {body("c.tar.gz", "YQ"), 400, "Invalid request: archive_bytes_base64 is not valid base64: "},
           {R"({"storage_key":"d.tar.gz","archiveBytesBase64":"YQ=="})", 422,
            "Failed to deserialize the JSON body into the target type: missing field `storageKey`"},
       }) {
    auto r = call("POST", "/archives/local", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // The 422 answer is plain text rather than a JSON object, so it is compared raw.
    const std::string text = c.status == 422 ? r.body : error_of(r);
    EXPECT_TRUE(text.starts_with(c.error)) << c.body << ": " << text;
  }
  EXPECT_FALSE(fs::exists(store.path() / "c.tar.gz"));
  EXPECT_FALSE(fs::exists(store.path() / "d.tar.gz"));

  // The route's own limit: 128 MiB is read, one byte more is refused before the handler.
  const std::string tail = body("big.tar.gz", "YQ==");
  // 128 MiB of JSON takes a while under the sanitizers.
  auto big = [&](std::size_t size) {
    // JSON allows white space before the object, so the leading spaces bring the body to exactly
    // `size` bytes and leave it valid.
    return server->send("POST", "/archives/local", {{"Content-Type", "application/json"}},
                        std::string(size - tail.size(), ' ') + tail, std::chrono::seconds(180));
  };
  // A 200 here means that the object at the very end was read and parsed, so nothing was cut off
  // at the limit.
  auto at_limit = big(kArchiveBodyLimit);
  EXPECT_EQ(at_limit.status, 200u);
  auto over = big(kArchiveBodyLimit + 1);
  EXPECT_EQ(over.status, 413u);
}

TEST_F(ArchiveApiTest, CreateFromLocalArchive) {
  // The two archives cover both layouts: without a `workspace` directory the archive's root
  // becomes the workspace; with one, that directory is used and `other.txt` beside it stays out.
  put_archive("app.tar.gz", {{.name = "index.html", .data = "<h1>hi</h1>"}, {.name = "src/app.py", .data = "print(1)"}});
  put_archive("own.tar.gz", {{.name = "workspace/a.txt", .data = "a"}, {.name = "other.txt", .data = "o"}});
  const fs::path extra = dir.path() / "extra";
  fs::create_directories(extra);
  auto made = from_archive("app.tar.gz", R"(,"mounts":[{"host_path":")" + extra.string() + R"(","sandbox_path":"/data"}])");
  ASSERT_EQ(made.status, 201u) << made.body;
  const auto info = json_of(made);
  const fs::path workspace = sandboxes() / info["id"].get<std::string>() / "workspace";
  EXPECT_EQ(utils::read_file_bytes(workspace / "index.html").value_or(""), "<h1>hi</h1>");
  EXPECT_EQ(utils::read_file_bytes(workspace / "src/app.py").value_or(""), "print(1)");
  ASSERT_EQ(info["mounts"].size(), 2u);
  // The request named no workspace mount. It is added in front of the requested ones and is
  // writable.
  EXPECT_EQ(info["mounts"][0], (nlohmann::json{{"host_path", workspace.string()}, {"sandbox_path", "/workspace"}, {"read_only", false}}));
  EXPECT_EQ(info["mounts"][1]["sandbox_path"], "/data");

  // An archive that brings the workspace directory: nothing is moved into it.
  auto own = from_archive("own.tar.gz");
  ASSERT_EQ(own.status, 201u) << own.body;
  const fs::path own_ws = sandboxes() / json_of(own)["id"].get<std::string>() / "workspace";
  EXPECT_EQ(utils::read_file_bytes(own_ws / "a.txt").value_or(""), "a");
  EXPECT_FALSE(fs::exists(own_ws / "other.txt"));

  // A key found nowhere fails and leaves no sandbox folder.
  const auto before = sandbox_folders();
  // The count is compared with the one taken just before, because the two sandboxes created above
  // already have folders.
  auto missing = from_archive("nope.tar.gz");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_TRUE(error_of(missing).starts_with("S3 error: Failed to read local cloud archive " +
                                            (store.path() / "nope.tar.gz").string()))
      << missing.body;
  EXPECT_EQ(sandbox_folders(), before);
}

// The back end is checked after the 202 has gone out, so the refusal shows up in the sandbox's
// status and not in the answer to the POST.
TEST_F(ArchiveApiTest, CreateWithImageKeyRunsInTheBackground) {
  auto accepted = call("POST", "/sandboxes/from-archive",
                       R"({"name":"img","image":"alpine","backend_type":"sandboxexec","s3_image_key":"images/x.ext4"})");
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  const auto body = json_of(accepted);
  const std::string id = body["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("sb-[0-9a-f]{8}"))) << id;
  EXPECT_EQ(accepted.body, R"({"id":")" + id + R"(","name":"img","provisioning":"downloading_image","status":"provisioning"})");
  nlohmann::json seen;
  // Waits up to about 2 s (200 steps of 10 ms). The step must stay well below the 300 ms hold set
  // in SetUp, or the failed entry could vanish between two polls. An answer without a status also
  // ends the loop, and then the check below fails.
  for (int i = 0; i < 200; ++i) {
    seen = json_of(call("GET", "/sandboxes/" + id));
    if (seen.value("status", "") != "provisioning") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen["status"], "failed") << seen.dump();
  EXPECT_EQ(seen["provisioning_error"],
            "Invalid request: s3_image_key is only supported for firecracker, libvirt, and kvm backends (got SandboxExec)");
  // The failed entry is dropped after its hold.
  http::Response gone;
  for (int i = 0; i < 200; ++i) {
    gone = call("GET", "/sandboxes/" + id);
    if (gone.status == 404u) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(gone.status, 404u) << gone.body;
  EXPECT_FALSE(fs::exists(sandboxes() / id));
}

TEST_F(ArchiveApiTest, ReplaceMountSwapsContentAndRunsHooks) {
  // The old content has a plain file, a dot file and a directory, so a clearing step that misses
  // one of these kinds is noticed.
  put_archive("v1.tar.gz", {{.name = "old.txt", .data = "old"}, {.name = ".hidden", .data = "h"}, {.name = "dir/x", .data = "x"}});
  put_archive("v2.tar.gz", {{.name = "workspace/new.txt", .data = "new"}, {.name = "beside.txt", .data = "b"}});
  put_archive("etc-link.tar.gz", {{.name = "workspace", .type = AE_IFLNK, .link = "/etc"}, {.name = "f.txt", .data = "f"}});
  // The hook log lies outside the workspace, so swapping the content cannot erase the record of
  // earlier runs.
  const fs::path marks = dir.path() / "marks";
  fs::create_directories(marks);
  // The first hook fails on purpose: creation must still succeed and the second hook must still
  // run.
  auto made = from_archive("v1.tar.gz", R"(,"mounts":[{"host_path":")" + marks.string() +
                                            R"(","sandbox_path":"/marks"}],"setup_hooks":["exit 1","echo ran >> )" +
                                            (marks / "hook.log").string() + R"("])");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = json_of(made)["id"];
  const fs::path sandbox_dir = sandboxes() / id;
  const fs::path ws = sandbox_dir / "workspace";
  // Lists working entries of a replacement left beside the workspace in the sandbox folder. Both a
  // finished and a failed replacement must leave none.
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sandbox_dir))
      if (e.path().filename().string().starts_with(".replace-")) names.push_back(e.path().filename());
    return names;
  };
  auto replace = [&](const std::string& key, const std::string& path = "/workspace") {
    return call("POST", "/sandboxes/" + id + "/replace-mount",
                R"({"s3_archive_key":")" + key + R"(","sandbox_path":")" + path + R"("})");
  };

  // Capturing starts after the create, whose own run of the failing hook would otherwise raise the
  // warning count to 2.
  logging::LogCapture logs;
  auto done = replace("v2.tar.gz");
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_TRUE(done.body.empty());
  EXPECT_EQ(utils::read_file_bytes(ws / "new.txt").value_or(""), "new");
  // The first three names belong to the old content; `beside.txt` lay outside `workspace` in the
  // new archive and so must not come along.
  for (const char* gone : {"old.txt", ".hidden", "dir", "beside.txt"}) EXPECT_FALSE(fs::exists(ws / gone)) << gone;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(logs.count(spdlog::level::warn, "Setup hook 1/2 for sandbox " + id + " exited with code 1"), 1u) << logs.text();
  // Once at create, once after the replace.
  EXPECT_EQ(utils::read_file_bytes(marks / "hook.log").value_or(""), "ran\nran\n");

  // A `workspace` link to /etc is no source root: /etc's entries are never moved into the mount.
  ASSERT_EQ(replace("etc-link.tar.gz").status, 200u);
  // `f.txt` at the top of the mount shows that the archive's root was taken as the source, with
  // the link itself moved in as an ordinary entry.
  EXPECT_EQ(utils::read_file_bytes(ws / "f.txt").value_or(""), "f");
  EXPECT_TRUE(fs::is_symlink(ws / "workspace"));
  EXPECT_FALSE(fs::exists(ws / "passwd"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));

  // Failures keep the old content.
  auto missing = replace("nope.tar.gz");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_TRUE(error_of(missing).starts_with("S3 error: Failed to read local cloud archive ")) << missing.body;
  // The archive of this request exists, so the 404 can come only from the unknown mount path.
  auto no_mount = replace("v2.tar.gz", "/nowhere");
  EXPECT_EQ(no_mount.status, 404u);
  EXPECT_TRUE(error_of(no_mount).starts_with("Mount not found: /nowhere")) << no_mount.body;
  // `f.txt` came with the last successful replacement, so it must survive both failures.
  EXPECT_EQ(utils::read_file_bytes(ws / "f.txt").value_or(""), "f");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(call("POST", "/sandboxes/" + id + "/replace-mount", R"({"sandbox_path":"/workspace"})").status, 422u);
}

TEST_F(ArchiveApiTest, RefusalsOfExportBackupSnapshotAndUpgrade) {
  const std::string id = create();
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string path, body;
    unsigned status;
    std::string error;
  };
  const std::string not_file = (dir.path() / "written-by-curl").string();
  const std::string images = (dir.path() / "images" / "firecracker").string();
  const std::string no_snap =
      "Invalid request: Snapshotting to a reusable image is not supported for SandboxExec sandboxes. Supported: "
      "firecracker, kvm.";
  const std::vector<Case> cases = {
      {"/sandboxes/" + id + "/export-rootfs-tar", R"({"s3_upload_url":"http://127.0.0.1:9/put"})", 400,
       "Invalid request: Rootfs export is not supported for this backend"},
      {"/sandboxes/" + id + "/export-rootfs-tar", R"({"s3_upload_url":"file://)" + not_file + R"("})", 500,
       "Internal error: S3 upload failed: only http and https URLs are accepted"},
      {"/sandboxes/sb-nope0000/backup", R"({"s3_destination_key":"k"})", 500,
       "S3 configuration error: S3 storage is not configured. Cannot backup sandbox."},
      {"/sandboxes/" + id + "/snapshot-image", R"({"name":""})", 400, "Invalid request: Image name cannot be empty."},
      {"/sandboxes/" + id + "/snapshot-image", R"({"name":")" + std::string(65, 'a') + R"("})", 400,
       "Invalid request: Image name is too long (max 64 chars)."},
      {"/sandboxes/" + id + "/snapshot-image", R"({"name":".x"})", 400, "Invalid request: Image name cannot start with '.' or '-'."},
      {"/sandboxes/" + id + "/snapshot-image", R"({"name":"-x"})", 400, "Invalid request: Image name cannot start with '.' or '-'."},
      {"/sandboxes/" + id + "/snapshot-image", R"({"name":"a/b"})", 400,
       "Invalid request: Image name may only contain letters, digits, '-', '_', and '.'."},
      {"/sandboxes/" + id + "/snapshot-image", R"({"name":" base-1 "})", 400, no_snap},
      {"/host/tovvm/upgrade", R"({"target":"t","binaryBase64":"AA==","sha256":"x"})", 400,
       "Invalid request: host tovvm upgrade is supported only on Linux hosts"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.path << " " << c.body;
  }
  EXPECT_FALSE(fs::exists(not_file));
  // An existing image of that name is named first, whatever the back end.
  std::ofstream(fs::path(images) / "base-1.ext4") << "img";
  // The image file is made only after the table has run, since its ` base-1 ` row expects the back
  // end's refusal. The message shows the trimmed name.
  EXPECT_EQ(error_of(call("POST", "/sandboxes/" + id + "/snapshot-image", R"({"name":" base-1 "})")),
            "Invalid request: An image named 'base-1' already exists at " + images + "/base-1.ext4. Pick a different name.");
  EXPECT_EQ(call("POST", "/sandboxes/" + id + "/snapshot-image", R"({"name":5})").status, 422u);

  // Upgrade bodies: the shape is checked (422), a large complete one is read and refused, one
  // byte over the route's own limit is refused before the handler.
  auto missing = call("POST", "/host/tovvm/upgrade", R"({"target":"t","binaryBase64":"AA=="})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `sha256`"), std::string::npos) << missing.body;
  // Split around the base64 value so that it can be filled to any length. Here `size` counts the
  // letters alone, not the whole body as in the archive test.
  const std::string head = R"({"target":"t","sha256":"x","binaryBase64":")", end = R"("})";
  // Bodies this large take a while under the sanitizers.
  auto big = [&](std::size_t size) {
    return server->send("POST", "/host/tovvm/upgrade", {{"Content-Type", "application/json"}},
                        head + std::string(size, 'A') + end, std::chrono::seconds(180));
  };
  // 64 MiB of `A` is a multiple of four letters, hence well-formed base64. The 400 is the
  // handler's refusal, not the 413 of the size limit.
  auto large = big(64u << 20);
  EXPECT_EQ(large.status, 400u);
  // Taking off the lengths of `head` and `end` makes the whole body exactly the limit plus one
  // byte.
  auto over = big(kUpgradeBodyLimit + 1 - head.size() - end.size());
  EXPECT_EQ(over.status, 413u);
}

}  // namespace
}  // namespace kel_ctrl::test
