/*
 * Runs the plain and the archive-based create coroutines to completion on a local io_context and
 * checks what they hand to a FakeExecutor, which records creates, downloads, phases and usage
 * starts. The archive tests share a fixture in which one temporary folder holds the sandboxes and
 * another plays the cloud store, so a request travels from a stored tar through the unpacked
 * workspace to the recorded create parameters. Failing requests are checked for their error and
 * for what they leave on disk. The last two tests need no executor: one fills the reply cache past
 * its capacity, the other parses the request timeout from the environment.
 */
#include "command_queue/execute.hpp"

#include <sys/stat.h>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "command_queue/dispatcher.hpp"
#include "command_queue/fake_executor.hpp"
#include "command_queue/hostile_archives.hpp"
#include "command_queue/reply_cache.hpp"
#include "logging.hpp"
#include "models/helpers.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "support/tar_archive.hpp"

namespace kel_ctrl::command_queue {
namespace {

namespace fs = std::filesystem;
using driver::BackendType;
using models::CpuQuota;
using models::SizeClass;
using test::FakeExecutor;
using test::Member;

// The ull suffix keeps products such as 8 * kGiB in 64 bits, and kGiB / 2 is exactly 512 MiB.
constexpr std::uint64_t kGiB = 1ull << 30;

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also proves that the file exists.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Giving either cpus or memory switches the class defaults off as a whole. Large with cpus 2
// therefore yields 2 CPUs and no memory value, not 2 CPUs with Large's 8 GiB.
TEST(ExecuteCreate, ResourcesFollowTheSizeClassOnlyWithoutCpusOrMemory) {
  struct Case {
    std::string label;
    std::optional<SizeClass> size_class;
    std::optional<std::uint32_t> cpus;
    std::optional<std::uint64_t> memory;
    std::optional<BackendType> backend;
    Resources want;
  };
  // In the last row even the explicit cpus and memory are dropped: that back end gets three empty
  // resource fields.
  const std::vector<Case> cases = {
      {"micro", SizeClass::Micro, {}, {}, {}, {1, kGiB / 2, CpuQuota{25000, 100000}}},
      {"mini", SizeClass::Mini, {}, {}, {}, {1, kGiB, CpuQuota{50000, 100000}}},
      {"medium", SizeClass::Medium, {}, {}, {}, {2, 4 * kGiB, {}}},
      {"large", SizeClass::Large, {}, {}, {}, {4, 8 * kGiB, {}}},
      {"large with cpus", SizeClass::Large, 2, {}, {}, {2, {}, {}}},
      {"micro with memory", SizeClass::Micro, {}, 3 * kGiB, {}, {{}, 3 * kGiB, {}}},
      {"nothing", {}, {}, {}, {}, {}},
      {"firecracker_containerd", SizeClass::Large, 2, kGiB, BackendType::FirecrackerContainerd, {}},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    // A fresh fake per row keeps the record lists at one entry. Its folder does not exist, and the
    // plain create still succeeds.
    FakeExecutor fake("/nonexistent");
    models::CreateSandboxRequest request;
    request.name = "n";
    request.size_class = c.size_class;
    request.cpus = c.cpus;
    request.memory = c.memory;
    request.backend_type = c.backend;
    const CommandContext context{"acct", std::nullopt};
    auto got = test::run_awaitable(io, execute_create(fake, request, context));
    ASSERT_TRUE(got) << c.label;
    // This has to stop the test on failure, because creates[0] is read next.
    ASSERT_EQ(fake.creates.size(), 1u) << c.label;
    const auto& p = fake.creates[0];
    EXPECT_EQ((Resources{p.cpus, p.memory, p.cpu_quota}), c.want) << c.label;
    // A plain create presets no id; the one in the result comes back from the executor, and the
    // usage start must carry that same id.
    EXPECT_EQ(p.id, std::nullopt) << c.label;
    // The caller and the class reach the usage start whatever the resources were.
    EXPECT_EQ(fake.started, (std::vector<FakeExecutor::Started>{{got->id, context, c.size_class}})) << c.label;
  }
}

TEST(ExecuteCreate, CloudImagePortsNetworkAndDefaults) {
  boost::asio::io_context io;
  FakeExecutor fake("/nonexistent");
  models::CreateSandboxRequest request;
  request.name = "web";
  request.image = "rerovozazuzi/python";
  // With a storage key present the image is downloaded, and the requested image name only travels
  // along with the key, as the recorded download string shows.
  request.s3_image_key = "images/node.ext4";
  request.open_ports = {8080};
  request.needs_network = true;
  // The capture must exist before the create runs, or the log line checked below would be missed.
  logging::LogCapture logs;
  auto got = test::run_awaitable(io, execute_create(fake, request, {}));
  ASSERT_TRUE(got);
  const auto& p = fake.creates.at(0);
  EXPECT_EQ(fake.downloads, (std::vector<std::string>{"s3:images/node.ext4:rerovozazuzi/python"}));
  EXPECT_EQ(p.image, fake.image_path);
  // The type comes from the downloaded file, not from the requested image.
  EXPECT_EQ(p.sandbox_type, models::SandboxType::Node);
  EXPECT_EQ(p.network_policy, driver::NetworkPolicy::Shared);
  // The expected value is built with the production merge helper, so this checks that the port is
  // passed on, not how a port spec is laid out.
  EXPECT_EQ(p.port_specs, models::merge_port_specs({}, {8080}));
  EXPECT_TRUE(p.env_vars.empty());
  EXPECT_TRUE(p.setup_hooks.empty());
  EXPECT_EQ(p.shell_workdir, std::nullopt);
  EXPECT_TRUE(logs.contains("Resolved cloud image 'rerovozazuzi/python' to local path: " + fake.image_path));

  // The same fake now fails its create. The error must come back unchanged, and the count of usage
  // starts stays at the one from the first run, since a sandbox that was not created must not be
  // counted as used.
  fake.create_error = AppError::sandbox_creation_failed("no room");
  auto failed = test::run_awaitable(io, execute_create(fake, request, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *fake.create_error);
  EXPECT_EQ(fake.started.size(), 1u);
}

// Gives the archive tests a data folder, a local cloud store and a fake executor working in the
// data folder. Declaration order matters: store_env reads the path of store, and fake reads the
// path of data, so both folders must be built first.
class FromArchive : public ::testing::Test {
 protected:
  test::TempDir data;
  test::TempDir store;
  test::ScopedEnv store_env{"CLOUD_LOCAL_STORAGE_PATH", store.path().c_str()};
  FakeExecutor fake{data.path()};
  boost::asio::io_context io;

  // Keys may contain folders, so the parent is created first. The stream is a temporary that
  // closes at the end of its statement, which means the archive is fully written before a create
  // reads it.
  void put_archive(const std::string& key, const std::vector<Member>& members) {
    fs::create_directories((store.path() / key).parent_path());
    std::ofstream(store.path() / key, std::ios::binary) << test::make_tar(members);
  }

  // Blocks until the coroutine finishes. The request and context are taken by value and moved in,
  // so callers may pass temporaries.
  Result<models::SandboxInfo> run(models::CreateFromArchiveRequest request, CommandContext context = {}) {
    return test::run_awaitable(io, execute_create_from_archive(fake, std::move(request), std::move(context)));
  }

  // A key of std::nullopt asks for an empty workspace. No back end is set, and the tests below see
  // AppleVf as the resulting default.
  static models::CreateFromArchiveRequest request(std::optional<std::string> key, std::string sandbox_path = "/workspace") {
    models::CreateFromArchiveRequest r;
    r.name = "app";
    r.image = "img";
    r.s3_archive_key = std::move(key);
    r.sandbox_path = std::move(sandbox_path);
    return r;
  }

  fs::path sandbox_dir(const std::string& id) const { return data.path() / "sandboxes" / id; }
};

TEST_F(FromArchive, ArchiveLayoutsReachTheWorkspace) {
  struct Case {
    std::string label;
    std::string sandbox_path;
    std::vector<Member> members;  // none: no archive
    std::vector<std::string> present;  // relative to the sandbox folder
    std::vector<std::string> absent;
    std::string workspace;  // relative to the sandbox folder
  };
  // An archive with a top-level workspace folder supplies the workspace itself, and its other
  // entries are dropped. Without one, the entries go inside the workspace. With "/a/b", a/x keeps
  // its place beside the workspace while f lands in a/b. A link named workspace must give way to a
  // real directory.
  const std::vector<Case> cases = {
      {"empty workspace", "/workspace", {}, {"workspace"}, {}, "workspace"},
      {"directory and file", "/workspace",
       {{.name = "src/main.py", .data = "print()"}, {.name = "README", .data = "hi"}},
       {"workspace/src/main.py", "workspace/README"}, {"src", "README"}, "workspace"},
      {"archive carries the workspace", "/workspace",
       {{.name = "workspace/a.txt", .data = "a"}, {.name = "other.txt", .data = "o"}},
       {"workspace/a.txt"}, {"other.txt", "workspace/other.txt"}, "workspace"},
      // "/" is a folder of its own: the archive cannot reach the sandbox's record.
      {"whole folder", "/",
       {{.name = "a.txt", .data = "a"}, {.name = "sandbox.yaml", .data = "x"}, {.name = "owner.json", .data = "{}"}},
       {"root/a.txt", "root/sandbox.yaml", "root/owner.json"}, {"a.txt", "sandbox.yaml", "owner.json"}, "root"},
      {"two components", "/a/b",
       {{.name = "a/x", .data = "x"}, {.name = "f", .data = "f"}},
       {"a/x", "a/b/f"}, {"f"}, "a/b"},
      {"workspace entry is a link", "/workspace",
       {{.name = "workspace", .type = AE_IFLNK, .link = "/tmp"}, {.name = "f", .data = "f"}},
       {"workspace/f"}, {}, "workspace"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Numbered keys keep the rows' archives apart, and the team/ prefix covers keys with a folder
    // in them.
    const std::string key = "team/" + std::to_string(++n) + ".tar.gz";
    std::optional<std::string> archive;
    // A row without members sends no key at all, which is a different case from sending an empty
    // archive.
    if (!c.members.empty()) {
      put_archive(key, c.members);
      archive = key;
    }
    auto got = run(request(archive, c.sandbox_path), {"acct", "user"});
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    const fs::path dir = sandbox_dir(got->id);
    // symlink_status looks at the entry itself. With a plain exists, a dangling link would count
    // as absent and slip through the next check.
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(fs::symlink_status(dir / p))) << c.label << ": " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / p))) << c.label << ": " << p;
    const fs::path workspace = dir / c.workspace;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(workspace))) << c.label;
    // The guest user may write the workspace; the folder that will hold the record stays private.
    const auto mode = [](const fs::path& p) {
      // A failed stat gives 0, which matches neither expected mode. The 07777 mask keeps the
      // setuid, setgid and sticky bits, so a stray one fails the comparison too. Under a umask of
      // 022 a plain mkdir would give only 0755, so 0777 has to be set explicitly.
      struct stat st{};
      return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    EXPECT_EQ(mode(workspace), 0777u) << c.label;
    EXPECT_EQ(mode(dir), 0700u) << c.label;
    // Only the workspace and what the archive put there: no staging folder is left behind.
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << c.label << ": " << entry.path();
    }
    // The fake is shared by the rows and its records pile up, so the last entry belongs to this
    // row.
    const auto& params = fake.creates.back();
    ASSERT_FALSE(params.mounts.empty());
    // The workspace mount must come first and lead from the host folder to the path the request
    // named, which is also the shell's working directory.
    EXPECT_EQ(params.mounts[0], (models::MountConfig{workspace.string(), c.sandbox_path, false})) << c.label;
    EXPECT_EQ(params.shell_workdir, c.sandbox_path);
    EXPECT_EQ(params.sandbox_type, models::SandboxType::Shell);
    EXPECT_EQ(params.backend_type, BackendType::AppleVf);
    EXPECT_EQ(params.network_policy, driver::NetworkPolicy::Isolated);
  }
  // Index 1 is the "directory and file" row. Unlike a plain create, this one passes an id to the
  // executor, because the folder named after it is made beforehand.
  EXPECT_EQ(read_text(sandbox_dir(fake.creates[1].id.value()) / "workspace/src/main.py"), "print()");
}

TEST_F(FromArchive, HostileArchivesWriteNothingOutsideTheWorkspace) {
  // The helper brings the archives and the checks; this fixture lends it a way to store one and a
  // way to create a sandbox from it, with data as the folder to watch.
  test::expect_hostile_archives_contained(
      data.path(), [this](const std::string& key, const std::vector<Member>& members) { put_archive(key, members); },
      [this](const std::string& key) { return run(request(key)); });
}

TEST_F(FromArchive, FailuresAndWhatTheyLeave) {
  put_archive("good.tar.gz", {{.name = "f", .data = "f"}});
  struct Case {
    std::string label;
    models::CreateFromArchiveRequest request;
    std::optional<AppError> create_error;
    AppError::Kind want_kind;
    std::string want_text;  // contained in the message
    // False means that the request must be refused before the executor is asked to create
    // anything.
    bool creates_called;
  };
  // Takes the request by value and returns the changed copy, so a row can adjust fields inside the
  // initialiser list.
  auto with = [](models::CreateFromArchiveRequest r, auto change) {
    change(r);
    return r;
  };
  // A malformed key is an invalid request, while a well-formed key with no file behind it is a
  // storage error. The "create fails" row gets furthest: its folder is already unpacked when the
  // executor refuses, so it tests the clean-up.
  const std::vector<Case> cases = {
      {"dot-dot path", request(std::nullopt, "/../x"), {}, AppError::Kind::InvalidRequest, "..", false},
      {"missing archive", request("nope.tar.gz"), {}, AppError::Kind::S3Error, "Failed to read local cloud archive", false},
      {"bad key", request("../up.tar.gz"), {}, AppError::Kind::InvalidRequest, "Invalid archive storage key: ../up.tar.gz", false},
      {"create fails", request("good.tar.gz"), AppError::sandbox_creation_failed("boom"),
       AppError::Kind::SandboxCreationFailed, "boom", true},
      {"image key without back end", with(request(std::nullopt), [](auto& r) { r.s3_image_key = "k"; }), {},
       AppError::Kind::InvalidRequest,
       "s3_image_key is only supported for firecracker, libvirt, and kvm backends (got AppleVf)", false},
      {"image key with docker",
       with(request(std::nullopt), [](auto& r) { r.s3_image_key = "k"; r.backend_type = BackendType::Docker; }), {},
       AppError::Kind::InvalidRequest, "(got Docker)", false},
  };
  for (const auto& c : cases) {
    // Both are reset per row: creates_called relies on an empty list, and an error left from an
    // earlier row would make a later one fail for the wrong reason.
    fake.creates.clear();
    fake.create_error = c.create_error;
    auto got = run(c.request);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().kind(), c.want_kind) << c.label << ": " << got.error().message();
    EXPECT_NE(got.error().message().find(c.want_text), std::string::npos) << c.label << ": " << got.error().message();
    EXPECT_EQ(!fake.creates.empty(), c.creates_called) << c.label;
    // Nothing of a failed create stays behind.
    EXPECT_TRUE(!fs::exists(data.path() / "sandboxes") || fs::is_empty(data.path() / "sandboxes")) << c.label;
  }
  // The list of usage starts is not cleared between rows, so one check covers the whole table.
  EXPECT_TRUE(fake.started.empty());
}

// A data directory whose path is not UTF-8 cannot name a workspace: the folder made for it goes.
TEST_F(FromArchive, WorkspacePathRefusalRemovesTheFolder) {
  // The byte 0xff cannot occur in UTF-8. The fixture's fake is bound to the plain data folder,
  // hence a second one here.
  const fs::path odd = data.path() / "d\xff";
  FakeExecutor odd_fake{odd};
  auto got = test::run_awaitable(io, execute_create_from_archive(odd_fake, request(std::nullopt), {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), AppError::sandbox_creation_failed("Host directory path is not valid UTF-8").message());
  // is_empty throws when the folder is missing, so this also shows that sandboxes had been created
  // before the refusal.
  EXPECT_TRUE(fs::is_empty(odd / "sandboxes"));
  EXPECT_TRUE(odd_fake.creates.empty());
}

// A preset id whose folder exists already is refused, and the folder is left as it was.
TEST_F(FromArchive, ExistingSandboxFolderIsNeverTakenOver) {
  // A valid archive leaves the existing folder as the only reason to refuse.
  put_archive("good.tar.gz", {{.name = "f", .data = "f"}});
  fs::create_directories(sandbox_dir("sb-taken01"));
  std::ofstream(sandbox_dir("sb-taken01") / "keep.txt") << "mine";
  auto got = test::run_awaitable(io, execute_create_from_archive_inner(fake, request("good.tar.gz"), {}, "sb-taken01",
                                                                      std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), AppError::Kind::SandboxCreationFailed);
  EXPECT_TRUE(got.error().text().starts_with("Failed to create sandbox directory ")) << got.error().text();
  EXPECT_EQ(read_text(sandbox_dir("sb-taken01") / "keep.txt"), "mine");
  // Exactly one entry, keep.txt, so nothing was unpacked into the folder before the refusal.
  EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_dir("sb-taken01")), fs::directory_iterator{}), 1);
  EXPECT_TRUE(fake.creates.empty());
}

// An archive create without a size class falls back to Small with 1 CPU and 2 GiB, whereas a plain
// create leaves the resources empty.
TEST_F(FromArchive, ResourcesTtlAndUsageClass) {
  struct Case {
    std::string label;
    std::optional<SizeClass> size_class;
    std::optional<std::uint32_t> cpus;
    std::optional<std::uint64_t> memory;
    std::optional<std::uint64_t> ttl;
    Resources want;
    // The class reported for usage is kept even when explicit cpus or memory replace its
    // resources.
    SizeClass want_usage;
    std::uint64_t want_ttl;
  };
  // An absent lifetime becomes 3600 seconds, but an explicit 0 stays 0, so absent and zero must
  // not be mixed up.
  const std::vector<Case> cases = {
      {"defaults", {}, {}, {}, {}, {1, 2 * kGiB, {}}, SizeClass::Small, 3600},
      {"micro", SizeClass::Micro, {}, {}, 0, {1, kGiB / 2, CpuQuota{25000, 100000}}, SizeClass::Micro, 0},
      {"cpus alone", {}, 2, {}, 60, {2, {}, {}}, SizeClass::Small, 60},
      {"micro with memory", SizeClass::Micro, {}, 3 * kGiB, {}, {{}, 3 * kGiB, {}}, SizeClass::Micro, 3600},
  };
  for (const auto& c : cases) {
    auto r = request(std::nullopt);
    r.size_class = c.size_class;
    r.cpus = c.cpus;
    r.memory = c.memory;
    r.ttl_seconds = c.ttl;
    auto got = run(r, {"a", "u"});
    ASSERT_TRUE(got) << c.label;
    const auto& p = fake.creates.back();
    EXPECT_EQ((Resources{p.cpus, p.memory, p.cpu_quota}), c.want) << c.label;
    EXPECT_EQ(p.ttl_seconds, c.want_ttl) << c.label;
    EXPECT_EQ(fake.started.back(), (FakeExecutor::Started{got->id, {"a", "u"}, c.want_usage})) << c.label;
    // A generated id is "sb-" plus eight characters, 11 in total.
    EXPECT_TRUE(got->id.starts_with("sb-") && got->id.size() == 11) << got->id;
  }
}

TEST_F(FromArchive, PublicImageAndPresetId) {
  auto r = request(std::nullopt);
  r.s3_image_key = "pub/ubuntu";
  r.image = "ubuntu";
  r.backend_type = BackendType::Kvm;
  // The inner function takes the id from its caller instead of generating one; the first of the
  // two ids names the sandbox and its folder.
  auto got = test::run_awaitable(io, execute_create_from_archive_inner(fake, r, {}, "sb-given01", "sb-given01"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, "sb-given01");
  // The Kvm back end goes through the libvirt download and asks for qcow2, unlike the plain create
  // above, whose record starts with s3.
  EXPECT_EQ(fake.downloads, (std::vector<std::string>{"libvirt:pub/ubuntu:ubuntu:qcow2"}));
  EXPECT_EQ(fake.creates.back().image, fake.image_path);
  EXPECT_EQ(fake.phases, (std::vector<std::string>{"sb-given01:warming_up"}));
  EXPECT_TRUE(fs::is_directory(sandbox_dir("sb-given01") / "workspace"));
}

TEST(ReplyCache, KeepsTheLastRepliesLeastRecentlyUsedFirstOut) {
  ReplyCache cache;
  // The number in each reply tells the entries apart, so a lookup that returned another entry's
  // reply would be noticed.
  const auto reply = [](int i) { return CommandReply{ErrReply{{"c", std::to_string(i)}}}; };
  // Fills the cache exactly to its capacity of 256, with id0 the oldest and nothing evicted yet.
  for (int i = 0; i < 256; ++i) cache.put("id" + std::to_string(i), reply(i));
  // A lookup makes an entry the most recent, so the next insertion evicts id1 instead.
  EXPECT_EQ(cache.get("id0"), reply(0));
  // This is the 257th id. Without the lookup above it would push out id0.
  cache.put("id256", reply(256));
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_EQ(cache.get("id1"), std::nullopt);
  EXPECT_EQ(cache.get("id0"), reply(0));
  // Inserting a known id replaces its reply and evicts nothing.
  cache.put("id2", reply(-2));
  EXPECT_EQ(cache.get("id2"), reply(-2));
  EXPECT_EQ(cache.size(), 256u);
  // Once id2 has been renewed, id3 is the oldest entry, so it would be the one to go if replacing
  // counted as an insertion.
  EXPECT_EQ(cache.get("id3"), reply(3));
}

// Signs other than a leading plus, trailing characters and missing digits fall back to 300
// seconds, while 0 is accepted as given. The last value is 2^64, one more than an unsigned 64-bit
// integer can hold, and it falls back instead of wrapping to 0.
TEST(QueueRequestTimeout, ParsesUnsignedSeconds) {
  struct Case {
    const char* value;
    long long want;
  };
  for (auto [value, want] : std::vector<Case>{{nullptr, 300}, {"45", 45}, {"+45", 45}, {"0", 0}, {"-5", 300},
                                              {"5s", 300}, {"", 300}, {"+", 300}, {"18446744073709551616", 300}}) {
    test::ScopedEnv env("KEL_QUEUE_REQUEST_TIMEOUT_SECS", value);
    // The label is chosen by hand because streaming a null char pointer is not allowed.
    EXPECT_EQ(queue_request_timeout_from_env().count(), want) << (value ? value : "unset");
  }
}

}  // namespace
}  // namespace kel_ctrl::command_queue
