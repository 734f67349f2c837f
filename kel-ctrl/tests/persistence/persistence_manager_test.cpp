// The sandbox file store on a scratch data directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "logging.hpp"
#include "persistence/persistence_manager.hpp"
#include "support/scoped_env.hpp"
#include "support/settled_file.hpp"

namespace kel_ctrl::persistence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::PersistedSandbox;

// Builds the record that the tests save. Only the id, slug and creation second vary, so two calls
// with the same arguments are expected to give equal records, and the creation second is what
// decides between records that share a slug.
PersistedSandbox record(std::string id, std::string slug = "box", std::uint64_t created = 1'700'000'000) {
  auto meta = models::SandboxMeta::create(id, "Box", std::move(slug), models::SandboxType::Shell, "alpine",
                                          {{"/h", "/w", false}}, 3600, "sleep 1", driver::BackendType::Docker,
                                          std::nullopt, std::nullopt,
                                          {models::MonoTime(1s), models::WallTime(std::chrono::seconds(created))});
  // A filled map makes each round trip through the file cover the environment as well.
  meta.env_vars = {{"SECRET", "s3cr3t"}};
  return meta.to_persisted(std::nullopt, std::nullopt);
}

// Masking with 07777 keeps the permission and special bits and drops the file type, so a private
// folder compares as 0700 and not 040700. lstat reports a symlink itself, so a link in place of
// the file would not pass with its target's mode. If the call fails, the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Parents are made first because a stream does not create folders. Opening truncates an existing
// file and writes into it in place, and the temporary stream closes at the end of its statement,
// so the bytes are in the file on return.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Members initialise in declaration order, and each one here is built from those before it: the
// scratch folder, the paths in it, then the variable that points the store there. Keep that order,
// and keep env a member so that it is set before a test body calls store().
class StoreTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path sandboxes = data / "sandboxes";
  test::ScopedEnv env{"KEL_DATA_DIR", data.string()};

  // Each call builds another manager over the same directory, so a test can check what a second
  // start does. The check is an EXPECT because an ASSERT returns without a value and would not
  // compile here.
  PersistenceManager store() {
    auto s = PersistenceManager::create();
    EXPECT_TRUE(s) << s.error().message();
    return std::move(s).value();
  }
};

TEST_F(StoreTest, CreatesPrivateDataDirectoryOnce) {
  // Capturing has to begin before the first store, which is the one that logs the creation.
  logging::LogCapture logs;
  auto first = store();
  EXPECT_EQ(first.sandboxes_dir(), sandboxes);
  EXPECT_EQ(logs.count(spdlog::level::info, "Created data directory: " + sandboxes.string()), 1u);
  // Neither folder exists before the store is built, so the parent must be made private too, not
  // only the leaf.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(sandboxes), 0700u);
  // The second build finds the folder in place and must stay silent, which keeps the count below
  // at 1.
  store();
  EXPECT_EQ(logs.count(spdlog::level::info, "Created data directory"), 1u);

  // A file where the directory should be: the store builds, its listing fails.
  fs::remove_all(sandboxes);
  write_text(sandboxes, "not a folder");
  auto listed = store().list_sandbox_directories();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(),
            "Persistence error: Failed to read data directory " + sandboxes.string() + ": Not a directory");
}

TEST_F(StoreTest, SaveCreatesPrivateFilesAndReplacesWholeContent) {
  auto s = store();
  logging::LogCapture logs;
  auto rec = record("sb-1");
  ASSERT_TRUE(s.save_sandbox_metadata(rec));
  const auto file = sandboxes / "sb-1" / "sandbox.yaml";
  EXPECT_EQ(logs.count(spdlog::level::info, "Saved sandbox metadata to " + file.string()), 1u);
  EXPECT_EQ(mode_of(sandboxes / "sb-1"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(s.load_sandbox_metadata("sb-1"), rec);

  rec.name = "Renamed";
  // Dropping one field's content and filling another makes old and new text differ both ways: a
  // save that merged with the old file would bring SECRET back.
  rec.env_vars.clear();
  rec.setup_hooks = {"a", "b"};
  ASSERT_TRUE(s.save_sandbox_metadata(rec));
  EXPECT_EQ(s.load_sandbox_metadata("sb-1"), rec);
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // A byte comparison also catches a leftover tail, which could remain if a shorter text were
  // written over a longer one.
  EXPECT_EQ(text, sandbox_yaml_text(rec).value());
  // Nothing but the record is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(sandboxes / "sb-1"), fs::directory_iterator()), 1);

  // Hand-written keys the record does not know are gone after the next save.
  write_text(file, text + "future_key:\n  nested: [1, 2]\n");
  // The unknown key is no load error. It is simply absent from the loaded record, so saving that
  // record gives back exactly the earlier text.
  auto loaded = s.load_sandbox_metadata("sb-1");
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(s.save_sandbox_metadata(*loaded));
  std::ifstream again(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), text);

  // A text the YAML could not hold is refused before anything is written.
  rec.name = "bad \xff byte";
  // The byte 0xff cannot occur in UTF-8.
  auto refused = s.save_sandbox_metadata(rec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Failed to serialize sandbox metadata: text is not valid UTF-8");
  // The file must still hold the previous save, which shows that the refusal came before the old
  // content was touched.
  EXPECT_EQ(s.load_sandbox_metadata("sb-1")->name, "Renamed");
}

TEST_F(StoreTest, LoadFailures) {
  auto s = store();
  const auto yaml = [&](std::string_view id) { return sandboxes / id / "sandbox.yaml"; };
  fs::create_directories(sandboxes / "no-record");
  write_text(yaml("empty"), "");
  write_text(yaml("not-utf8"), "id: \xff\n");
  write_text(yaml("bad-type"), "- a\n");
  // A folder where the file belongs exists, so the result is a read failure and not the not-found
  // error.
  fs::create_directories(yaml("is-dir"));
  struct Case {
    std::string id;
    AppError want;
  };
  // A missing folder and a folder without a record give the same not-found error, while a record
  // that exists but is unusable names its path. Invalid UTF-8 counts as a failure to read, and
  // only text that passes that check can fail to deserialize. An empty file is treated as a record
  // without its first required field.
  const Case cases[] = {
      {"missing", AppError::sandbox_not_found_in_filesystem("missing")},
      {"no-record", AppError::sandbox_not_found_in_filesystem("no-record")},
      {"empty", AppError::persistence_error("Failed to deserialize sandbox metadata from " + yaml("empty").string() +
                                            ": missing field `id` at line 1 column 1")},
      {"bad-type", AppError::persistence_error("Failed to deserialize sandbox metadata from " +
                                               yaml("bad-type").string() +
                                               ": invalid type: sequence, expected struct PersistedSandbox at line 1 "
                                               "column 1")},
      {"not-utf8", AppError::persistence_error("Failed to read sandbox metadata from " + yaml("not-utf8").string() +
                                               ": stream did not contain valid UTF-8")},
      {"is-dir", AppError::persistence_error("Failed to read sandbox metadata from " + yaml("is-dir").string() +
                                             ": Is a directory")},
  };
  for (const auto& c : cases) {
    auto r = s.load_sandbox_metadata(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.want) << r.error().message();
  }
  EXPECT_EQ(s.load_sandbox_metadata("missing").error().status(), 404u);
}

TEST_F(StoreTest, ListingTakesOnlyStoredSandboxesInByteOrder) {
  auto s = store();
  // Saved out of order on purpose. By byte value 'B' (0x42) precedes 'a' (0x61), "a" precedes the
  // longer "a-", and '-' (0x2d) precedes 'b' (0x62), which gives B, a, a-, ab, b.
  for (std::string id : {"b", "ab", "a-", "a", "B"}) ASSERT_TRUE(s.save_sandbox_metadata(record(id)));
  write_text(sandboxes / "proxies.json", "{}");
  write_text(sandboxes / "links.json", "{}");
  fs::create_directories(sandboxes / "no-record");
  // This folder does hold a record file, so its name, which is not UTF-8, is the reason it is left
  // out.
  write_text(sandboxes / "bad\xff" / "sandbox.yaml", "");
  // An empty record file is enough to be listed: listing looks for the file and does not parse it.
  // The folder is reached through a symlink, so links to directories count as stored sandboxes.
  write_text(tmp.path() / "elsewhere" / "sandbox.yaml", "");
  fs::create_directory_symlink(tmp.path() / "elsewhere", sandboxes / "linked");
  EXPECT_EQ(s.list_sandbox_directories(), (std::vector<std::string>{"B", "a", "a-", "ab", "b", "linked"}));

  // A missing directory means no sandboxes, not an error, and listing must not create it again.
  fs::remove_all(sandboxes);
  EXPECT_EQ(s.list_sandbox_directories(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(sandboxes));
}

TEST_F(StoreTest, FindBySlugTakesTheNewestAndSkipsBadRecords) {
  auto s = store();
  // The first pair ties at 100, and the id later in byte order wins, b-same. In the second pair
  // a-new wins with 200 against 100 although its id sorts first, so time outranks the id. The slug
  // "Same" is the newest of all and must not answer for "same", as case counts.
  ASSERT_TRUE(s.save_sandbox_metadata(record("a-same", "same", 100)));
  ASSERT_TRUE(s.save_sandbox_metadata(record("b-same", "same", 100)));
  ASSERT_TRUE(s.save_sandbox_metadata(record("z-old", "aged", 100)));
  ASSERT_TRUE(s.save_sandbox_metadata(record("a-new", "aged", 200)));
  ASSERT_TRUE(s.save_sandbox_metadata(record("c-case", "Same", 300)));
  write_text(sandboxes / "0-bad" / "sandbox.yaml", "id: [\n");
  write_text(sandboxes / "1-bad" / "sandbox.yaml", "");
  logging::LogCapture logs;
  // Calling value() makes each search prove that it succeeded: a slug nobody has is an empty
  // optional, not an error.
  auto find = [&](std::string_view slug) { return s.find_sandbox_by_slug(slug).value(); };
  EXPECT_EQ(find("same"), std::optional<std::string>("b-same"));
  EXPECT_EQ(find("aged"), std::optional<std::string>("a-new"));
  EXPECT_EQ(find("none"), std::optional<std::string>());
  // Three searches ran and each one met both bad records, so each is logged three times. A match
  // elsewhere neither hides a bad record nor stops the search before it is reported.
  EXPECT_EQ(logs.count(spdlog::level::err, "Failed to load metadata for 0-bad: Persistence error: Failed to "
                                           "deserialize sandbox metadata from "),
            3u);
  EXPECT_EQ(logs.count(spdlog::level::err, "Failed to load metadata for 1-bad: "), 3u);
}

// Each case loads a record until the store keeps it, changes the file in one way, and then expects
// the kept copy to be refused and a fresh load to tell the truth.
TEST_F(StoreTest, ParsedRecordIsKeptOnlyWhileItsFileIsUnchanged) {
  const auto file = sandboxes / "sb-1" / "sandbox.yaml";
  // The names Box, Bax and Bex have equal length, so the rewritten files have the size of the
  // original and size alone cannot reveal the change.
  const auto text_with_name = [&](std::string name) {
    auto r = record("sb-1");
    r.name = std::move(name);
    return sandbox_yaml_text(r).value();
  };
  struct Case {
    std::string what;
    std::function<void(const PersistenceManager&)> change;
    std::optional<std::string> want_name;  // none: the record is gone
  };
  const std::vector<Case> cases = {
      {"saved here", [&](const PersistenceManager& s) { auto r = record("sb-1"); r.name = "Saved"; ASSERT_TRUE(s.save_sandbox_metadata(r)); }, "Saved"},
      // The same length written in place by another program, also with the old times put back.
      {"rewritten in place", [&](const PersistenceManager&) { write_text(file, text_with_name("Bax")); }, "Bax"},
      {"rewritten, times kept",
       [&](const PersistenceManager&) {
         // The times are read before the write and put back after it. Size, inode and modification
         // time then match the old file; the change time, which utimensat cannot set, still moves
         // on.
         struct stat st {};
         ASSERT_EQ(::stat(file.c_str(), &st), 0);
         write_text(file, text_with_name("Bex"));
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       "Bex"},
      {"deleted", [&](const PersistenceManager& s) { ASSERT_TRUE(s.delete_sandbox_directory("sb-1")); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = store();
    auto first = record("sb-1");
    first.name = "Box";
    // A record parsed in the tick it was written in is not kept. A parse that a loaded machine
    // delays past that tick tells nothing: the save and the parse are made again.
    bool parsed_in_its_tick = false;
    for (int attempt = 0; attempt < 20 && !parsed_in_its_tick; ++attempt) {
      ASSERT_TRUE(s.save_sandbox_metadata(first));
      ASSERT_TRUE(s.load_shared_sandbox_metadata("sb-1"));
      // The age is measured after the parse. If it is still below the settle time here, the parse
      // ran at a smaller age still, so the null check below is valid. Measured before the parse, a
      // delay in between could make that check fail wrongly.
      const auto age = test::file_time_age(file);
      parsed_in_its_tick = age && *age < test::kRecordSettleTime;
      if (parsed_in_its_tick) {
        EXPECT_EQ(s.cached_sandbox_metadata("sb-1"), nullptr);
      }
    }
    EXPECT_TRUE(parsed_in_its_tick) << "no save and parse within one tick in 20 attempts";
    // Once the file has settled, the next load may be kept, which the rest of the case depends on.
    ASSERT_TRUE(test::wait_until_settled(file));
    auto loaded = s.load_shared_sandbox_metadata("sb-1");
    ASSERT_TRUE(loaded);
    // This compares pointers: the kept record is the very object the load returned, not an equal
    // copy.
    EXPECT_EQ(s.cached_sandbox_metadata("sb-1"), *loaded);
    EXPECT_EQ((*loaded)->name, "Box");

    c.change(s);
    // Asked before any new load, so the lookup itself has to notice the change and cannot rely on
    // a reload having refreshed it.
    EXPECT_EQ(s.cached_sandbox_metadata("sb-1"), nullptr);
    auto again = s.load_shared_sandbox_metadata("sb-1");
    if (!c.want_name) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind(), AppError::Kind::SandboxNotFoundInFilesystem);
      // The deleted case has no folder left to clear, so it skips the cleanup at the end of the
      // loop.
      continue;
    }
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)->name, *c.want_name);
    // The next case must start without this one's record.
    fs::remove_all(sandboxes / "sb-1");
  }
  // Ids that are not one path component find nothing here either.
  EXPECT_EQ(store().cached_sandbox_metadata("../sb-1"), nullptr);
}

TEST_F(StoreTest, DeleteRemovesTheWholeFolder) {
  auto s = store();
  ASSERT_TRUE(s.save_sandbox_metadata(record("sb-1")));
  // Foreign files and a nested folder make sure that deletion is recursive and not limited to the
  // record.
  write_text(sandboxes / "sb-1" / "owner.json", "{}");
  write_text(sandboxes / "sb-1" / "disk" / "image.raw", "x");
  logging::LogCapture logs;
  ASSERT_TRUE(s.delete_sandbox_directory("sb-1"));
  EXPECT_FALSE(fs::exists(sandboxes / "sb-1"));
  EXPECT_EQ(logs.count(spdlog::level::info, "Deleted sandbox directory: " + (sandboxes / "sb-1").string()), 1u);
  // Deleting what is already gone succeeds and logs nothing, so callers can repeat it. The line
  // count stays at 1.
  ASSERT_TRUE(s.delete_sandbox_directory("sb-1"));
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(StoreTest, IdsThatAreNotOnePathComponentNameNoSandbox) {
  auto s = store();
  ASSERT_TRUE(s.save_sandbox_metadata(record("keep")));
  // One sentinel lies in each folder that a joined id could reach: "" and "." give the sandboxes
  // folder, ".." gives its parent, and "../.." the scratch folder above.
  const fs::path sentinels[] = {data / "sentinel", sandboxes / "sentinel", tmp.path() / "sentinel"};
  for (const auto& p : sentinels) write_text(p, "still here");
  // The id with a NUL inside needs its length given, since a plain literal would end at "ke" and
  // test a valid name.
  const std::string ids[] = {"", ".", "..", "../data", "../..", "a/../..", "/", "/tmp", "keep/..",
                             std::string("ke\0ep", 5), "../escape"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_valid_sandbox_id(id));
    // Deleting such an id succeeds, just like deleting a sandbox that does not exist, and loading
    // says not found. Only saving is a persistence error, because it could not do what was asked.
    EXPECT_TRUE(s.delete_sandbox_directory(id));
    auto loaded = s.load_sandbox_metadata(id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), AppError::sandbox_not_found_in_filesystem(id));
    auto saved = s.save_sandbox_metadata(record(id));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), AppError::Kind::PersistenceError);
  }
  for (const auto& p : sentinels) EXPECT_TRUE(fs::exists(p)) << p;
  // This is where "../escape" would have landed if it had been joined to the sandboxes folder.
  EXPECT_FALSE(fs::exists(data / "escape"));
  EXPECT_TRUE(s.load_sandbox_metadata("keep"));
  EXPECT_TRUE(is_valid_sandbox_id("sb-1.2_x"));
}

TEST_F(StoreTest, OverlappingSavesAndLoadsSeeWholeRecords) {
  auto s = store();
  ASSERT_TRUE(s.save_sandbox_metadata(record("sb-1", "v0")));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The number is captured by value because the loop variable changes while the thread runs. The
    // store is shared by reference and outlives the threads, which are joined below.
    writers.emplace_back([&s, w] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(s.save_sandbox_metadata(record("sb-1", fmt::format("v{}", w))));
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto r = s.load_sandbox_metadata("sb-1");
    ASSERT_TRUE(r) << r.error().message();
    // Each slug written here, v0 to v3, has two characters, so any whole record passes, whichever
    // writer was last.
    EXPECT_EQ(r->slug.size(), 2u);
  }
  for (auto& t : writers) t.join();
}

// A writer killed at any moment leaves a record that loads, old or new, never torn.
TEST_F(StoreTest, RecordSurvivesWriterKilledMidSave) {
  auto s = store();
  // 400 values of 40 characters make at least 16,000 bytes of text, which widens the time in which
  // a kill can hit a save.
  auto big = [](std::string slug) {
    auto r = record("sb-1", std::move(slug));
    for (int i = 0; i < 400; ++i) r.env_vars[fmt::format("VAR_{}", i)] = std::string(40, static_cast<char>('a' + i % 26));
    return r;
  };
  const PersistedSandbox versions[] = {big("first"), big("second")};
  // The first round needs a record on disk even if the child were killed early.
  ASSERT_TRUE(s.save_sandbox_metadata(versions[0]));
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves the loop below, so it does not run the rest of the test. Its
      // logging is switched off first to keep its many saves quiet.
      spdlog::set_level(spdlog::level::off);
      // Say when the loop runs, so that every kill lands among saves.
      (void)s.save_sandbox_metadata(versions[1]);
      (void)!::write(ready[1], "x", 1);
      for (std::size_t i = 0;; ++i) (void)s.save_sandbox_metadata(versions[i % 2]);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has finished one save. The parent's write end is already closed, so a
    // child that died early gives 0 here and not a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>((round * 3571) % 12000));
    // The pause before the kill varies by round to hit different points of a save: 0, 3571, 7142
    // and 10713 microseconds, then 14284 - 12000 = 2284, always below 12 ms.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaping comes before loading, so the writer is certainly gone and the file can no longer
    // change.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto loaded = s.load_sandbox_metadata("sb-1");
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message();
    // Either version is right, since the kill may land before or after a save takes effect. A
    // mixture equals neither.
    EXPECT_TRUE(*loaded == versions[0] || *loaded == versions[1]) << "round " << round;
  }
}

}  // namespace
}  // namespace kel_ctrl::persistence
