// The mount-file, command-log and macOS routes against the running API with a real
// sandbox_exec sandbox: multipart uploads, listings, downloads, deletions (links planted in the
// mount included) and log paging.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/api_sandbox_fixture.hpp"
#include "logging.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;

// Three host folders with different roles: `work` is mounted writable at /workspace, `data`
// read-only at /data, and `outside` is not mounted at all, as the target of planted links. Tests
// act through HTTP and then look at these folders directly, so a wrong reply and a wrong effect on
// disk show separately.
class FileRoutesTest : public SandboxApiTest {
 protected:
  // `dir` belongs to the base class and is built before these paths. The folders themselves are
  // made in SetUp.
  fs::path work = dir.path() / "work";
  fs::path data = dir.path() / "data-ro";
  fs::path outside = dir.path() / "outside";
  std::string id;

  void SetUp() override {
    SandboxApiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(work);
    fs::create_directories(data);
    fs::create_directories(outside);
    // Must still read "keep" after the deletions through links.
    std::ofstream(outside / "sentinel") << "keep";
    // The text starts with a comma because it is a fragment to be added to a JSON body after other
    // fields. The paths go in unescaped, so they must hold no quote or backslash.
    id = create("Files", R"(,"mounts":[{"host_path":")" + work.string() +
                             R"(","sandbox_path":"/workspace"},{"host_path":")" + data.string() +
                             R"(","sandbox_path":"/data","read_only":true}])");
    ASSERT_FALSE(id.empty());
  }

  // The default boundary matches the delimiter that `field` writes; a case may pass another
  // content type to break that match.
  http::Response multipart(const std::string& body, const std::string& type = "multipart/form-data; boundary=XyZ") {
    return server->send("POST", "/sandboxes/" + id + "/files", {{"Content-Type", type}}, body);
  }

  // One text part. The last CRLF belongs to the next delimiter and not to the value, so the caller
  // must follow it with another part or with the closing "--XyZ--".
  static std::string field(const std::string& name, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }

  // Blocks until the coroutine has finished and rethrows what it threw. The wait ends only if
  // another thread runs `manager_io`, so never call this from that thread.
  void run_on_manager(boost::asio::awaitable<void> op) {
    boost::asio::co_spawn(manager_io, std::move(op), boost::asio::use_future).get();
  }

  static std::string error_of(const http::Response& r) {
    // Throws, and so fails the test, when the body is not JSON or has no `error` text.
    return nlohmann::json::parse(r.body).at("error").get<std::string>();
  }
};

TEST_F(FileRoutesTest, MultipartUploadThenListDownloadAndRun) {
  // Its 12 bytes end in a newline, and the form adds a CRLF before the next delimiter. The stored
  // file must keep the first and not the second.
  const std::string source = "print('hi')\n";
  // Any part order; the file part's own name and type play no part.
  auto up = multipart(field("file_path", "src/main.py") +
                      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n" +
                      source + "\r\n" + field("mount_path", "/workspace") + "--XyZ--\r\n");
  ASSERT_EQ(up.status, 201u) << up.body;
  EXPECT_EQ(up.body, "");
  // SetUp made only `work`, so the upload has to create `src` itself.
  EXPECT_EQ(read_text(work / "src" / "main.py"), source);

  // A process sandbox sees its mounts at their host paths.
  auto ran = call("POST", "/sandboxes/" + id + "/execute",
                  R"({"command":"cat )" + (work / "src" / "main.py").string() + R"("})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  EXPECT_EQ(json_of(ran)["stdout"], source) << ran.body;

  // A sub-path is kept as given, trailing slash and all.
  for (auto [sub, shown] : {std::pair{"src", "src/main.py"}, std::pair{"src/", "src//main.py"}}) {
    auto listed = call("GET", "/sandboxes/" + id + "/files?mount_path=/workspace&path=" + sub);
    ASSERT_EQ(listed.status, 200u) << listed.body;
    auto entries = json_of(listed);
    ASSERT_EQ(entries.size(), 1u);
    // The sub-path and the name are joined by a slash whatever the sub-path ends in: "src/" and
    // "main.py" give "src//main.py".
    EXPECT_EQ(entries[0]["path"], shown);
    EXPECT_EQ(entries[0]["size"], source.size());
    EXPECT_EQ(entries[0]["is_directory"], false);
    // Parsed again as ordered JSON, since the plain type sorts its keys and would hide the order
    // in which they were sent.
    auto ordered = nlohmann::ordered_json::parse(listed.body)[0];
    std::vector<std::string> keys;
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "size", "modified", "is_directory"}));
  }
  // An empty `path` lists the mount's root, where `src` is the only entry so far, so index 0 is
  // certain.
  auto top = call("GET", "/sandboxes/" + id + "/files?mount_path=/workspace&path=");
  ASSERT_EQ(top.status, 200u);
  EXPECT_EQ(json_of(top)[0]["path"], "src");
  EXPECT_EQ(json_of(top)[0]["is_directory"], true);

  auto got = call("GET", "/sandboxes/" + id + "/files/src/main.py?mount_path=/workspace");
  ASSERT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, source);
  EXPECT_EQ(header_or_empty(got, "content-type"), "text/x-python");

  // Only the last extension counts, and its case matters: "notes.TXT" and "archive.tar.gz" fall
  // back to the general type, as does "py", a name without a dot.
  const std::pair<const char*, const char*> types[] = {
      {"app.js", "application/javascript"}, {"data.json", "application/json"},
      {"notes.txt", "text/plain"},          {"notes.TXT", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"}, {"py", "application/octet-stream"},
  };
  for (auto [name, type] : types) {
    SCOPED_TRACE(name);
    // Written on the host, past the API: a download needs no earlier upload.
    std::ofstream(work / name) << "x";
    auto r = call("GET", "/sandboxes/" + id + "/files/" + name + "?mount_path=/workspace");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(header_or_empty(r, "content-type"), type);
    EXPECT_EQ(header_or_empty(r, "content-disposition"), "");
  }
  // A doubled slash leaves a leading "/": refused, not read from the host.
  auto abs = call("GET", "/sandboxes/" + id + "/files//etc/hosts?mount_path=/workspace");
  EXPECT_EQ(abs.status, 400u);
  EXPECT_EQ(error_of(abs), "Path traversal detected: /etc/hosts");
  // The JSON upload keeps its literal route: GET there is 405.
  EXPECT_EQ(call("GET", "/sandboxes/" + id + "/files/upload?mount_path=/workspace").status, 405u);
}

// Forms as curl builds them: file parts with their own file names and types, text fields.
TEST_F(FileRoutesTest, CurlBuiltFormsUpload) {
  const auto local = dir.path() / "main.py";
  std::string bytes(300000, '\0');
  // As 131 is odd, each run of 256 bytes holds every byte value once (0, 131, 6, ...), NUL, CR and
  // LF among them. An upload handled as text would change the content.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 256);
  std::ofstream(local, std::ios::binary) << bytes;
  const std::string url = server->url() + "/sandboxes/" + id + "/files";
  // The forms differ in the order of the parts and in the name of the file part: both "file" and
  // "content" are taken.
  for (const char* form : {"-F mount_path=/workspace -F file_path=src/main.py -F file=@",
                           "-F file=@ -F file_path=src/main.py -F mount_path=/workspace",
                           "-F mount_path=/workspace -F file_path=src/main.py -F content=@"}) {
    SCOPED_TRACE(form);
    // Removes the file of the previous form, which would otherwise satisfy the check on its own.
    fs::remove_all(work / "src");
    std::string args = form;
    // Puts the local path right behind the only "=@" of the form: "-F file=@" becomes "-F
    // file=@<path>". It goes to the shell unquoted, so it must hold no blanks.
    args.insert(args.find("=@") + 2, local.string());
    const std::string cmd = "curl -sS -o /dev/null -w '%{http_code}' " + args + " '" + url + "' > " +
                            (dir.path() / "code").string();
    // Without -f, curl exits with 0 on an HTTP error too. This shows only that the exchange took
    // place; the code written by -w holds the answer.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read_text(dir.path() / "code"), "201");
    EXPECT_EQ(read_text(work / "src" / "main.py"), bytes);
  }
}

// A download streams from the opened file with its length; what is no regular file is refused
// before any byte is sent (a planted FIFO hangs nothing).
TEST_F(FileRoutesTest, DownloadsStreamTheFileAndRefuseWhatIsNotOne) {
  std::string big(8u << 20, '\0');
  // The pattern repeats every 2048 bytes, so a shift by less than that changes the content. A lost
  // block shows in the length.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  std::ofstream(work / "big.bin", std::ios::binary) << big;
  auto got = call("GET", "/sandboxes/" + id + "/files/big.bin?mount_path=/workspace");
  ASSERT_EQ(got.status, 200u);
  EXPECT_EQ(header_or_empty(got, "content-length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 8 MiB strings on a mismatch.
  EXPECT_TRUE(got.body == big) << "the bytes differ";

  fs::create_directories(work / "dir");
  // Opening a FIFO for reading normally blocks until a writer comes, and none comes here. A plain
  // open in the handler would hang this request.
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  const std::pair<const char*, const char*> refused[] = {
      {"dir", "File upload error: Failed to read file: Is a directory"},
      {"pipe", "File upload error: Failed to read file: Invalid argument"},
      {"missing.txt", "File not found: missing.txt"},
  };
  for (auto [name, text] : refused) {
    SCOPED_TRACE(name);
    auto r = call("GET", "/sandboxes/" + id + "/files/" + name + "?mount_path=/workspace");
    // The status is checked only as an error; the exact text tells the three refusals apart.
    EXPECT_GE(r.status, 400u);
    EXPECT_EQ(error_of(r), text);
  }
}

// The folders are checked once after the whole table, so a file left by any of the refused forms
// fails the test.
TEST_F(FileRoutesTest, MultipartRefusalsWriteNothing) {
  // A complete file part with its closing CRLF, ready to stand between other parts.
  const std::string file = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nbody\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    unsigned status;
    std::string text;  // the JSON error, or the plain body for a refusal before the handler
  };
  const std::string mp = "multipart/form-data; boundary=XyZ";
  // The first case lacks both the mount path and the file, and the mount path is the one reported.
  // In the cut-off cases the error names the part being read when the input ended. The "over 2
  // MiB" content is exactly 2 MiB by itself, so the other parts and delimiters push the body over.
  const Case cases[] = {
      {"no mount path, no file", field("file_path", "a.txt") + "--XyZ--", mp, 400,
       "Invalid request: mount_path is required"},
      {"no file path", field("mount_path", "/workspace") + file + "--XyZ--", mp, 400,
       "Invalid request: file_path is required"},
      {"no content", field("mount_path", "/workspace") + field("file_path", "a.txt") + "--XyZ--", mp, 400,
       "Invalid request: file content is required"},
      {"JSON content type", field("mount_path", "/workspace"), "application/json", 400,
       "Invalid `boundary` for `multipart/form-data` request"},
      {"no delimiter", "junk", mp, 400,
       "File upload error: Failed to read multipart field: Error parsing `multipart/form-data` request"},
      {"file content cut off", field("mount_path", "/workspace") + field("file_path", "a.txt") +
                                   "--XyZ\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nno end",
       mp, 400, "File upload error: Failed to read file content: Error parsing `multipart/form-data` request"},
      {"mount path cut off", "--XyZ\r\nContent-Disposition: form-data; name=\"mount_path\"\r\n\r\n/work", mp, 400,
       "File upload error: Failed to read mount_path: Error parsing `multipart/form-data` request"},
      {"over 2 MiB", field("mount_path", "/workspace") + field("file_path", "a.txt") +
                         field("file", std::string(2 * 1024 * 1024, 'x')) + "--XyZ--",
       mp, 400, "File upload error: Failed to read multipart field: Error parsing `multipart/form-data` request"},
      {"read-only mount", field("mount_path", "/data") + field("file_path", "a.txt") + file + "--XyZ--", mp, 400,
       "File upload error: Mount is read-only: /data"},
      {"absolute file path", field("mount_path", "/workspace") + field("file_path", "/a.txt") + file + "--XyZ--", mp,
       400, "Path traversal detected: /a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = multipart(c.body, c.type);
    EXPECT_EQ(r.status, c.status);
    // Both kinds of refusal occur in the table, and `error_of` would throw on a plain body.
    if (r.body.starts_with("{")) {
      EXPECT_EQ(error_of(r), c.text);
    } else {
      EXPECT_EQ(r.body, c.text);
    }
  }
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_TRUE(fs::is_empty(data));

  // Two file parts: the later one is written.
  auto two = multipart(field("mount_path", "/workspace") + field("file_path", "a.txt") + field("file", "first") +
                       field("content", "second") + "--XyZ--");
  ASSERT_EQ(two.status, 201u) << two.body;
  // The two parts have different names but set the same content, so "second" replaces "first".
  EXPECT_EQ(read_text(work / "a.txt"), "second");
  // A text field in its own charset.
  auto latin = multipart("--XyZ\r\nContent-Disposition: form-data; name=\"file_path\"\r\n"
                         "Content-Type: text/plain; charset=ISO-8859-1\r\n\r\ncaf\xe9.txt\r\n" +
                         field("mount_path", "/workspace") + field("file", "c") + "--XyZ--");
  ASSERT_EQ(latin.status, 201u) << latin.body;
  // Byte E9 is é in ISO-8859-1. The name on disk is its UTF-8 form, C3 A9, so the part's charset
  // was applied before the path was used.
  EXPECT_TRUE(fs::exists(work / "caf\xc3\xa9.txt"));
}

TEST_F(FileRoutesTest, ListingTable) {
  fs::create_directories(work / "empty");
  fs::create_directories(work / "dir");
  std::ofstream(work / "dir" / "old.txt") << "1960";
  // 3653 days of 86400 seconds before 1970: ten years, three of them leap years.
  struct utimbuf old_times {-315619200, -315619200};  // 1960-01-01
  ASSERT_EQ(::utime((work / "dir" / "old.txt").c_str(), &old_times), 0);
  // One link stays inside the mount and the other leads out of it; the listing must describe both
  // in the same way.
  fs::create_directory_symlink(work / "dir", work / "dir-link");
  fs::create_directory_symlink(outside, work / "evil");

  auto list = [&](const std::string& query) { return call("GET", "/sandboxes/" + id + "/files?" + query); };
  auto dir_entries = json_of(list("mount_path=/workspace&path=dir"));
  ASSERT_EQ(dir_entries.size(), 1u);
  // A time before 1970 is reported as 0, not as a negative number.
  EXPECT_EQ(dir_entries[0]["modified"], 0);
  EXPECT_EQ(json_of(list("mount_path=/workspace&path=empty")), nlohmann::json::array());
  for (const auto& e : json_of(list("mount_path=/workspace"))) {
    if (e["path"] == "dir-link" || e["path"] == "evil") {
      EXPECT_EQ(e["is_directory"], false) << e;
      // The size of a link is the length of its target path, as lstat gives it. A listing that
      // followed the link would report a directory.
      EXPECT_EQ(e["size"], fs::read_symlink(work / e["path"].get<std::string>()).string().size());
    }
  }

  struct Case {
    std::string query;
    unsigned status;
    std::string error;
  };
  // Mount paths are compared exactly, so "/workspace/" with its slash is unknown and answers 404.
  // A missing sub-path is reported with its host path, while a traversal error repeats the path as
  // the client gave it.
  const Case cases[] = {
      {"path=src", 400, "Invalid request: mount_path query parameter is required"},
      {"mount_path=/workspace/", 404, "Mount not found: /workspace/ (available mounts: [\"/workspace\", \"/data\"])"},
      {"mount_path=/workspace&path=../other", 400, "Path traversal detected: ../other"},
      {"mount_path=/workspace&path=/etc", 400, "Path traversal detected: /etc"},
      // A link the sandbox planted does not lead the listing out of the mount.
      {"mount_path=/workspace&path=evil", 400, "Path traversal detected: evil"},
      {"mount_path=/workspace&path=missing", 400,
       "Mount error: Mount path does not exist: " + (work / "missing").string()},
      {"mount_path=/workspace&path=dir/old.txt", 400, "File upload error: Failed to read directory: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = list(c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // The mount's host folder removed behind the daemon's back.
  fs::remove_all(data);
  // The sandbox still has the mount, only its folder is missing: hence 400, where an unknown mount
  // gives 404. This stands last because /data is unusable afterwards.
  auto gone = list("mount_path=/data");
  EXPECT_EQ(gone.status, 400u);
  EXPECT_EQ(error_of(gone), "Mount error: Mount path does not exist: " + data.string());
}

TEST_F(FileRoutesTest, DeletionTable) {
  fs::create_directories(work / "sub");
  std::ofstream(work / "b.txt") << "b";
  std::ofstream(work / "gone.txt") << "g";
  // Two ways out of the mount: a path that passes through a linked folder, and a name that is
  // itself a link to a file outside.
  fs::create_directory_symlink(outside, work / "evil");
  fs::create_symlink(outside / "sentinel", work / "evil-file");

  // Object storage on but failing: the local delete still succeeds, one ERROR line.
  struct FailingStorage final : sandbox::ObjectStorage {
    // Only the bucket name is supplied; everything else stays as the base class has it.
    const std::string& bucket() const override { return name; }
    std::string name = "b";
  };
  // Put into the running manager before the first delete, with the log capture opened next so that
  // it sees that delete.
  state.manager->state().s3_storage = std::make_shared<FailingStorage>();
  logging::LogCapture logs;
  auto del = [&](const std::string& path, const std::string& mount = "/workspace") {
    return call("DELETE", "/sandboxes/" + id + "/files/" + path + "?mount_path=" + mount);
  };
  auto first = del("gone.txt");
  EXPECT_EQ(first.status, 204u) << first.body;
  EXPECT_EQ(first.body, "");
  EXPECT_FALSE(fs::exists(work / "gone.txt"));
  EXPECT_EQ(logs.count(spdlog::level::err, "Failed to delete file from S3 (file still deleted locally): "), 1u);
  // This one request is expected to log the line twice, so a change in where it is logged shows up
  // here.
  EXPECT_EQ(logs.count(spdlog::level::info, "Deleting file from sandbox " + id + ": gone.txt in mount /workspace"), 2u);

  struct Case {
    std::string path, mount;
    unsigned status;
    std::string error;
  };
  // "gone.txt" was deleted above, so a second delete answers 404. "anything.txt" never existed,
  // yet the answer is about the read-only mount: that check comes before the search for the file.
  const Case cases[] = {
      {"gone.txt", "/workspace", 404, "File not found: gone.txt"},
      {"anything.txt", "/data", 400, "File upload error: Mount is read-only: /data"},
      {"sub", "/workspace", 400, "File upload error: Failed to delete file: Is a directory"},
      // Escaped, so no client squashes the dot segment before it is sent.
      {"a/%2E%2E/b.txt", "/workspace", 400, "Path traversal detected: a/../b.txt"},
      {"evil/sentinel", "/workspace", 400, "Path traversal detected: evil/sentinel"},
      {"evil-file", "/workspace", 400, "Path traversal detected: evil-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = del(c.path, c.mount);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_TRUE(fs::is_directory(work / "sub"));
  EXPECT_TRUE(fs::exists(work / "b.txt"));
  EXPECT_EQ(read_text(outside / "sentinel"), "keep");
  // A missing file touches no object storage.
  EXPECT_EQ(logs.count(spdlog::level::err, "Failed to delete file from S3"), 1u);
}

TEST_F(FileRoutesTest, LogsFilterAndPage) {
  auto& manager = *state.manager;
  auto add = [&](std::string message, std::optional<models::LogLevel> level) {
    models::LogEntry e{std::chrono::system_clock::now(), models::LogSource::Stdout, level, std::move(message)};
    // Waits for each entry to be stored before the next is made, which fixes the order the checks
    // below rely on.
    run_on_manager(manager.add_log(id, std::move(e)));
  };
  add("plain", std::nullopt);
  add("ERROR one", models::LogLevel::Error);
  add("WARNING two", models::LogLevel::Warning);
  add("ERROR three", models::LogLevel::Error);

  auto logs = [&](const std::string& query) {
    auto r = call("GET", "/sandboxes/" + id + "/logs" + query);
    EXPECT_EQ(r.status, 200u) << r.body;
    return json_of(r);
  };
  auto all = logs("");
  EXPECT_EQ(all["total"], 4);
  EXPECT_EQ(all["limit"], 100);
  EXPECT_EQ(all["offset"], 0);
  // The newest entry comes first.
  EXPECT_EQ(all["logs"][0]["message"], "ERROR three");
  // Index 3 is the oldest entry, "plain". Without a level the key is left out, not sent as null.
  EXPECT_FALSE(all["logs"][3].contains("level"));

  struct Case {
    std::string query;
    std::vector<std::string> messages;
    int total, limit, offset;
  };
  // `total` counts what passes the filter, before paging: limit 1 still gives 4. An unknown level
  // such as "warn" filters nothing, and a limit that does not parse, is negative or is too large
  // becomes 100. "%2B1" decodes to "+1" and is read as 1. Of two limits the last counts: limit 2
  // and offset 1 skip "ERROR three" and return the next two.
  const Case cases[] = {
      {"?level=ERROR", {"ERROR three", "ERROR one"}, 2, 100, 0},
      {"?level=warn", {"ERROR three", "WARNING two", "ERROR one", "plain"}, 4, 100, 0},
      {"?source=STDERR", {}, 0, 100, 0},
      {"?limit=%2B1", {"ERROR three"}, 4, 1, 0},
      {"?limit=+1", {"ERROR three", "WARNING two", "ERROR one", "plain"}, 4, 100, 0},  // "+" is a blank
      {"?limit=0", {}, 4, 0, 0},
      {"?limit=-1&offset=3", {"plain"}, 4, 100, 3},
      {"?limit=5x&offset=9", {}, 4, 100, 9},
      {"?limit=99999999999999999999&offset=", {"ERROR three", "WARNING two", "ERROR one", "plain"}, 4, 100, 0},
      {"?limit=1&limit=2&offset=1", {"WARNING two", "ERROR one"}, 4, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = logs(c.query);
    std::vector<std::string> got;
    for (const auto& e : page["logs"]) got.push_back(e["message"]);
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(page["total"], c.total);
    EXPECT_EQ(page["limit"], c.limit);
    EXPECT_EQ(page["offset"], c.offset);
  }
  // The oldest entries make room for new ones beyond the cap.
  for (int i = 0; i < 1000; ++i) add("line " + std::to_string(i), std::nullopt);
  auto capped = logs("?limit=1");
  // 4 + 1000 entries were added, so the 4 from the start of the test are the ones dropped.
  EXPECT_EQ(capped["total"], 1000);
  EXPECT_EQ(capped["logs"][0]["message"], "line 999");
  // Both errors were among the dropped entries. The 0 also shows that lower-case "error" is
  // accepted as a level: an unknown one would be ignored and give 1000.
  EXPECT_EQ(logs("?level=error")["total"], 0);

  auto unknown = call("GET", "/sandboxes/sb-nope/logs");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(error_of(unknown), "Sandbox not found: sb-nope");
}

TEST_F(FileRoutesTest, MacOsRoutesRefuseOtherGuests) {
  for (const char* route : {"macos-bootstrap", "macos-status"}) {
    auto r = call("GET", "/sandboxes/" + id + "/" + route);
    EXPECT_EQ(r.status, 400u);
    // The two routes share one message except for this word.
    const std::string what = std::string(route) == "macos-bootstrap" ? "command" : "status";
    EXPECT_EQ(error_of(r), "Invalid request: sandbox " + id + " is not a macOS guest; bootstrap " + what +
                               " not applicable");
    // An unknown id answers 404, not 400: the sandbox is looked up before its kind of guest is
    // judged.
    EXPECT_EQ(call("GET", std::string("/sandboxes/sb-nope/") + route).status, 404u);
  }
}

// The bootstrap command of a stored macOS guest, named by id or slug: the key pair is made on the
// first call only (the files keep their inode and bytes); image `macos` alone is not a macOS guest.
TEST_F(FileRoutesTest, MacOsBootstrapMakesTheKeyPairOnce) {
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  // Directs the key pair into the temporary folder and away from the home of whoever runs the
  // test.
  ScopedEnv home_env{"HOME", home.c_str()};
  // Writes only the stored record, so no macOS guest has to run. The slug is made from the id
  // without its "sb-": "sb-ac000001" gives "mac-ac000001".
  auto store = [&](const std::string& sandbox_id, const std::string& image) {
    auto meta = models::SandboxMeta::create(sandbox_id, "Mac", "mac-" + sandbox_id.substr(3),
                                            models::SandboxType::Shell, image, {}, 3600, std::nullopt,
                                            driver::BackendType::AppleVirt, std::nullopt, std::nullopt);
    ASSERT_TRUE(state.manager->state().persistence.save_sandbox_metadata(meta.to_persisted(std::nullopt, std::nullopt)));
  };
  store("sb-ac000001", "macos-15");
  store("sb-ac000002", "macos");

  const fs::path key = home / ".tovu" / "keys" / "id_tovvm";
  struct stat first {};
  std::string first_pub;
  // By id, by slug, then by id again: the first round makes the keys, and the other two must find
  // them unchanged.
  for (const std::string name : {"sb-ac000001", "mac-ac000001", "sb-ac000001"}) {
    auto r = call("GET", "/sandboxes/" + name + "/macos-bootstrap");
    ASSERT_EQ(r.status, 200u) << name << ": " << r.body;
    EXPECT_EQ(r.body, R"({"command":"sudo bash /Volumes/tovvm-bootstrap/setup.sh"})");
    struct stat now {};
    ASSERT_EQ(::stat(key.c_str(), &now), 0);
    std::ifstream in(key.string() + ".pub");
    std::string pub((std::istreambuf_iterator<char>(in)), {});
    // An empty `first_pub` marks the first round, whose state the later ones are compared with.
    if (first_pub.empty()) {
      first = now;
      first_pub = pub;
      // Private key and folder are open to their owner only; ssh refuses a private key that others
      // can read.
      EXPECT_EQ(now.st_mode & 0777, 0600u);
      EXPECT_EQ(fs::status(key.parent_path()).permissions(), fs::perms::owner_all);
      EXPECT_TRUE(pub.starts_with("ssh-ed25519 ")) << pub;
    } else {
      // A new inode would mean the private key file was replaced. The public key is compared by
      // content, which also catches a rewrite in place.
      EXPECT_EQ(now.st_ino, first.st_ino) << name;
      EXPECT_EQ(pub, first_pub) << name;
    }
  }

  auto plain = call("GET", "/sandboxes/sb-ac000002/macos-bootstrap");
  EXPECT_EQ(plain.status, 400u);
  EXPECT_EQ(error_of(plain),
            "Invalid request: sandbox sb-ac000002 is not a macOS guest; bootstrap command not applicable");
}

// Logs named by slug are the sandbox's own.
TEST_F(FileRoutesTest, LogsBySlug) {
  models::LogEntry e{std::chrono::system_clock::now(), models::LogSource::Stdout, std::nullopt, "by id"};
  run_on_manager(state.manager->add_log(id, std::move(e)));
  // `create` returned only the id, so the slug is taken from the stored record.
  auto stored = state.manager->state().persistence.load_sandbox_metadata(id);
  ASSERT_TRUE(stored) << stored.error().message();
  const std::string slug = stored->slug;
  ASSERT_FALSE(slug.empty());
  // If the two were equal, the request below would prove nothing about finding a sandbox by its
  // slug.
  ASSERT_NE(slug, id);
  auto r = call("GET", "/sandboxes/" + slug + "/logs");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto logs = json_of(r);
  // The entry was added under the id, so finding it here shows that both names lead to the same
  // log.
  EXPECT_EQ(logs["total"], 1);
  EXPECT_EQ(logs["logs"][0]["message"], "by id");
}

}  // namespace
}  // namespace kel_ctrl::test
