// The proxy and link indexes: their files, their operations, and what a crash or many writers
// at once leave behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "logging.hpp"
#include "persistence/link_index.hpp"
#include "persistence/proxy_index.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::persistence {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Gives the coroutine an io_context of its own and drives it on the calling thread. run() returns
// when no work is left, so the result is ready by the time get() is called, and an exception from
// the coroutine is thrown again there.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return done.get();
}

// Reads in binary so that bytes are compared unchanged. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is closed at the end of the statement, so the text is in the file before an index
// opens it.
void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Anything but the index files themselves: temporary files left behind.
std::vector<std::string> strays(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name != "proxies.json" && name != "links.json") out.push_back(name);
  }
  return out;
}

// The same value as Python writes it with json.dumps(value, indent=2) (the system python3 of the
// package list: a version manager's shim on PATH starts slowly).
std::string python_pretty(const fs::path& file) {
  const std::string cmd = "/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), "
                          "indent=2, ensure_ascii=False))' " + file.string();
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A script that fails gives a marker text instead of partial output, and the marker can never
  // equal a valid index file.
  return ::pclose(p) == 0 ? out : "<python failed>";
}

// Leaves the host port, the address and the account empty and the entry private, which is also
// what a stored entry with just the two required keys reads as.
ProxyEntry entry(std::string sandbox, std::uint16_t port) { return ProxyEntry{std::move(sandbox), port, {}, {}, false, {}}; }

TEST(IndexFiles, CreatedEmptyThenLoaded) {
  struct Case {
    std::string_view file, missing, created, loaded;
    bool (*open)(const fs::path&);  // builds the index; true when its map is empty
  };
  const Case cases[] = {
      {"proxies.json", "Proxy index file does not exist, starting with empty index", "Created empty proxy index file: ",
       "Loaded 0 proxies from index",
       [](const fs::path& d) {
         auto i = ProxyIndex::create(d);
         return i && i->read([](const ProxyMap& m) { return m.empty(); });
       }},
      {"links.json", "Link index file does not exist, starting with empty index", "Created empty link index file: ",
       "Loaded 0 links from index",
       [](const fs::path& d) {
         auto i = LinkIndex::create(d);
         return i && i->read([](const LinkMap& m) { return m.empty(); });
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / c.file;
    {
      // The capture lives in its own block so that the messages of the first load are not counted
      // with those of the second.
      logging::LogCapture log;
      ASSERT_TRUE(c.open(dir.path())) << c.file;
      EXPECT_EQ(log.count(spdlog::level::info, c.missing), 1u) << log.text();
      EXPECT_EQ(log.count(spdlog::level::info, std::string(c.created) + file.string()), 1u) << log.text();
    }
    EXPECT_EQ(slurp(file), "{}");
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Just the owner may read or write the index; no bits are set for group or others.
    EXPECT_EQ(before.st_mode & 0777, 0600u) << c.file;
    {
      logging::LogCapture log;
      ASSERT_TRUE(c.open(dir.path())) << c.file;
      EXPECT_TRUE(log.contains(c.loaded)) << log.text();
      EXPECT_FALSE(log.contains("Created")) << log.text();
    }
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A save goes through a temporary file and a rename, which would give the path a new inode.
    // The same inode therefore shows that loading an existing file does not save it again.
    EXPECT_EQ(after.st_ino, before.st_ino) << "a second load writes nothing";
    EXPECT_TRUE(strays(dir.path()).empty());
  }
}

TEST(ProxyIndexOps, ChangesLookupsAndMissingEntries) {
  TempDir dir;
  auto index = ProxyIndex::create(dir.path());
  ASSERT_TRUE(index) << index.error().message();
  const auto file = dir.path() / "proxies.json";

  ASSERT_TRUE(run(index->add_proxy("web", entry("sb-1", 80))));
  ASSERT_TRUE(run(index->add_proxy("api", ProxyEntry{"sb-1", 8080, 49152, "10.0.0.2", true, "acct"})));
  ASSERT_TRUE(run(index->add_proxy("other", entry("sb-2", 3000))));
  EXPECT_EQ(run(index->get_proxy_by_subdomain("web")), entry("sb-1", 80));
  EXPECT_EQ(run(index->get_proxy_by_subdomain("WEB")), std::nullopt);  // exact keys
  auto of_sb1 = run(index->get_proxies_by_sandbox("sb-1"));
  // Sorted by subdomain here so that the checks do not depend on the order in which the lookup
  // returns its matches.
  std::sort(of_sb1.begin(), of_sb1.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(of_sb1.size(), 2u);
  EXPECT_EQ(of_sb1[0].first, "api");
  EXPECT_EQ(of_sb1[1].first, "web");
  // The sandbox id has to match as a whole; a shared beginning is not enough.
  EXPECT_TRUE(run(index->get_proxies_by_sandbox("sb-")).empty());

  // A missing entry is an error and changes nothing on disk.
  const std::string saved = slurp(file);
  // Both updates have run by the time the loop starts, so the comparison of the file after it
  // covers the two together.
  for (auto r : {run(index->update_proxy_ip("nope", "10.0.0.9")), run(index->update_proxy_host_port("nope", 1))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::PersistenceError);
    EXPECT_EQ(r.error().message(), "Persistence error: Proxy entry not found for subdomain: nope");
  }
  EXPECT_EQ(slurp(file), saved);
  // Removing something that is not there succeeds, unlike updating it, so a removal can be
  // repeated without harm.
  ASSERT_TRUE(run(index->remove_proxy("nope")));
  EXPECT_EQ(slurp(file), saved);

  ASSERT_TRUE(run(index->update_proxy_ip("web", "10.0.0.3")));
  ASSERT_TRUE(run(index->update_proxy_host_port("web", 50000)));
  ASSERT_TRUE(run(index->add_proxy("other", entry("sb-3", 1))));  // replaces
  ASSERT_TRUE(run(index->remove_proxy("api")));
  EXPECT_TRUE(strays(dir.path()).empty());

  // Copies share the map; a restart reloads what was saved.
  const ProxyIndex copy = *index;
  // The expected entry holds both updates, address and host port, next to the port and sandbox
  // from add_proxy; neither update may reset the other's field.
  EXPECT_EQ(run(copy.get_proxy_by_subdomain("web")), (ProxyEntry{"sb-1", 80, 50000, "10.0.0.3", false, {}}));
  auto reloaded = ProxyIndex::create(dir.path());
  ASSERT_TRUE(reloaded);
  // No save was requested in this test, so equal maps mean that each change had already been
  // written by the operation that made it.
  EXPECT_EQ(reloaded->read([](const ProxyMap& m) { return m; }), index->read([](const ProxyMap& m) { return m; }));
  EXPECT_EQ(run(reloaded->get_proxy_by_subdomain("other")), entry("sb-3", 1));
}

TEST(IndexFiles, WrittenAsPythonPrettyPrintsThem) {
  TempDir dir;
  auto proxies = ProxyIndex::create(dir.path());
  auto links = LinkIndex::create(dir.path());
  ASSERT_TRUE(proxies && links);
  ASSERT_TRUE(run(proxies->add_proxy("a", entry("sb-1", 80))));
  const std::string one_entry = slurp(dir.path() / "proxies.json");
  // Unset optional fields are written as null instead of being left out, and there is no line
  // break after the last brace.
  EXPECT_EQ(one_entry,
            "{\n  \"a\": {\n    \"sandbox_id\": \"sb-1\",\n    \"port\": 80,\n    \"host_port\": null,\n"
            "    \"sandbox_ip\": null,\n    \"is_public\": false,\n    \"account_id\": null\n  }\n}");
  // Covers the characters that JSON must escape, a non-ASCII key, the largest port, and a host
  // port of 0, which is a value and must not turn into null.
  ASSERT_TRUE(run(proxies->add_proxy("b-é", ProxyEntry{"q\"uote\\ \n\t\x01", 65535, 0, "::1", true, "ü"})));
  ASSERT_TRUE(run(links->add_link("abc123", "sb-1")));
  ASSERT_TRUE(run(links->add_link("zz", "sb-ü")));
  ASSERT_TRUE(run(links->add_link("abc123", "sb-2")));  // replaces
  for (const char* name : {"proxies.json", "links.json"}) {
    const auto file = dir.path() / name;
    EXPECT_EQ(slurp(file), python_pretty(file)) << name;
  }
  EXPECT_EQ(slurp(dir.path() / "links.json"), "{\n  \"abc123\": \"sb-2\",\n  \"zz\": \"sb-ü\"\n}");
  auto reloaded = LinkIndex::create(dir.path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->read([](const LinkMap& m) { return m; }), (LinkMap{{"abc123", "sb-2"}, {"zz", "sb-ü"}}));
}

TEST(IndexFiles, DamagedFilesFailTheLoadAndStayUntouched) {
  struct Case {
    std::string_view file, text, error;
  };
  // A missing key is reported at the closing brace of its entry, column 25 in the first case. A
  // bad value is reported at its last character: 65536 fills columns 35 to 39 and gives 39. An
  // empty file is damage as well, not an empty index.
  const Case cases[] = {
      {"proxies.json", R"({"a": {"sandbox_id": "s"}})",
       "Persistence error: Failed to deserialize proxy index: missing field `port` at line 1 column 25"},
      {"proxies.json", R"({"a": {"sandbox_id": "s", "port": 1, "port": 2}})",
       "Persistence error: Failed to deserialize proxy index: duplicate field `port` at line 1 column 43"},
      {"proxies.json", R"({"a": "s"})",
       "Persistence error: Failed to deserialize proxy index: invalid type: string \"s\", expected struct ProxyEntry "
       "at line 1 column 9"},
      {"proxies.json", R"({"a": {"sandbox_id": "s", "port": 65536}})",
       "Persistence error: Failed to deserialize proxy index: invalid value: integer `65536`, expected u16 at line 1 "
       "column 39"},
      {"proxies.json", "", "Persistence error: Failed to deserialize proxy index: EOF while parsing a value at line 1 column 0"},
      {"links.json", R"({"x": 5})",
       "Persistence error: Failed to deserialize link index: invalid type: integer `5`, expected a string at line 1 "
       "column 7"},
      {"links.json", R"({"x": "s")", "Persistence error: Failed to deserialize link index: EOF while parsing an object at line 1 column 9"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / c.file;
    put(file, c.text);
    const auto error = c.file == "links.json" ? LinkIndex::create(dir.path()).error()
                                              : ProxyIndex::create(dir.path()).error();
    EXPECT_EQ(error.kind(), AppError::Kind::PersistenceError);
    EXPECT_EQ(error.message(), c.error) << c.text;
    // The load must fail without writing, so whatever can still be recovered from the damaged file
    // stays there.
    EXPECT_EQ(slurp(file), c.text);
  }

  // Something at the path that cannot be read is an error too, never a fresh empty index.
  TempDir dir;
  // A folder exists at the path but cannot be read as a file, so this must not be handled like a
  // missing index, which would be created anew.
  fs::create_directory(dir.path() / "proxies.json");
  auto unreadable = ProxyIndex::create(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "Persistence error: Failed to read proxy index from " +
                                              (dir.path() / "proxies.json").string() + ": Is a directory");
  ASSERT_TRUE(fs::is_directory(dir.path() / "proxies.json"));
  // A link that points to itself can never be resolved. That is a different failure from a path
  // that does not exist, so no index may be started from it.
  fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
  EXPECT_FALSE(LinkIndex::create(dir.path() / "loop"));
}

TEST(IndexFiles, OptionalKeysOfAStoredEntry) {
  TempDir dir;
  // Keys may come in any order, unknown ones are skipped, and a missing optional key means the
  // same as a null one: no value, or false for is_public.
  put(dir.path() / "proxies.json", R"({"a": {"port": 1, "sandbox_id": "s", "extra": [1]}, "b": {"sandbox_id": "t",
      "port": 2, "host_port": null, "is_public": true, "account_id": "x"}})");
  auto index = ProxyIndex::create(dir.path());
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(run(index->get_proxy_by_subdomain("a")), entry("s", 1));
  EXPECT_EQ(run(index->get_proxy_by_subdomain("b")), (ProxyEntry{"t", 2, {}, {}, true, "x"}));
}

TEST(IndexFiles, FailedSaveKeepsTheChangeInMemoryAndReportsIt) {
  TempDir dir;
  const auto sandboxes = dir.path() / "sandboxes";
  fs::create_directory(sandboxes);
  auto proxies = ProxyIndex::create(sandboxes);
  auto links = LinkIndex::create(sandboxes);
  ASSERT_TRUE(proxies && links);
  // The indexes are loaded first and their folder is removed afterwards, so the next save fails as
  // soon as it tries to create its temporary file.
  fs::remove_all(sandboxes);
  auto r = run(proxies->add_proxy("a", entry("s", 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Persistence error: Failed to write proxy index to temp file: No such file or directory");
  // The map is not rolled back after a failed save. The caller gets an error although the new
  // entry is already visible to lookups in this process.
  EXPECT_EQ(run(proxies->get_proxy_by_subdomain("a")), entry("s", 1));
  auto l = run(links->add_link("x", "s"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "Persistence error: Failed to write link index to temp file: No such file or directory");

  // A folder standing where the file should be: the rename fails and no temporary file is left.
  fs::create_directories(sandboxes / "proxies.json" / "x");
  // Saves the current map without changing it. The temporary file can be written this time, so the
  // failure comes from the rename, because a file cannot replace a folder.
  auto renamed = run(proxies->save_proxy_index());
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().message().starts_with("Persistence error: Failed to rename temp proxy index file: "))
      << renamed.error().message();
  // The folder named proxies.json is passed over by strays, so a name in this list would be a
  // temporary file that the failed rename left behind.
  EXPECT_EQ(strays(sandboxes), std::vector<std::string>{});
}

TEST(ProxyIndexConcurrency, ManyWritersFromManyThreads) {
  TempDir dir;
  auto index = ProxyIndex::create(dir.path());
  ASSERT_TRUE(index);
  // Eight threads run 64 additions on one shared index. The subdomains all differ, so a final
  // count below 64 would mean that one writer undid the work of another.
  boost::asio::thread_pool pool(8);
  std::vector<std::future<Result<void>>> done;
  for (int i = 0; i < 64; ++i) {
    done.push_back(boost::asio::co_spawn(pool, index->add_proxy(fmt::format("sub-{}", i), entry(fmt::format("sb-{}", i % 5), 80)),
                                         boost::asio::use_future));
  }
  // Each future is waited for, so a failed save in any writer is seen here and not just as a wrong
  // count.
  for (auto& f : done) EXPECT_TRUE(f.get());
  pool.join();
  EXPECT_EQ(index->read([](const ProxyMap& m) { return m.size(); }), 64u);
  auto reloaded = ProxyIndex::create(dir.path());
  ASSERT_TRUE(reloaded);
  // The count in memory alone is not enough: if an older copy of the map were saved after a newer
  // one, the file would hold fewer entries than the map.
  EXPECT_EQ(reloaded->read([](const ProxyMap& m) { return m.size(); }), 64u);
  EXPECT_TRUE(strays(dir.path()).empty());
}

// A writer killed at any moment leaves a file that loads, holding no fewer entries than before.
TEST(ProxyIndexCrash, KilledWriterLeavesALoadableFile) {
  TempDir dir;
  std::size_t last = 0;
  // The rounds share one folder, so entries pile up, and the round number in the subdomain keeps
  // the names apart. The wait before the kill is 1500 µs times the last digit of the round, from 0
  // to 13.5 ms, which moves the kill to different points of a save.
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // The child loads its own index after the fork. It leaves through _exit, which skips
      // destructors and exit handlers, so it cannot remove the folder that the parent still uses.
      auto index = ProxyIndex::create(dir.path());
      if (!index) ::_exit(2);
      boost::asio::io_context io;
      boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        for (int i = 0;; ++i) {
          if (!co_await index->add_proxy(fmt::format("r{}-{}", round, i), entry("sb", 80))) ::_exit(3);
          // The byte goes out after the first addition has returned, so the parent knows that at
          // least one new entry of this round is on disk before it kills the child.
          if (i == 0) (void)!::write(ready[1], "x", 1);
        }
      }, boost::asio::detached);
      // The loop in the coroutine has no end, so this call keeps the child writing until the
      // signal arrives.
      io.run();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    // The parent has closed its own copy of the write end. If the child dies early, the read
    // returns 0 and the test fails instead of waiting forever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer did not start";
    ::close(ready[0]);
    // Sometimes at once (inside the second save), sometimes several saves later.
    ::usleep(static_cast<useconds_t>(1500 * (round % 10)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died from the signal. An exit code of 2 or 3 would mean that its load or
    // a save failed, and the round would prove nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
    auto index = ProxyIndex::create(dir.path());
    ASSERT_TRUE(index) << "round " << round << ": " << index.error().message();
    const auto count = index->read([](const ProxyMap& m) { return m.size(); });
    // Strictly more than in the round before, because the entry announced through the pipe had
    // been saved before the kill. An equal count would mean that a finished save was lost.
    EXPECT_GT(count, last) << "round " << round;
    last = count;
  }
}

}  // namespace
}  // namespace kel_ctrl::persistence
