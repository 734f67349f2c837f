// The command queue on the real sandbox manager: a worker serving b1 over a real nats-server,
// with sandboxes made by the sandbox_exec back end in a scratch data directory.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/writer.hpp"
#include "command_queue/hostile_archives.hpp"
#include "command_queue/queue_fixture.hpp"
#include "sandbox/command_executor.hpp"
#include "sandbox/make_manager.hpp"
#include "support/scoped_env.hpp"
#include "support/tar_archive.hpp"
#include "support/prerequisite.hpp"

namespace kel_ctrl::command_queue {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using driver::BackendType;
using nlohmann::json;
using test::Member;
using test::Peer;
using test::ScopedEnv;

// Reads in binary so the bytes come back unchanged. A file that cannot be opened gives an empty
// string, so a comparison with the expected text fails instead of throwing.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Member order matters here. The scratch environment and the archive store must exist before the
// variables that point at them, and the manager is declared last so it is destroyed before those
// variables are restored and the folders go away. The manager is optional because it can only be
// made in SetUp, once the environment is in place and the back end is known to be present.
class QueueOnSandboxExec : public test::QueueFixture {
 protected:
  test::SandboxExecEnv env;
  test::TempDir& dir = env.dir;
  test::TempDir store;
  // Takes its value from store, so store has to be declared above it. put_archive writes into the
  // same folder, which is how an archive key given in a request finds its file.
  ScopedEnv archives{"CLOUD_LOCAL_STORAGE_PATH", store.path().c_str()};
  ScopedEnv usage{"USAGE_NATS_URL", ""};
  // The cases below that expect S3ConfigError count on object storage being off, whatever the
  // shell running the tests has set.
  ScopedEnv s3{"S3_ENABLED", nullptr};
  std::optional<sandbox::SandboxManager> manager;

  void SetUp() override {
    auto registry = driver::BackendRegistry::create();
    ASSERT_TRUE(registry);
    // Asked before the base SetUp, so a build without this back end skips before any of that work
    // is done.
    if (!registry->is_available(BackendType::SandboxExec)) SKIP_MISSING() << "sandbox_exec back end not built";
    QueueFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // manager would be built on a half-made fixture.
    if (HasFatalFailure()) return;
    auto made = test::make_manager(io, false);
    ASSERT_TRUE(made) << made.error().joined();
    manager.emplace(std::move(*made));
    // Set here so it is in place before a test calls start_worker or hands it to
    // CommandDispatcher::direct.
    executor = sandbox::make_command_executor(*manager, std::make_shared<asio::thread_pool>(2));
  }

  // Drives one awaitable on the fixture's io context until it finishes and returns its result, so
  // the tests can read as plain sequential code.
  template <class T>
  T run(asio::awaitable<T> op) {
    return test::run_awaitable(io, std::move(op));
  }

  fs::path sandbox_dir(const std::string& id) const { return dir.path() / "sandboxes" / id; }

  // The temporary stream is flushed and closed at the end of the statement, so the archive is
  // complete on disk before the caller sends its request. No folders are created: a key with a
  // slash needs its parent folder to exist already, or nothing is written and no error is raised.
  void put_archive(const std::string& key, const std::vector<Member>& members) {
    std::ofstream(store.path() / key, std::ios::binary) << test::make_tar(members);
  }

  // Folders under sandboxes/, the store's indexes aside.
  std::size_t sandbox_folders() const {
    // The whole && expression is the condition of the ?:, so an entry adds 1 only if it is a
    // folder and not hidden. The iterator throws if sandboxes/ does not exist.
    std::size_t n = 0;
    // Hidden folders (the in-progress create markers) are the daemon's own, not sandboxes.
    for (const auto& e : fs::directory_iterator(dir.path() / "sandboxes"))
      n += e.is_directory() && !e.path().filename().string().starts_with('.') ? 1 : 0;
    return n;
  }
};

// A request that should succeed as it stands; the error cases start from it and break one thing.
// Micro is set on purpose, since the first test looks for it, and its single CPU, on the record.
models::CreateSandboxRequest exec_request(std::string name) {
  models::CreateSandboxRequest r;
  r.name = std::move(name);
  r.image = "alpine";
  r.backend_type = BackendType::SandboxExec;
  r.size_class = models::SizeClass::Micro;
  return r;
}

// Leaves the size class unset, so the archive test can check the default that ends up on the
// record. With std::nullopt the request names no archive at all, and the error cases fill in what
// they need.
models::CreateFromArchiveRequest archive_request(std::optional<std::string> key) {
  models::CreateFromArchiveRequest r;
  r.name = "site";
  r.image = "alpine";
  r.backend_type = BackendType::SandboxExec;
  r.s3_archive_key = std::move(key);
  return r;
}

TEST_F(QueueOnSandboxExec, QueuedCreateRunsASandboxAndARepeatRunsNothing) {
  // Subscribed before the worker starts, so the first created event cannot go by unseen.
  auto events = peer->subscribe("kel.evt.b1.>");
  start_worker();
  auto created = run(queued().create({"acct", "user"}, exec_request("web")));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->status, models::SandboxStatus::Running);
  EXPECT_EQ(created->backend_type, BackendType::SandboxExec);
  EXPECT_EQ(next(events).first, "kel.evt.b1.created");

  // The sandbox lives in this process's manager, with the caller on its record.
  auto found = run(manager->get_sandbox(created->id));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->status, models::SandboxStatus::Running);
  auto out = run(manager->execute(created->id, "echo from-the-queue"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_code, 0) << out->stderr;
  // Searches for the text instead of comparing the whole output, because echo adds a line break.
  EXPECT_NE(out->stdout.find("from-the-queue"), std::string::npos);
  auto record = run(manager->record(created->id));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->account_id, "acct");
  EXPECT_EQ(record->size_class, models::SizeClass::Micro);
  EXPECT_EQ(record->cpus, 1u);

  // One envelope stored twice (JetStream sees two messages): one sandbox, the same reply twice,
  // one event.
  auto envelope = build_envelope("b1", kCommandCreate, "again", {}, codec::to_json(exec_request("again")));
  // Serialised once and published twice, so both messages carry exactly the same bytes. Building a
  // second envelope could give it an identity of its own, and the repeat would no longer be a
  // repeat.
  const std::string body = *to_json_text(to_json(envelope));
  auto replies = publish_twice(body);
  // Two missing replies would also be equal, so the first must be shown to hold something before
  // the two are compared.
  ASSERT_FALSE(replies[0].empty());
  EXPECT_EQ(replies[0], replies[1]);
  EXPECT_EQ(json::parse(replies[0])["type"], "create_ok");
  EXPECT_EQ(next(events).first, "kel.evt.b1.created");
  // The first created event was taken just above. An empty subject after this short wait means the
  // repeat published no second one.
  EXPECT_TRUE(Peer::next(events, 300).first.empty());
  auto listed = run(manager->list());
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const auto& s) { return s.name == "again"; }), 1);
  // One folder for "web" and one for "again". A repeat that got as far as making a sandbox and
  // then lost it from the list would still show up here as a third.
  EXPECT_EQ(sandbox_folders(), 2u);

  ASSERT_TRUE(run(queued().delete_sandbox(created->id)));
  EXPECT_FALSE(fs::exists(sandbox_dir(created->id)));
  EXPECT_EQ(next(events).first, "kel.evt.b1.deleted");
}

// Each bad request is run twice, once straight through the executor and once through the queue.
// Kind, status and message must match, so a caller cannot tell the modes apart by the error it
// gets.
TEST_F(QueueOnSandboxExec, ManagerErrorsReadTheSameInBothModes) {
  start_worker();
  using Call = std::function<asio::awaitable<Result<models::SandboxInfo>>(const CommandDispatcher&)>;
  // Wraps a change to a valid request as a Call. The request is built anew inside the inner lambda
  // because it is moved into the dispatcher; the second mode would otherwise be given an emptied
  // one. The change is captured by value since the Call outlives this function's parameter.
  auto create = [](std::function<void(models::CreateSandboxRequest&)> change) -> Call {
    return [change](const CommandDispatcher& d) {
      auto r = exec_request("bad");
      change(r);
      return d.create({}, std::move(r));
    };
  };
  auto from_archive = [](std::function<void(models::CreateFromArchiveRequest&)> change) -> Call {
    return [change](const CommandDispatcher& d) {
      auto r = archive_request(std::nullopt);
      change(r);
      return d.create_from_archive({}, std::move(r));
    };
  };
  struct Case {
    std::string label;
    Call call;
    AppError::Kind kind;
  };
  // A folder that exists, so in the relative path case only the target "rel" is at fault. Adding
  // "/gone" turns the fault round: the target is fine and the host side is missing.
  const std::string host = dir.path().string();
  const std::vector<Case> cases = {
      {"back end not here", create([](auto& r) { r.backend_type = BackendType::Docker; }), AppError::Kind::InternalError},
      {"relative mount path",
       create([host](auto& r) { r.mounts = {models::MountConfig{host, "rel", false}}; }), AppError::Kind::InvalidMountPath},
      {"missing host folder",
       create([host](auto& r) { r.mounts = {models::MountConfig{host + "/gone", "/data", false}}; }),
       AppError::Kind::InvalidMountPath},
      {"cloud image without object storage", create([](auto& r) { r.s3_image_key = "pub/img"; }),
       AppError::Kind::S3ConfigError},
      {"missing archive", from_archive([](auto& r) { r.s3_archive_key = "gone.tar.gz"; }), AppError::Kind::S3Error},
      {"archive key climbs", from_archive([](auto& r) { r.s3_archive_key = "../x.tar.gz"; }),
       AppError::Kind::InvalidRequest},
      {"workspace climbs", from_archive([](auto& r) { r.sandbox_path = "/../x"; }), AppError::Kind::InvalidRequest},
      {"public image without object storage",
       from_archive([](auto& r) {
         r.s3_image_key = "pub/vm";
         r.backend_type = BackendType::Firecracker;
       }),
       AppError::Kind::S3ConfigError},
  };
  auto direct = CommandDispatcher::direct(executor);
  auto queue = queued();
  for (const auto& c : cases) {
    auto in_process = run(c.call(direct));
    auto through_queue = run(c.call(queue));
    ASSERT_FALSE(in_process) << c.label;
    ASSERT_FALSE(through_queue) << c.label;
    EXPECT_EQ(in_process.error().kind(), c.kind) << c.label << ": " << in_process.error().message();
    EXPECT_EQ(through_queue.error().kind(), c.kind) << c.label;
    // Status and message are compared with the in-process result, not with fixed text, so
    // rewording an error needs no change here as long as the queue carries it through intact.
    EXPECT_EQ(through_queue.error().status(), in_process.error().status()) << c.label;
    EXPECT_EQ(through_queue.error().message(), in_process.error().message()) << c.label;
  }
  // By now 16 requests have been refused, eight cases in two modes. None may leave a listed
  // sandbox or a folder behind, which also covers failures that come after creation has begun.
  EXPECT_TRUE(run(manager->list()).empty());
  EXPECT_EQ(sandbox_folders(), 0u);
}

TEST_F(QueueOnSandboxExec, ArchiveBecomesTheWorkspaceOfARunningSandbox) {
  // Only files are listed, with no entry for src itself, so the nested file also checks that its
  // parent folder turns up in the workspace.
  put_archive("site.tar.gz", {{.name = "index.html", .data = "<h1>hi</h1>"}, {.name = "src/app.py", .data = "print(1)"}});
  start_worker();
  auto created = run(queued().create_from_archive({"acct", "user"}, archive_request("site.tar.gz")));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->status, models::SandboxStatus::Running);
  const fs::path workspace = sandbox_dir(created->id) / "workspace";
  EXPECT_EQ(read_text(workspace / "index.html"), "<h1>hi</h1>");
  EXPECT_EQ(read_text(workspace / "src" / "app.py"), "print(1)");
  // Guards the front() call below, which is undefined on an empty list.
  ASSERT_TRUE(created->mounts && !created->mounts->empty());
  EXPECT_EQ(created->mounts->front(), (models::MountConfig{workspace.string(), "/workspace", false}));
  auto record = run(manager->record(created->id));
  ASSERT_TRUE(record);
  // archive_request sets no size class, so Small is the default for this path.
  EXPECT_EQ(record->size_class, models::SizeClass::Small);
  EXPECT_EQ(record->account_id, "acct");

  // The sandbox reads its workspace, but not its own record beside it.
  auto seen = run(manager->execute(created->id, "cat " + (workspace / "index.html").string()));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->exit_code, 0) << seen->stderr;
  EXPECT_NE(seen->stdout.find("<h1>hi</h1>"), std::string::npos);
  const fs::path record_file = sandbox_dir(created->id) / "sandbox.yaml";
  // Without this, a missing record would make the next cat fail as well, and the check would pass
  // without showing that the sandbox is kept out.
  ASSERT_TRUE(fs::is_regular_file(record_file));
  auto hidden = run(manager->execute(created->id, "cat " + record_file.string()));
  // The command is expected to start and then fail: the refusal shows as a non-zero exit code from
  // cat, not as an error from execute.
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_NE(hidden->exit_code, 0) << hidden->stdout;
}

TEST_F(QueueOnSandboxExec, HostileArchivesWriteNothingOutsideTheWorkspace) {
  // Goes straight to the executor, so no worker is started. The shared helper supplies the
  // archives and the checks, and gets one callback to store an archive and one to create a sandbox
  // from it.
  auto direct = CommandDispatcher::direct(executor);
  test::expect_hostile_archives_contained(
      dir.path(), [this](const std::string& key, const std::vector<Member>& members) { put_archive(key, members); },
      [&](const std::string& key) { return run(direct.create_from_archive({}, archive_request(key))); });
}

}  // namespace
}  // namespace kel_ctrl::command_queue
