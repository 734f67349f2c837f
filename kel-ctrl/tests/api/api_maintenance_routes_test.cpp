// Resize, checkpoint, restore, backup, the inactive listing and the host reconcile, against the
// running API server with the sandbox_exec back end.
#include <gtest/gtest.h>

#include "api/api_sandbox_fixture.hpp"

namespace kel_ctrl::test {
namespace {

class MaintenanceApiTest : public SandboxApiTest {
 protected:
  // The running manager's own store, so a test can read what a request wrote to disk or plant a
  // record there.
  persistence::PersistenceManager& store() { return state.manager->state().persistence; }

  models::PersistedSandbox stored(const std::string& id) {
    auto r = store().load_sandbox_metadata(id);
    // A non-fatal check, since the fatal kind cannot be used in a function that returns a value.
    // On failure the caller gets an empty record and its own comparisons fail too.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : models::PersistedSandbox{};
  }

  std::optional<models::SandboxMeta> in_memory(const std::string& id) {
    // Runs the look-up on the manager's io_context and blocks until it is done. Another thread
    // must be running that context, and calling this from that thread would wait forever.
    return boost::asio::co_spawn(manager_io, state.manager->record(id), boost::asio::use_future).get();
  }

  // A record on disk only, as a former run of the daemon left it.
  void store_record(const std::string& id, const std::string& slug = "app") {
    auto meta = models::SandboxMeta::create(id, "App", slug, models::SandboxType::Shell, "alpine", {}, 3600,
                                            std::nullopt, driver::BackendType::SandboxExec, std::nullopt, std::nullopt);
    // A fatal check in a helper ends just the helper, so the calling test carries on after a
    // failed save.
    ASSERT_TRUE(store().save_sandbox_metadata(meta.to_persisted(std::nullopt, std::nullopt)));
  }

  std::vector<std::string> ids_of(const nlohmann::json& list) {
    // Keeps the order of the listing, which the paging checks rely on.
    std::vector<std::string> ids;
    for (const auto& s : list) ids.push_back(s["id"]);
    return ids;
  }
};

TEST_F(MaintenanceApiTest, ResizeStoresTheClassBeforeRestarting) {
  const std::string id = create();
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* size_class;
    std::uint32_t cpus;
    std::uint64_t memory;
    std::optional<models::CpuQuota> quota;
  };
  // Micro is 512 MiB and a quota of 25,000 out of 100,000, a quarter of a CPU; large is 4 CPUs and
  // 8 GiB with no quota. Both are applied to the same sandbox in this order, so the second row
  // also proves that the earlier quota is cleared and not left behind.
  for (const auto& c : {Case{"micro", 1, 536'870'912, models::CpuQuota{25'000, 100'000}},
                        Case{"large", 4, 8'589'934'592, std::nullopt}}) {
    SCOPED_TRACE(c.size_class);
    auto r = call("POST", "/sandboxes/" + id + "/resize", std::string(R"({"size_class":")") + c.size_class + "\"}");
    // Memory and sandbox.yaml hold the new size whatever the restart does.
    auto disk = stored(id);
    EXPECT_EQ(disk.cpus, c.cpus);
    EXPECT_EQ(disk.memory, c.memory);
    EXPECT_EQ(disk.cpu_quota, c.quota);
    auto mem = in_memory(id);
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->cpus, c.cpus);
    EXPECT_EQ(mem->memory, c.memory);
    EXPECT_EQ(mem->cpu_quota, c.quota);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json_of(r)["id"], id);
  }
}

TEST_F(MaintenanceApiTest, ResizeRefusalsChangeNothing) {
  auto unknown = call("POST", "/sandboxes/sb-nope/resize", R"({"size_class":"small"})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(json_of(unknown)["error"], "Sandbox not found: sb-nope");
  // Looking up an unknown id must not create its folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sandboxes" / "sb-nope"));
  const std::string id = create();
  ASSERT_FALSE(id.empty());
  auto huge = call("POST", "/sandboxes/" + id + "/resize", R"({"size_class":"huge"})");
  EXPECT_EQ(huge.status, 422u);
  EXPECT_TRUE(huge.body.starts_with("Failed to deserialize the JSON body into the target type: size_class: unknown variant `huge`"))
      << huge.body;
  // The new sandbox had no CPU count stored, and the refused size has not put one there.
  EXPECT_EQ(stored(id).cpus, std::nullopt);
}

TEST_F(MaintenanceApiTest, CheckpointAndRestoreAnswers) {
  const std::string id = create();
  ASSERT_FALSE(id.empty());
  auto cp = call("POST", "/sandboxes/" + id + "/checkpoint");
  EXPECT_EQ(cp.status, 400u);
  EXPECT_EQ(json_of(cp)["error"], "Invalid request: Checkpointing is not supported for SandboxExec sandboxes");
  // An unknown id is 404 for both actions, while a known sandbox that cannot do them is 400.
  EXPECT_EQ(call("POST", "/sandboxes/sb-nope/checkpoint").status, 404u);
  EXPECT_EQ(call("POST", "/sandboxes/sb-nope/restore").status, 404u);

  auto no_flag = call("POST", "/sandboxes/" + id + "/restore");
  EXPECT_EQ(no_flag.status, 400u);
  EXPECT_EQ(json_of(no_flag)["error"], "Invalid request: Sandbox has no checkpoint to restore from");

  // With the flag on disk the restore stops the running sandbox and starts it again.
  ASSERT_EQ(call("POST", "/sandboxes/" + id + "/stop").status, 204u);
  auto record = stored(id);
  // Set by hand because this back end refuses to make a checkpoint, as shown above. The record is
  // loaded, changed and saved whole, so its other fields stay as the daemon wrote them.
  record.has_checkpoint = true;
  ASSERT_TRUE(store().save_sandbox_metadata(record));
  auto restored = call("POST", "/sandboxes/" + id + "/restore");
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(json_of(restored)["status"], "running");
}

TEST_F(MaintenanceApiTest, BackupWithoutObjectStorageTouchesNothing) {
  const std::string id = create();
  ASSERT_FALSE(id.empty());
  // The unknown id gets the same 500 and not a 404, which shows that the storage settings are
  // checked before the sandbox is looked up.
  for (std::string target : {id, std::string("sb-nope")}) {
    auto r = call("POST", "/sandboxes/" + target + "/backup", R"({"s3_destination_key":"backups/a.tar.gz"})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(json_of(r)["error"], "S3 configuration error: S3 storage is not configured. Cannot backup sandbox.");
  }
  // Still live: the refusal came before any stop.
  EXPECT_TRUE(in_memory(id));
  // The body is checked even earlier: without its required key the answer is 422, although storage
  // is still not configured.
  EXPECT_EQ(call("POST", "/sandboxes/" + id + "/backup", "{}").status, 422u);
}

TEST_F(MaintenanceApiTest, InactivePagesSkipLiveSandboxes) {
  // The comparison goes through std::string so that it compares text and not pointers. One record
  // gets another slug for the filter rows.
  for (const char* id : {"sb-a", "sb-b", "sb-c", "sb-d", "sb-e"}) store_record(id, id == std::string("sb-c") ? "odd" : "app");
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    nlohmann::json cursor;
    nlohmann::json next;
  };
  const std::vector<std::string> all = {"sb-a", "sb-b", "sb-c", "sb-d", "sb-e"};
  // next_cursor is the last id of the page while more records follow, and null once the end is
  // reached. A count that is negative, fractional or not a number is ignored and everything is
  // listed, while 0 gives an empty page. "%2B3" decodes to "+3" and counts as 3. A cursor that
  // matches no record starts from the beginning and is still echoed back.
  const Case cases[] = {
      {"count=2", {"sb-a", "sb-b"}, nullptr, "sb-b"},
      {"count=2&cursor=sb-b", {"sb-c", "sb-d"}, "sb-b", "sb-d"},
      {"count=2&cursor=sb-d", {"sb-e"}, "sb-d", nullptr},
      {"count=0", {}, nullptr, nullptr},
      {"count=-1", all, nullptr, nullptr},
      {"count=1.5", all, nullptr, nullptr},
      {"count=abc", all, nullptr, nullptr},
      {"count=%2B3", {"sb-a", "sb-b", "sb-c"}, nullptr, "sb-c"},
      {"cursor=sb-zz&count=1", {"sb-a"}, "sb-zz", "sb-a"},
      {"slug=odd", {"sb-c"}, nullptr, nullptr},
      {"slug=none", {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = call("GET", "/sandboxes/inactive?" + c.query);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto page = json_of(r);
    EXPECT_EQ(ids_of(page["sandboxes"]), c.ids);
    EXPECT_EQ(page["cursor"], c.cursor);
    EXPECT_EQ(page["next_cursor"], c.next);
  }
  auto first = call("GET", "/sandboxes/inactive");
  // Compared as raw text, because parsing would hide the key order and whether the null cursors
  // are really written out.
  EXPECT_TRUE(first.body.starts_with(R"({"cursor":null,"next_cursor":null,"sandboxes":[{"id":"sb-a")")) << first.body;
  EXPECT_EQ(json_of(first)["sandboxes"][0]["status"], "stopped");
  // Unlike an unreadable count, one given twice is refused.
  EXPECT_EQ(call("GET", "/sandboxes/inactive?count=1&count=2").status, 400u);

  // The reconcile brings named sandboxes into memory; they leave the inactive listing. Its
  // body is read by the strict reader: what does not fit is refused, not taken as no ids.
  struct Reconcile {
    std::optional<std::string> body;
    unsigned status;
    std::string_view starts;
  };
  // The rows run in order against one daemon, so what an accepted row loads stays loaded. An
  // unknown id such as sb-nope in the last row does not make the request fail.
  for (const auto& c : std::vector<Reconcile>{
           {std::nullopt, 415, "Expected request with `Content-Type: application/json`"},
           {"not json", 400, "Failed to parse the request body as JSON: "},
           {R"({"sandboxIds":"sb-a"})", 422, "Failed to deserialize the JSON body into the target type: "},
           {R"({"sandboxIds":["sb-a",5]})", 422, "Failed to deserialize the JSON body into the target type: "},
           {R"({})", 200, R"({"status":"ok"})"},
           {R"({"sandbox_ids":["sb-b"]})", 200, R"({"status":"ok"})"},
           {R"({"sandboxIds":["sb-a","sb-b","sb-nope"]})", 200, R"({"status":"ok"})"}}) {
    SCOPED_TRACE(c.body.value_or("(none)"));
    auto r = call("POST", "/sandboxes/reconcile-hosts", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << r.body;
  }
  // With sb-a and sb-b in memory, the first page of two starts at sb-c, and sb-e still follows, so
  // next_cursor is sb-d. The live list has exactly two entries, so sb-nope was not made up.
  auto after = json_of(call("GET", "/sandboxes/inactive?count=2"));
  EXPECT_EQ(ids_of(after["sandboxes"]), (std::vector<std::string>{"sb-c", "sb-d"}));
  EXPECT_EQ(after["next_cursor"], "sb-d");
  EXPECT_EQ(json_of(call("GET", "/sandboxes")).size(), 2u);
}

}  // namespace
}  // namespace kel_ctrl::test
