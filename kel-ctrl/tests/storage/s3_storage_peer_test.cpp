// S3Storage against the loopback peer: every request passes the signature gate, so a wrong
// signature anywhere fails the test with 403.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "logging.hpp"
#include "storage/s3/s3_storage.hpp"
#include "support/run_awaitable.hpp"
#include "support/s3_peer.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
using s3_storage::S3Storage;
using storage::s3::ClientConfig;
using storage::s3::CredentialsProvider;
using storage::s3::S3Client;

// A file that cannot be opened reads as empty, so checks on empty files need the size or existence
// as well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists files and directories at every depth, relative to dir and sorted. The error_code overload
// makes a missing directory an empty list instead of an exception.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Starts two peers once for the suite, one with default options and one in memory, and gives each
// test cleared counters and its own temporary directory. The peers outlive the single test, so
// tests sharing one use different keys, and a switch set on a peer must be set back.
class S3StorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership passes to plain static pointers, which TearDownTestSuite deletes. A failed start
    // leaves null, and SetUp reports that before a test body can use it.
    peer_ = S3Peer::start().release();
    S3Peer::Options memory;
    memory.memory = true;
    memory_ = S3Peer::start(memory).release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete memory_;
  }

  void SetUp() override {
    ASSERT_TRUE(peer_ && memory_) << "the S3 peer did not start";
    peer_->reset_stats();
    memory_->reset_stats();
    char tmpl[] = "/tmp/s3-storage-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    // Passing an error_code keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The gate's credentials in the environment, nothing else the chain could find.
  std::vector<std::unique_ptr<ScopedEnv>> isolated_env(S3Peer& peer) {
    // The settings last as long as the returned vector, so a caller has to keep it in a variable
    // for the whole test. nullopt leaves a variable unset, and the two file variables name paths
    // in dir_ where nothing has been created.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    auto set = [&](const char* k, std::optional<std::string> v) { env.push_back(std::make_unique<ScopedEnv>(k, v)); };
    set("AWS_ACCESS_KEY_ID", peer.options().access_key);
    set("AWS_SECRET_ACCESS_KEY", peer.options().secret);
    set("AWS_SESSION_TOKEN", std::nullopt);
    set("AWS_PROFILE", std::nullopt);
    set("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "no-credentials").string());
    set("AWS_CONFIG_FILE", (dir_ / "no-config").string());
    set("AWS_CONTAINER_CREDENTIALS_FULL_URI", std::nullopt);
    set("AWS_EC2_METADATA_SERVICE_ENDPOINT", std::nullopt);
    set("AWS_ENDPOINT_URL", peer.endpoint());
    set("AWS_REGION", std::nullopt);
    return env;
  }

  std::shared_ptr<S3Storage> storage_for(S3Peer& peer, std::string bucket = "b") {
    ClientConfig config;
    config.endpoint = peer.endpoint();
    // A 5 ms backoff and a 2 s stall limit keep the tests for retries and cut transfers short.
    config.retry_backoff = std::chrono::milliseconds(5);
    config.stall_timeout = std::chrono::seconds(2);
    // The provider must take the clock from config before the next statement moves config into the
    // client.
    auto creds = std::make_shared<CredentialsProvider>(config.clock);
    return std::make_shared<S3Storage>(std::move(bucket),
                                       std::make_shared<const S3Client>(std::move(config), std::move(creds)));
  }

  // Runs a coroutine to its end on this test's io_context, so the test bodies can stay
  // synchronous.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return run_awaitable(io_, std::move(op));
  }

  static S3Peer* peer_;
  static S3Peer* memory_;
  boost::asio::io_context io_;
  fs::path dir_;
};

S3Peer* S3StorageTest::peer_ = nullptr;
S3Peer* S3StorageTest::memory_ = nullptr;

TEST_F(S3StorageTest, FromEnvSwitchAndProbe) {
  auto env = isolated_env(*peer_);
  // Just "1" and "true" switch storage on; the match is case-sensitive, so "TRUE" counts as off.
  // Off is a successful result holding a null pointer, not an error. The cast gives the list a
  // single element type.
  for (const char* off : {static_cast<const char*>(nullptr), "", "TRUE", "yes", "on", "0"}) {
    ScopedEnv enabled("S3_ENABLED", off);
    ScopedEnv bucket("S3_BUCKET", "b");
    auto got = run(s3_storage::from_env());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, nullptr) << (off ? off : "(unset)");
  }
  EXPECT_EQ(peer_->stats().count("HEAD"), 0u) << "object storage off sends nothing";

  {
    ScopedEnv enabled("S3_ENABLED", "true");
    ScopedEnv bucket("S3_BUCKET", nullptr);
    auto got = run(s3_storage::from_env());
    // Once storage is switched on, an unset bucket is a configuration error and no storage object
    // is returned.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "S3 configuration error: S3_BUCKET environment variable is required when S3_ENABLED is true");
  }
  for (const char* on : {"1", "true"}) {
    ScopedEnv enabled("S3_ENABLED", on);
    ScopedEnv bucket("S3_BUCKET", "b");
    logging::LogCapture logs;
    auto got = run(s3_storage::from_env());
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(logs.contains("S3 storage initialized with bucket: b")) << logs.text();
  }
  // One probe for "1" and one for "true" make two HEAD requests.
  EXPECT_EQ(peer_->stats()["HEAD"], 2);
  EXPECT_EQ(peer_->stats().count("rejected"), 0u);

  {  // wrong secret: the gate refuses the probe, start-up goes on
    ScopedEnv enabled("S3_ENABLED", "1");
    ScopedEnv bucket("S3_BUCKET", "b");
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "not-the-secret");
    logging::LogCapture logs;
    auto got = run(s3_storage::from_env());
    // A failed probe is logged as a warning, and the caller still receives a usable, non-null
    // storage object.
    ASSERT_TRUE(got && *got);
    // A single rejection shows that the 403 was not retried.
    EXPECT_EQ(peer_->stats()["rejected"], 1);
    // A HEAD answer has no body: the status alone names the refusal.
    EXPECT_EQ(logs.count(spdlog::level::warn, "Could not verify S3 bucket access: S3ServiceError { status: 403, "
                                              "code: \"Forbidden\""),
              1u)
        << logs.text();
    EXPECT_FALSE(logs.contains("S3 storage initialized"));
  }
  {  // an empty bucket name is refused before any request
    ScopedEnv enabled("S3_ENABLED", "1");
    ScopedEnv bucket("S3_BUCKET", "");
    peer_->reset_stats();
    logging::LogCapture logs;
    auto got = run(s3_storage::from_env());
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(logs.contains("Could not verify S3 bucket access: ConstructionFailure")) << logs.text();
    EXPECT_TRUE(peer_->stats().empty());
  }
}

TEST_F(S3StorageTest, CredentialSourcesEachPassTheGate) {
  auto env = isolated_env(*peer_);
  // Builds a new storage object on each call, so credentials cached by an earlier provider cannot
  // carry the probe.
  auto probe_passes = [&](const char* what) {
    peer_->reset_stats();
    auto storage = storage_for(*peer_);
    logging::LogCapture logs;
    run(storage->probe());
    EXPECT_TRUE(logs.contains("S3 storage initialized with bucket: b")) << what << "\n" << logs.text();
    EXPECT_EQ(peer_->stats().count("rejected"), 0u) << what;
  };
  probe_passes("environment");

  // With the environment keys gone, the chain has to move on to its later sources. Both stay unset
  // until the end of the test.
  ScopedEnv no_id("AWS_ACCESS_KEY_ID", nullptr);
  ScopedEnv no_secret("AWS_SECRET_ACCESS_KEY", nullptr);
  {
    // The default profile holds wrong keys on purpose of the check: the probe can pass only if
    // AWS_PROFILE selects "work".
    std::ofstream(dir_ / "credentials") << "[default]\naws_access_key_id = wrong\naws_secret_access_key = wrong\n\n"
                                        << "[work]\naws_access_key_id = " << peer_->options().access_key
                                        << "\naws_secret_access_key = " << peer_->options().secret << "\n";
    ScopedEnv file("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string());
    ScopedEnv profile("AWS_PROFILE", "work");
    probe_passes("shared credentials file, profile work");
  }
  {
    // The config file writes its section as "profile cfg", where the credentials file above uses
    // the bare profile name.
    std::ofstream(dir_ / "config") << "[profile cfg]\nregion = us-east-1\naws_access_key_id = "
                                   << peer_->options().access_key
                                   << "\naws_secret_access_key = " << peer_->options().secret << "\n";
    ScopedEnv file("AWS_CONFIG_FILE", (dir_ / "config").string());
    ScopedEnv profile("AWS_PROFILE", "cfg");
    probe_passes("config file, profile cfg");
  }

  {  // nothing anywhere: every request fails locally
    peer_->reset_stats();
    auto storage = storage_for(*peer_);
    logging::LogCapture logs;
    run(storage->probe());
    EXPECT_TRUE(logs.contains("Could not verify S3 bucket access: CredentialsError")) << logs.text();
    // No request was counted, so the missing credentials were noticed before anything was sent.
    EXPECT_TRUE(peer_->stats().empty());
  }
}

TEST_F(S3StorageTest, ContainerEndpointCredentials) {
  // This test needs its own peer, because the session token and container token are fixed when the
  // peer starts.
  S3Peer::Options o;
  o.session_token = "sess/token+with=chars";
  o.container_token = "Bearer container-secret";
  auto peer = S3Peer::start(o);
  ASSERT_TRUE(peer);
  auto env = isolated_env(*peer);
  ScopedEnv no_id("AWS_ACCESS_KEY_ID", nullptr);
  ScopedEnv no_secret("AWS_SECRET_ACCESS_KEY", nullptr);
  ScopedEnv uri("AWS_CONTAINER_CREDENTIALS_FULL_URI", peer->endpoint() + "/__gate/container-credentials");
  // This must equal the container_token given to the peer, as the credentials endpoint is reached
  // with it.
  ScopedEnv token("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer container-secret");
  auto storage = storage_for(*peer);
  // The upload goes through only if the keys were fetched from the endpoint and the session token
  // came along in the signed request.
  ASSERT_TRUE(run(storage->upload_raw("k/with session", "v")));
  EXPECT_EQ(peer->get("k/with session"), "v");
  EXPECT_EQ(peer->stats().count("rejected"), 0u);

  // The endpoint's credentials expire in an hour: fetched again only within five minutes of it.
  peer->reset_stats();
  auto now = std::chrono::system_clock::now();
  // The provider reads the time through a reference to now, so advancing the variable moves its
  // clock without waiting.
  CredentialsProvider provider([&] { return now; });
  ASSERT_TRUE(provider.get());
  ASSERT_TRUE(provider.get());
  // At 54 minutes six remain of the hour, so the cached credentials still serve and the count
  // stays at one fetch.
  now += std::chrono::minutes(54);
  ASSERT_TRUE(provider.get());
  EXPECT_EQ(peer->stats()["credentials"], 1);
  // At 56 minutes four remain, which is inside the five-minute margin, so the next get fetches
  // again.
  now += std::chrono::minutes(2);
  auto refreshed = provider.get();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->session_token, o.session_token);
  EXPECT_EQ(peer->stats()["credentials"], 2);
}

TEST_F(S3StorageTest, MountFilesObjectsAndFiles) {
  auto env = isolated_env(*peer_);
  auto storage = storage_for(*peer_);
  // The length is given, 22 bytes, because the text contains a NUL that would end a plain C
  // string.
  const std::string body("bytes \0 with nul and \xff", 22);
  // The key joins id, mount path and file path with single slashes, although both paths start with
  // one: "sb-1/data/dir/a b+c.txt".
  ASSERT_TRUE(run(storage->upload_file("sb-1", "/data", "/dir/a b+c.txt", body)));
  EXPECT_EQ(peer_->get("sb-1/data/dir/a b+c.txt"), body);
  ASSERT_TRUE(peer_->put("sb-1/data/top.txt", "top"));
  // This key also starts with "sb-1/data", so it stays out of the listing only if the prefix ends
  // in a slash.
  ASSERT_TRUE(peer_->put("sb-1/data2/other.txt", "not this mount"));

  // The doubled slash before the mount name must lead to the same prefix, and the names come back
  // relative to the mount.
  auto names = run(storage->list_files("sb-1", "//data"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"dir/a b+c.txt", "top.txt"}));

  const fs::path host = dir_ / "host";
  std::error_code ec;
  fs::create_directories(host);
  // A sync adds and overwrites but does not delete: this file survives, while top.txt takes the
  // stored content.
  std::ofstream(host / "local-only.txt") << "stays";
  std::ofstream(host / "top.txt") << "old";
  ASSERT_TRUE(run(storage->sync_directory_from_s3("sb-1", "/data", host)));
  EXPECT_EQ(slurp(host / "dir/a b+c.txt"), body);
  EXPECT_EQ(slurp(host / "top.txt"), "top");
  EXPECT_EQ(slurp(host / "local-only.txt"), "stays");
  EXPECT_EQ(entries(host), (std::vector<std::string>{"dir", "dir/a b+c.txt", "local-only.txt", "top.txt"}));

  {  // empty listing: nothing created
    logging::LogCapture logs;
    ASSERT_TRUE(run(storage->sync_directory_from_s3("sb-9", "/data", dir_ / "never")));
    EXPECT_TRUE(logs.contains("No files found in S3 for mount, skipping sync"));
    EXPECT_FALSE(fs::exists(dir_ / "never"));
  }

  // The file was uploaded as "/dir/..." and is deleted as "dir/..."; both forms have to give the
  // same key.
  ASSERT_TRUE(run(storage->delete_file("sb-1", "/data", "dir/a b+c.txt")));
  EXPECT_EQ(peer_->get("sb-1/data/dir/a b+c.txt"), std::nullopt);

  ASSERT_TRUE(run(storage->upload_raw("raw/empty", "")));
  EXPECT_EQ(peer_->get("raw/empty"), "");

  // Past two of the download's 8 MiB write-behind windows, and not a multiple of any buffer.
  std::string big((20 << 20) + 12'345, '\0');
  // The second term shifts the pattern by one in each 4 KiB block, so neighbouring blocks differ
  // and a swapped or repeated one is noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(dir_ / "big.bin", std::ios::binary) << big;
  ASSERT_TRUE(run(storage->upload_from_file("backups/big.bin", dir_ / "big.bin")));
  ASSERT_TRUE(run(storage->download_to_file("backups/big.bin", dir_ / "copy.bin")));
  EXPECT_EQ(slurp(dir_ / "copy.bin"), big);
  // Downloads are written under a temporary ".part-" name first, and none of those may remain
  // after success.
  for (const auto& e : entries(dir_)) EXPECT_EQ(e.find(".part-"), std::string::npos) << e;
  EXPECT_EQ(peer_->stats().count("rejected"), 0u);
}

// s3rver answers 500 to the second page of a 1001-object listing (measured), so the pages come
// from the in-memory store, 1000 keys a page as S3 serves them.
TEST_F(S3StorageTest, SyncListsEveryPage) {
  auto env = isolated_env(*memory_);
  auto storage = storage_for(*memory_);
  ASSERT_TRUE(memory_->put_many("sb-many/data/f", 1001));
  logging::LogCapture logs;
  ASSERT_TRUE(run(storage->sync_directory_from_s3("sb-many", "/data", dir_ / "many")));
  EXPECT_EQ(logs.count(spdlog::level::info, "Found 1001 files in S3 for prefix: sb-many/data/"), 1u);
  EXPECT_EQ(entries(dir_ / "many").size(), 1001u);
  // Numbering starts at 0, so f1000 is the last of the 1001 objects. Its content shows that the
  // download matched the right key.
  EXPECT_EQ(slurp(dir_ / "many/f1000.txt"), "1000");
  // 1001 downloads plus two listing requests, one for the first 1000 keys and one for the
  // remaining key.
  EXPECT_EQ(memory_->stats()["GET"], 1001 + 2);
}

TEST_F(S3StorageTest, RetriesServerErrorsThreeTimes) {
  auto env = isolated_env(*peer_);
  auto storage = storage_for(*peer_);
  // Two failures followed by a success use three attempts, the full allowance.
  peer_->fail_next(2, 503, "SlowDown");
  ASSERT_TRUE(run(storage->upload_raw("retry/ok", "v")));
  EXPECT_EQ(peer_->stats()["PUT"], 3);

  peer_->reset_stats();
  // A third failure uses up the allowance, and the error then carries the status and code of the
  // server's answer.
  peer_->fail_next(3, 500, "InternalError");
  auto failed = run(storage->upload_raw("retry/no", "v"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "S3 error: Failed to upload to key 'retry/no': S3ServiceError { status: 500, code: \"InternalError\""))
      << failed.error().message();
  EXPECT_EQ(peer_->stats()["PUT"], 3);

  peer_->reset_stats();
  // Just one answer is made to fail, so a retry would have succeeded. The failed result and the
  // single PUT both show that none was made.
  peer_->fail_next(1, 403, "AccessDenied");
  EXPECT_FALSE(run(storage->upload_raw("retry/denied", "v")));
  EXPECT_EQ(peer_->stats()["PUT"], 1) << "a refusal is not retried";
}

TEST_F(S3StorageTest, DownloadToFileFailuresLeaveNothing) {
  auto env = isolated_env(*peer_);
  auto storage = storage_for(*peer_);
  // An existing destination must come through each failed download unchanged, so it starts with
  // known content.
  std::ofstream(dir_ / "disk.ext4") << "old image";
  ASSERT_TRUE(peer_->put("img/disk", std::string(200000, 'x')));

  auto missing = run(storage->download_to_file("img/none", dir_ / "disk.ext4"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      "S3 error: Failed to download 'img/none': S3ServiceError { status: 404, code: \"NoSuchKey\""))
      << missing.error().message();

  // The headers arrive but the 200000-byte body is cut short, so this fails while reading the
  // stream rather than as a service error.
  peer_->cut_next_body(1000);
  auto cut = run(storage->download_to_file("img/disk", dir_ / "disk.ext4"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("S3 error: Failed to read S3 stream for 'img/disk': "))
      << cut.error().message();
  EXPECT_EQ(slurp(dir_ / "disk.ext4"), "old image");

  {
    logging::LogCapture logs;
    // The temporary file is created beside the destination, and a missing parent directory is an
    // error rather than something to create.
    auto no_dir = run(storage->download_to_file("img/disk", dir_ / "missing/disk.ext4"));
    ASSERT_FALSE(no_dir);
    EXPECT_TRUE(no_dir.error().message().starts_with("S3 error: Failed to create temp file \"" + (dir_ / "missing").string() + "/.disk.ext4.part-"))
        << no_dir.error().message();
    EXPECT_TRUE(logs.contains("Failed to create temp download file"));
  }
  // "/" has no parent directory in which a temporary file could be placed.
  auto root = run(storage->download_to_file("img/disk", "/"));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "S3 error: Destination \"/\" has no parent directory");

  // After four failures the directory holds the old image and nothing else, so the temporary file
  // of the cut transfer was removed.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"disk.ext4"}));
  ASSERT_TRUE(peer_->put("img/empty", ""));
  ASSERT_TRUE(run(storage->download_to_file("img/empty", dir_ / "empty.img")));
  // file_size throws for a missing file, so this also proves that an empty object still produces a
  // file.
  EXPECT_EQ(fs::file_size(dir_ / "empty.img"), 0u);
}

TEST_F(S3StorageTest, SyncStaysBeneathTheHostDirectory) {
  auto env = isolated_env(*memory_);
  auto storage = storage_for(*memory_);
  const fs::path host = dir_ / "host", outside = dir_ / "outside";
  fs::create_directories(host);
  fs::create_directories(outside);
  // A link inside the host directory leads out of it, so creating a path beneath it by following
  // links would write into outside.
  fs::create_directory_symlink(outside, host / "evil");

  struct Case {
    std::string key;
    std::string error_start;
  };
  // The first key goes through the planted link, the second climbs with "..", and the third leaves
  // an absolute path once the mount prefix is removed. Each has its own id, so one sync meets a
  // single bad key.
  for (const auto& c : std::vector<Case>{{"sb-a/data/evil/x", "S3 error: Failed to create parent directory: "},
                                         {"sb-b/data/../x", "Path traversal detected: ../x"},
                                         {"sb-c/data//etc/x", "Path traversal detected: /etc/x"}}) {
    ASSERT_TRUE(memory_->put(c.key, "payload"));
    // The first four characters are the id, for example "sb-a" from "sb-a/data/evil/x".
    const std::string id = c.key.substr(0, 4);
    auto got = run(storage->sync_directory_from_s3(id, "/data", host));
    ASSERT_FALSE(got) << c.key;
    EXPECT_TRUE(got.error().message().starts_with(c.error_start)) << got.error().message();
  }
  EXPECT_TRUE(entries(outside).empty());
  // This is where host/../x would have landed.
  EXPECT_FALSE(fs::exists(dir_ / "x"));

  // A link planted at a file's own name is replaced, never written through.
  fs::create_symlink(outside / "target", host / "file.txt");
  ASSERT_TRUE(memory_->put("sb-d/data/file.txt", "new"));
  ASSERT_TRUE(run(storage->sync_directory_from_s3("sb-d", "/data", host)));
  EXPECT_FALSE(fs::is_symlink(host / "file.txt"));
  EXPECT_EQ(slurp(host / "file.txt"), "new");
  EXPECT_FALSE(fs::exists(outside / "target"));
}

TEST_F(S3StorageTest, FolderMarkersBecomeDirectories) {
  auto env = isolated_env(*memory_);
  auto storage = storage_for(*memory_);
  // The first key is the marker of the mount itself and adds no entry of its own. "sub/" must
  // become a directory, or later.txt could not be placed beneath it.
  for (const auto& key : {"sb-m/data/", "sb-m/data/sub/", "sb-m/data/sub/later.txt", "sb-m/data/z.txt"})
    ASSERT_TRUE(memory_->put(key, key == std::string("sb-m/data/z.txt") ? "z" : ""));
  ASSERT_TRUE(run(storage->sync_directory_from_s3("sb-m", "/data", dir_ / "m")));
  EXPECT_EQ(entries(dir_ / "m"), (std::vector<std::string>{"sub", "sub/later.txt", "z.txt"}));
  EXPECT_EQ(slurp(dir_ / "m/z.txt"), "z");
}

TEST_F(S3StorageTest, TruncatedPageWithoutTokenFailsTheListing) {
  auto env = isolated_env(*memory_);
  auto storage = storage_for(*memory_);
  ASSERT_TRUE(memory_->put("sb-t/data/a", "a"));
  // The page says that more keys follow but gives no token to ask for them. Returning the keys
  // read so far would pass a partial listing off as complete.
  memory_->truncate_without_token(true);
  auto got = run(storage->list_files("sb-t", "/data"));
  // The peer is shared by the suite, so the switch goes back before an ASSERT can leave the test.
  memory_->truncate_without_token(false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("S3 error: Failed to list files: ResponseBodyError")) << got.error().message();
  // One GET shows that the malformed page is not requested again.
  EXPECT_EQ(memory_->stats()["GET"], 1);
}

}  // namespace
}  // namespace kel_ctrl::test
