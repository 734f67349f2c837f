// The Mac platform, restore images and installation without a guest: our formats, the texts,
// what the engine is asked to run, and what a refused call leaves on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal.hpp"
#include "macos_fixture.hpp"
#include "vzlink.h"

namespace fs = std::filesystem;
using namespace vzlink_test;

namespace {

// Checks the library's C entry points by return code, error text and the files left behind. Each
// test builds its inputs with the fixture's builders, usually inside a TempDir, and reads last()
// straight after the call it belongs to. The platform tests never start a guest: they flatten the
// finalized engine arguments into one string and search it. The catalogue test points an
// environment variable at a forked loopback server, and the install test gathers progress calls
// from another thread in Reports. Table rows run in order, often on the same path, so a row's
// starting state is set inside its loop.
constexpr const char* kOvmfVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";

struct TempDir {
  // The process id and the object's own address keep directories apart between parallel runs and
  // between objects alive at the same time.
  fs::path path = fs::temp_directory_path() / ("vzlink-macos-" + std::to_string(getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    // The overload taking an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

std::string last() { return avf_last_error(); }
// A file that cannot be opened reads as an empty string, so callers that need real content must
// check for it.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
// The stream is a temporary, so it is flushed and closed by the end of the statement and the
// library can read the file at once. Earlier content is truncated.
void put(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
// Reads the arguments from the builder behind the C handle and ends each with a newline. An option
// and its value can then be matched as neighbours, as in "-uuid\n" followed by the UUID.
std::string joined_plan(void* c) {
  std::string s;
  for (auto& a : static_cast<vzl::ConfigBuilder*>(c)->finalize().args) s += a + "\n";
  return s;
}
// Counts direct children only, whatever their names, so a leftover temporary file shows up as one
// entry too many.
size_t entries_in(const fs::path& dir) { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }

// An empty id is passed as a null pointer with length 0, which is how a caller asks for a new
// identity.
int32_t use_platform(void* c, const std::vector<uint8_t>& model, const std::vector<uint8_t>& id, const std::string& aux) {
  return avf_config_use_macos_platform(c, model.data(), static_cast<int64_t>(model.size()),
                                       id.empty() ? nullptr : id.data(), static_cast<int64_t>(id.size()), aux.c_str());
}

TEST(MacFormats, ModelBytesAreStrict) {
  auto good = host_model();
  auto parsed = vzl::parse_hardware_model(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->arch, "x86_64");
  // Encoding the parsed model must give back the same bytes, so parsing loses nothing.
  EXPECT_EQ(vzl::encode_hardware_model(*parsed), good);
  EXPECT_TRUE(vzl::hardware_model_supported(*parsed));
  EXPECT_FALSE(vzl::hardware_model_supported(*vzl::parse_hardware_model(foreign_model())));

  // Edits a copy of the good model, so each row built with it has a single defect. Offset 8 is the
  // version, 9 the length of the first field and 10 its first letter. With 0 at offset 9, the 'x'
  // that follows would be read as the next length, 120.
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  std::vector<std::vector<uint8_t>> garbage = {
      {},
      with([](auto& b) { b[0] = 'X'; }),                             // magic
      with([](auto& b) { b[8] = 2; }),                               // version
      with([](auto& b) { b.pop_back(); }),                           // truncated field
      with([](auto& b) { b.push_back('x'); }),                       // trailing byte
      with([](auto& b) { b[10] = 'X'; }),                            // upper case
      with([](auto& b) { b[9] = 0; }),                               // empty field, rest misread
      model_bytes(std::string(33, 'a'), "q35", "ovmf-4m"),           // field too long
      model_bytes("x86_64", "q35\n", "ovmf-4m"),                     // control byte
      machine_id(1),                                                 // another format
  };
  for (size_t i = 0; i < garbage.size(); ++i) EXPECT_FALSE(vzl::parse_hardware_model(garbage[i])) << i;
}

TEST(MacPlatform, RefusalsLeaveTheConfigurationAndSuccessBootsTheAuxStore) {
  TempDir d;
  void* c = avf_config_create(1, 512ull << 20);
  avf_config_set_kernel(c, "/boot/vmlinux");
  // Snapshot taken with only a kernel set; every refusal below must leave the plan equal to it, so
  // a failed call may not apply half of its settings.
  const std::string before = joined_plan(c);
  struct Case {
    std::vector<uint8_t> model, id;
    std::string error;
  } cases[] = {
      {{'j', 'u', 'n', 'k'}, {}, "macOS platform setup failed: invalid macOS hardware model bytes"},
      {{}, {}, "macOS platform setup failed: invalid macOS hardware model bytes"},
      {foreign_model(), {}, "macOS platform setup failed: hardware model not supported by this host"},
      {model_bytes("x86_64", "q35", "seabios"), {}, "macOS platform setup failed: hardware model not supported by this host"},
      {host_model(), {1, 2, 3}, "macOS platform setup failed: invalid machine identifier bytes"},
      {host_model(), host_model(), "macOS platform setup failed: invalid machine identifier bytes"},
  };
  for (auto& k : cases) {
    EXPECT_EQ(use_platform(c, k.model, k.id, d / "aux"), AVF_ERR_MACOS_PLATFORM);
    EXPECT_EQ(last(), k.error);
    EXPECT_EQ(joined_plan(c), before);
  }
  EXPECT_FALSE(fs::exists(d / "aux"));  // neither created nor examined

  // With an EFI store and a kernel too, the model's firmware boots with the aux file as store.
  ASSERT_EQ(avf_config_set_efi_boot(c, (d / "store").c_str()), 0);
  auto id = machine_id(0x40);
  ASSERT_EQ(use_platform(c, host_model(), id, d / "aux"), 0);
  std::string plan = joined_plan(c);
  // The / binds tighter than the +, so the full path is built first and then quoted. The quotes
  // make the match cover the whole file name in the JSON argument.
  EXPECT_NE(plan.find("\"filename\":\"" + d / "aux" + "\""), std::string::npos) << plan;
  EXPECT_EQ(plan.find(d / "store"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("-kernel"), std::string::npos);
  // The trailing newline ties the match to a complete argument, so a longer value starting with
  // the same UUID would not pass.
  EXPECT_NE(plan.find("-uuid\n" + uuid_text(id) + "\n"), std::string::npos) << plan;
  avf_config_destroy(c);

  // No identifier: a fresh one each time; the same bytes: the same identity.
  auto uuid_of = [&](const std::vector<uint8_t>& id_bytes) {
    void* k = avf_config_create(1, 512ull << 20);
    EXPECT_EQ(use_platform(k, host_model(), id_bytes, d / "aux"), 0);
    std::string p = joined_plan(k);
    avf_config_destroy(k);
    auto at = p.find("-uuid\n");
    return at == std::string::npos ? std::string() : p.substr(at + 6, 36);
  };
  EXPECT_NE(uuid_of({}), uuid_of({}));
  EXPECT_EQ(uuid_of(id), uuid_of(id));
  EXPECT_NE(uuid_of(id), uuid_of(machine_id(0x41)));
}

TEST(MacPlatform, NewMachineIdentifiers) {
  uint8_t buf[64];
  // The 0xEE filler shows any write: after two refused calls the first byte must still hold it.
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(avf_macos_new_machine_id(buf, 0), AVF_ERR_MACOS_PLATFORM);
  EXPECT_EQ(last(), "machine identifier buffer too small (need 25, have 0)");
  EXPECT_EQ(avf_macos_new_machine_id(buf, 24), AVF_ERR_MACOS_PLATFORM);
  EXPECT_EQ(last(), "machine identifier buffer too small (need 25, have 24)");
  EXPECT_EQ(buf[0], 0xEE);
  // A capacity of 25 is the smallest that works: 9 bytes of prefix and 16 of UUID. The call
  // returns the count it wrote.
  ASSERT_EQ(avf_macos_new_machine_id(buf, 25), 25);
  EXPECT_EQ(std::memcmp(buf, "VZLMACID\x01", 9), 0);
  uint8_t other[64];
  std::memset(other, 0xEE, sizeof other);
  ASSERT_EQ(avf_macos_new_machine_id(other, sizeof other), 25);
  EXPECT_EQ(other[25], 0xEE);  // only the identifier's bytes are written
  EXPECT_NE(std::memcmp(buf, other, 25), 0);
  // The UUID starts at offset 9, and the high four bits of its byte 6 carry the version, so byte
  // 15 of the buffer is masked and compared.
  EXPECT_EQ((other[9 + 6] & 0xF0), 0x40);  // a version-4 UUID
}

TEST(MacPlatform, AuxCreateNeverLosesTheOldStore) {
  TempDir d;
  const std::string vars = slurp(kOvmfVars);
  // The template must be installed on the host; without this stop, an empty expected content would
  // make the comparisons below meaningless.
  ASSERT_FALSE(vars.empty());
  const std::string aux = d / "aux.fd";
  auto create = [&](const std::vector<uint8_t>& model, bool overwrite) {
    return avf_macos_aux_create(aux.c_str(), model.data(), static_cast<int64_t>(model.size()), overwrite);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> model;
    bool overwrite;
    int32_t rc;
    std::string error;  // prefix
    std::string after;  // the file's content afterwards
  } cases[] = {
      {"fresh", host_model(), false, 0, "", vars},
      {"exists", host_model(), false, AVF_ERR_MACOS_AUX,
       "aux storage already exists at " + aux + " (pass overwrite=true to replace)", "old nvram"},
      {"garbage over", {'x'}, true, AVF_ERR_MACOS_AUX, "invalid macOS hardware model bytes for aux storage creation",
       "old nvram"},
      {"unknown firmware over", model_bytes("x86_64", "q35", "seabios"), true, AVF_ERR_MACOS_AUX,
       "aux storage create failed: ", "old nvram"},
      {"replace", host_model(), true, 0, "", vars},
  };
  for (auto& k : cases) {
    // Only the first row runs without a file. The others start from "old nvram" again, so a row
    // does not depend on what the one before it wrote.
    if (std::string(k.what) != "fresh") put(aux, "old nvram");
    EXPECT_EQ(create(k.model, k.overwrite), k.rc) << k.what;
    if (k.rc) {
      // rfind with position 0 can only match at the start, so this is a prefix test; the rest of
      // the message may vary with the system error.
      EXPECT_EQ(last().rfind(k.error, 0), 0u) << k.what << ": " << last();
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole firmware image.
    EXPECT_TRUE(slurp(aux) == k.after) << k.what;
    EXPECT_EQ(entries_in(d.path), 1u) << k.what;  // no temporary left beside it
  }
  // The last row replaced a file that put had created under the process umask, yet the new store
  // must be readable and writable by its owner alone.
  EXPECT_EQ(fs::status(aux).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A missing parent directory is reported as a create failure, not made on the way.
  const std::string missing = d / "no/such/aux.fd";
  auto m = host_model();
  EXPECT_EQ(avf_macos_aux_create(missing.c_str(), m.data(), static_cast<int64_t>(m.size()), false), AVF_ERR_MACOS_AUX);
  EXPECT_EQ(last().rfind("aux storage create failed: ", 0), 0u) << last();
}

TEST(RestoreImage, LoadReadsTheManifestAndTheFirstSupportedConfiguration) {
  TempDir d;
  const std::string payload(3000, 'p');
  // The fixture gives the model at index 0 2 CPUs and 512 MiB, and the one at index 1 3 CPUs and
  // 1024 MiB. The minimums read back therefore show which configuration was chosen.
  write_image(d / "img.tar", manifest_for(payload, {foreign_model(), host_model()}), payload);
  void* r = reinterpret_cast<void*>(0x1);
  ASSERT_EQ(avf_macos_restore_load((d / "img.tar").c_str(), &r), 0) << last();
  EXPECT_EQ(avf_macos_restore_min_cpus(r), 3u);  // the second configuration's
  EXPECT_EQ(avf_macos_restore_min_memory_bytes(r), 1024ull << 20);
  auto hw = host_model();
  std::vector<uint8_t> buf(hw.size());
  EXPECT_EQ(avf_macos_restore_hw_model(r, buf.data(), static_cast<int64_t>(hw.size())), static_cast<int32_t>(hw.size()));
  EXPECT_EQ(buf, hw);
  // One byte short must be refused, with both sizes in the text; the call above passed with the
  // exact size.
  EXPECT_EQ(avf_macos_restore_hw_model(r, buf.data(), static_cast<int64_t>(hw.size()) - 1), AVF_ERR_MACOS_RESTORE);
  EXPECT_EQ(last(), "hardware model buffer too small (need " + std::to_string(hw.size()) + ", have " +
                        std::to_string(hw.size() - 1) + ")");
  char text[16];
  // The build has 8 characters. The return value leaves out the terminator but the capacity must
  // include it, so 9 works and 8 does not.
  EXPECT_EQ(avf_macos_restore_build(r, text, 9), 8);
  EXPECT_STREQ(text, "VZL1A042");
  EXPECT_EQ(avf_macos_restore_build(r, text, 8), AVF_ERR_MACOS_RESTORE);
  EXPECT_EQ(last(), "buffer too small for string (need 9, have 8)");
  EXPECT_EQ(avf_macos_restore_version(r, text, sizeof text), 5);
  EXPECT_STREQ(text, "1.4.0");
  avf_macos_restore_free(r);
}

TEST(RestoreImage, RefusedImagesWriteNoHandle) {
  TempDir d;
  const std::string payload = "disk";
  auto good = manifest_for(payload, {host_model()});
  // Returns the changed manifest as text, so each row breaks one field of an otherwise valid
  // document.
  auto edited = [&](auto edit) {
    auto m = good;
    edit(m);
    return m.dump();
  };
  // A JSON object in memory cannot hold one key twice, so the second "build" is spliced into the
  // text just after the opening brace.
  std::string dup = good.dump();
  dup.insert(1, "\"build\":\"X\",");
  // From the third row on the tar holds no payload, and the expected text still names the fault in
  // the manifest. The oversized one is 65 KiB, just past the 64 KiB limit.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;  // empty: a plain text file
    std::string error;
  } cases[] = {
      {"not a tar", {}, "restore image load failed: "},
      {"payload first", {{"disk.img", payload}, {"manifest.json", good.dump()}}, "restore image load failed: the first entry"},
      {"not json", {{"manifest.json", "{nope"}}, "restore image load failed: manifest is not valid JSON"},
      {"duplicate key", {{"manifest.json", dup}}, "restore image load failed: manifest has a duplicate key"},
      {"unknown field", {{"manifest.json", edited([](auto& m) { m["extra"] = 1; })}},
       "restore image load failed: manifest: unknown field `extra`"},
      {"no digest", {{"manifest.json", edited([](auto& m) { m["payload"].erase("sha256"); })}},
       "restore image load failed: manifest.payload: missing field `sha256`"},
      {"short digest", {{"manifest.json", edited([](auto& m) { m["payload"]["sha256"] = "abc"; })}},
       "restore image load failed: manifest.payload: `sha256` must be 64 hexadecimal digits"},
      {"bad base64", {{"manifest.json", edited([](auto& m) { m["configurations"][0]["hardware_model"] = "!!"; })}},
       "restore image load failed: manifest.configurations[0]: `hardware_model` must be base64"},
      {"payload path", {{"manifest.json", edited([](auto& m) { m["payload"]["name"] = "../disk.img"; })}},
       "restore image load failed: manifest.payload: `name` must be one file name"},
      {"negative", {{"manifest.json", edited([](auto& m) { m["version"]["minor"] = -1; })}},
       "restore image load failed: manifest.version: `minor` must be a whole number"},
      {"format", {{"manifest.json", edited([](auto& m) { m["format"] = "vzlink-restore/2"; })}},
       "restore image load failed: manifest: unsupported format"},
      {"huge manifest", {{"manifest.json", std::string(65 * 1024, ' ')}},
       "restore image load failed: manifest.json is empty or larger than 64 KiB"},
      {"foreign only", {{"manifest.json", manifest_for(payload, {foreign_model()}).dump()}},
       "restore image has no supported configuration on this host"},
  };
  for (auto& k : cases) {
    const std::string p = d / "case.tar";
    if (k.entries.empty()) put(p, "just some text\n");
    else write_tar(p, k.entries);
    // An arbitrary non-null mark: a refused load must not touch the caller's handle, not even to
    // set it to null.
    void* r = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(avf_macos_restore_load(p.c_str(), &r), AVF_ERR_MACOS_RESTORE) << k.what;
    EXPECT_EQ(last().rfind(k.error, 0), 0u) << k.what << ": " << last();
    EXPECT_EQ(r, reinterpret_cast<void*>(0x1)) << k.what;
  }
  void* r = nullptr;
  EXPECT_EQ(avf_macos_restore_load((d / "missing.tar").c_str(), &r), AVF_ERR_MACOS_RESTORE);
  EXPECT_EQ(last().rfind("restore image load failed: ", 0), 0u);
}

// A loopback static file server for catalogues (python3 -m http.server).
class FileServer {
 public:
  // Starts the server as a child and reads its output until the start-up line is complete, which
  // both yields the port and proves it is listening. Stopping at ") ..." avoids parsing a port
  // number cut in half by a short read.
  explicit FileServer(const fs::path& dir) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 2);  // its request log
      close(out[0]);
      // Port 0 lets the kernel choose a free port, so parallel runs do not collide; -u makes the
      // start-up line arrive without waiting for a full buffer.
      execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.c_str(),
             nullptr);
      // Reached only if python3 could not be started. _exit skips the exit handlers and stream
      // buffers copied from the test process.
      _exit(127);
    }
    // The parent must drop its own write end, or the read below would never see end of file if the
    // child died early.
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while (text.find(") ...") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, n);
    // Unbuffered, the server writes its line's newline on its own: a pipe closed before it kills
    // the server. The read end stays open for the server's life.
    out_ = out[0];
    auto at = text.find(" port ");
    if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 6);
  }
  // The child is stopped and reaped before the pipe is closed, so it never writes to a pipe
  // without a reader and leaves no zombie.
  ~FileServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  // Stays 0 if no start-up line came, which the test checks before using a URL.
  int port_ = 0;
};

// Returns the URL on success and the error text on failure, with the code in rc. The buffer holds
// 'z' rather than zeros, so the URL ends only where the library wrote a terminator. At least one
// byte is allocated, so data() points at real storage.
std::string fetch(int64_t capacity, int32_t* rc) {
  std::vector<char> buf(static_cast<size_t>(capacity > 0 ? capacity : 1), 'z');
  *rc = avf_macos_restore_fetch_latest_url(buf.data(), capacity);
  return *rc >= 0 ? std::string(buf.data()) : last();
}

TEST(RestoreImage, LatestUrlFromTheCatalogue) {
  int32_t rc;
  // A value inherited from the environment would hide the unconfigured case.
  unsetenv("VZLINK_RESTORE_CATALOG_URL");
  EXPECT_EQ(fetch(256, &rc), "fetchLatestSupported failed: no restore image catalogue is configured "
                             "(VZLINK_RESTORE_CATALOG_URL)");
  EXPECT_EQ(rc, AVF_ERR_MACOS_RESTORE);

  TempDir d;
  fs::create_directories(d.path / "cat");
  auto entry = [](const std::string& url, int major, const std::vector<uint8_t>& model) {
    return nlohmann::ordered_json{{"url", url}, {"build", "B" + std::to_string(major)},
                                  {"version", {{"major", major}, {"minor", 0}, {"patch", 0}}},
                                  {"hardware_model", base64(model)}};
  };
  // Version 9 is the newest but its model is foreign, so 3 must win over 1. Its relative address
  // is resolved against the catalogue's own URL. The images themselves are not served, since only
  // their address is asked for.
  nlohmann::ordered_json cat = {{"format", "vzlink-restore-catalog/1"},
                                {"images", {entry("old.tar", 1, host_model()), entry("images/new.tar", 3, host_model()),
                                            entry("https://elsewhere.example/arm.tar", 9, foreign_model())}}};
  put(d / "cat/catalog.json", cat.dump());
  put(d / "cat/garbage.json", "[1, 2");
  put(d / "cat/none.json", R"({"format":"vzlink-restore-catalog/1","images":[]})");
  FileServer server(d.path / "cat");
  ASSERT_GT(server.port(), 0);

  setenv("VZLINK_RESTORE_CATALOG_URL", server.url("/catalog.json").c_str(), 1);
  const std::string want = server.url("/images/new.tar");
  // Room for the text and its terminator is enough; one byte less is refused below.
  EXPECT_EQ(fetch(static_cast<int64_t>(want.size()) + 1, &rc), want);
  EXPECT_EQ(rc, static_cast<int32_t>(want.size()));
  EXPECT_EQ(fetch(static_cast<int64_t>(want.size()), &rc).rfind("buffer too small for string", 0), 0u);

  struct Case {
    std::string path, error;
  } cases[] = {
      {"/garbage.json", "fetchLatestSupported failed: catalogue is not valid JSON"},
      {"/none.json", "fetchLatestSupported failed: the catalogue lists no image this host supports"},
      {"/missing.json", "fetchLatestSupported failed: catalogue request failed: HTTP 404"},
  };
  // The variable changes between calls in one process, so the library must read it on each call.
  for (auto& k : cases) {
    setenv("VZLINK_RESTORE_CATALOG_URL", server.url(k.path).c_str(), 1);
    EXPECT_EQ(fetch(512, &rc), k.error);
    EXPECT_EQ(rc, AVF_ERR_MACOS_RESTORE);
  }
  // The path exists on ordinary Unix systems, so the failure shows that local files are not
  // accepted as a catalogue.
  setenv("VZLINK_RESTORE_CATALOG_URL", "file:///etc/passwd", 1);
  EXPECT_EQ(fetch(512, &rc).rfind("fetchLatestSupported failed: catalogue request failed: ", 0), 0u);
  unsetenv("VZLINK_RESTORE_CATALOG_URL");
}

// Collects progress calls. The lock guards the two vectors while the install runs; the test reads
// them without it only after the call has returned, when no report may come any more.
struct Reports {
  std::mutex m;
  std::vector<double> fractions;
  std::vector<std::thread::id> threads;
  std::atomic<bool> returned{false};
  std::atomic<int> after_return{0};
  static void on(void* self, double f) {
    auto* r = static_cast<Reports*>(self);
    // Counts reports that arrive after the test has marked the install as returned; the count must
    // stay 0.
    if (r->returned) r->after_return++;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow reader still gets every report in time
    std::lock_guard lk(r->m);
    r->fractions.push_back(f);
    r->threads.push_back(std::this_thread::get_id());
  }
};

TEST(Install, WritesThePayloadWholeOrNotAtAll) {
  TempDir d;
  std::string payload;
  // 327680 copies of 16 bytes make 5 MiB, and the 4 bytes of "tail" leave an uneven end, so a copy
  // that drops its last partial block is noticed.
  for (int i = 0; i < (5 << 20) / 16; ++i) payload += "0123456789abcdef";
  payload += "tail";
  write_image(d / "img.tar", manifest_for(payload, {host_model()}), payload);
  const std::string disk = d / "disk.img";
  put(disk, "blank target");

  void* c = avf_config_create(1, 256ull << 20);
  avf_config_set_kernel(c, "/boot/vmlinux");
  ASSERT_EQ(avf_config_add_disk(c, (d / "img.tar").c_str(), true), 0);  // read-only disks are skipped
  ASSERT_EQ(avf_config_add_disk(c, disk.c_str(), false), 0);
  void* vm = nullptr;
  ASSERT_EQ(avf_vm_create(c, &vm), 0);
  avf_config_destroy(c);

  // A corrupted payload (the manifest's digest of other bytes) leaves the target as it was.
  std::string other = payload;
  other[100] = 'X';
  write_image(d / "bad.tar", manifest_for(other, {host_model()}), payload);
  Reports bad;
  EXPECT_EQ(avf_macos_install(vm, (d / "bad.tar").c_str(), &Reports::on, &bad), AVF_ERR_MACOS_INSTALL);
  EXPECT_EQ(last(), "macOS install failed: the payload's SHA-256 is not the manifest's");
  EXPECT_EQ(slurp(disk), "blank target");
  EXPECT_EQ(entries_in(d.path), 3u);  // img.tar, disk.img, bad.tar: no temporary left

  EXPECT_EQ(avf_macos_install(vm, (d / "missing.tar").c_str(), nullptr, nullptr), AVF_ERR_MACOS_INSTALL);
  EXPECT_EQ(last().rfind("macOS install failed: ", 0), 0u);

  Reports good;
  ASSERT_EQ(avf_macos_install(vm, (d / "img.tar").c_str(), &Reports::on, &good), 0) << last();
  good.returned = true;
  // Gives a late report time to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(good.after_return, 0);
  EXPECT_TRUE(slurp(disk) == payload);
  // The first and last must be exactly 0 and 1, so this asks for at least one report besides them.
  // Equal neighbours are allowed, but progress may not go back.
  ASSERT_GE(good.fractions.size(), 3u);
  EXPECT_EQ(good.fractions.front(), 0.0);
  EXPECT_EQ(good.fractions.back(), 1.0);
  for (size_t i = 1; i < good.fractions.size(); ++i) EXPECT_LE(good.fractions[i - 1], good.fractions[i]);
  // All reports come from one thread, and it is not the caller's, so a progress function must not
  // assume it runs on the calling thread.
  for (auto& t : good.threads) {
    EXPECT_EQ(t, good.threads.front());
    EXPECT_NE(t, std::this_thread::get_id());
  }

  // A progress function may ask the VM for its state while the copy runs.
  struct Asking {
    void* vm;
    std::atomic<int> stopped{0};
    static void on(void* self, double) {
      auto* a = static_cast<Asking*>(self);
      // This would hang if the install held, across the callback, a lock that the state query also
      // takes. The VM was never started, so stopped is the expected answer.
      if (avf_vm_state(a->vm) == AVF_STATE_STOPPED) ++a->stopped;
    }
  } asking{vm};
  // The disk already holds the payload from the previous install, so this also covers installing
  // over a used target.
  ASSERT_EQ(avf_macos_install(vm, (d / "img.tar").c_str(), &Asking::on, &asking), 0) << last();
  EXPECT_GE(asking.stopped, 2);
  avf_vm_destroy(vm);

  // No writable disk: nothing to install to.
  c = avf_config_create(1, 256ull << 20);
  avf_config_set_kernel(c, "/boot/vmlinux");
  ASSERT_EQ(avf_vm_create(c, &vm), 0);
  avf_config_destroy(c);
  EXPECT_EQ(avf_macos_install(vm, (d / "img.tar").c_str(), nullptr, nullptr), AVF_ERR_MACOS_INSTALL);
  EXPECT_EQ(last(), "macOS install failed: the virtual machine has no writable disk");
  avf_vm_destroy(vm);
}

}  // namespace
