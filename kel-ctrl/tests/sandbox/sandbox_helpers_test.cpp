// Start-command, mount and owner-record helpers.
#include <unistd.h>

#include <array>
#include <fstream>

#include <gtest/gtest.h>

#include "sandbox/helpers.hpp"
#include "sandbox/owner_record.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

using sandbox::compose_start_command;

// With both a command and an environment, the command is wrapped in `sh -c`, because `env` starts
// a program and could not run `cd` or `&&` itself. Without an environment there is no wrapper.
TEST(ComposeStartCommand, CommandDirectoryAndEnvironment) {
  const models::EnvMap env{{"A", "1"}};
  const std::string prefix = "env A='1'";
  struct Case {
    std::optional<std::string> cmd, dir;
    bool with_env;
    std::optional<std::string> want;
  };
  // The last two rows have no command, and the directory is then ignored: what remains is the bare
  // `env` prefix, or nothing at all if the environment is empty too.
  for (const auto& c : std::vector<Case>{{"npm start", "/app", true, prefix + " sh -c 'cd /app && npm start'"},
                                         {"npm start", "/app", false, "cd /app && npm start"},
                                         {"npm start", std::nullopt, true, prefix + " sh -c 'npm start'"},
                                         {"npm start", std::nullopt, false, "npm start"},
                                         {std::nullopt, "/app", true, prefix},
                                         {std::nullopt, "/app", false, std::nullopt}}) {
    EXPECT_EQ(compose_start_command(c.cmd, c.dir, c.with_env ? env : models::EnvMap{}), c.want)
        << c.cmd.value_or("-") << " " << c.dir.value_or("-") << " " << c.with_env;
  }
}

TEST(StartCommandGuesses, StaticServerAndWorkingDirectory) {
  // The guess ignores case, surrounding whitespace, the registry in front and the tag behind, so
  // this untidy name still matches.
  EXPECT_EQ(sandbox::infer_static_server_start_command("  ghcr.io/STATIC-WEB-SERVER:2.0 \n"),
            "--port 8080 --root /docs");
  EXPECT_EQ(sandbox::infer_static_server_start_command("fermyon/spin-fileserver"), "--port 8080 --root /docs");
  EXPECT_EQ(sandbox::infer_static_server_start_command("nginx"), std::nullopt);
  std::vector<models::MountConfig> mounts{{"/h", "/workspace", false}, {"/i", "/other", false}};
  // An explicit directory wins over the mounts. Without one the mounts supply it, and with neither
  // there is no guess.
  EXPECT_EQ(sandbox::infer_working_directory(std::nullopt, mounts), "/workspace");
  EXPECT_EQ(sandbox::infer_working_directory("/x", mounts), "/x");
  EXPECT_EQ(sandbox::infer_working_directory(std::nullopt, {}), std::nullopt);
}

TEST(Mounts, ValidateFindAndResolve) {
  TempDir dir;
  const std::string host = dir.path().string();
  // Both entries are bad, the first for its missing host path and the second for its relative
  // sandbox path, and the error names the first.
  auto bad = sandbox::validate_mounts({{host + "/missing", "/a", false}, {host, "data", false}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid mount path: Host path does not exist: " + host + "/missing");
  // An empty sandbox path counts as not absolute, which is why the message ends right after the
  // colon.
  auto relative = sandbox::validate_mounts({{host, "", false}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "Invalid mount path: Sandbox path must be absolute: ");
  EXPECT_TRUE(sandbox::validate_mounts({{host, "/w", true}}));

  models::SandboxMeta meta;
  meta.mounts = {{host, "/workspace", false}, {host, "/data", false}};
  EXPECT_TRUE(sandbox::get_mount(meta, "/data"));
  // The lookup compares exactly, so a trailing slash is enough to miss the mount.
  auto missing = sandbox::get_mount(meta, "/workspace/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Mount not found: /workspace/ (available mounts: [\"/workspace\", \"/data\"])");

  auto m = meta.mounts[0];
  // Leading slashes have to be dropped before joining: appending an absolute path with
  // `std::filesystem` would discard the host directory and give "//src/a.txt" itself.
  EXPECT_EQ(sandbox::resolve_file_path(m, "//src/a.txt").value(), dir.path() / "src/a.txt");
  EXPECT_EQ(sandbox::resolve_file_path(m, "src/a.txt").value(), dir.path() / "src/a.txt");
  // One step down and two up would leave the host directory, so the path is refused and quoted
  // unchanged.
  auto up = sandbox::resolve_file_path(m, "/src/../../etc/passwd");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "Path traversal detected: /src/../../etc/passwd");
}

// The search starts in `a/b`, finds nothing there, passes over `a/docs` because it is a regular
// file, and ends at `docs` in the top directory.
TEST(FindDocsDir, NearestDirectoryUpward) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "docs");
  std::filesystem::create_directories(dir.path() / "a" / "b");
  std::ofstream(dir.path() / "a" / "docs") << "a file, not a directory";
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path() / "a" / "b");
  auto found = sandbox::find_docs_dir();
  // The working directory belongs to the whole process, so it is restored before the check and
  // before the temporary directory goes away.
  std::filesystem::current_path(saved);
  EXPECT_EQ(found, (dir.path() / "docs").string());
}

TEST(OwnerRecord, ReadDefaultsAndRefusals) {
  struct Case {
    std::string_view json;
    std::optional<sandbox::OwnerRecord> want;  // none: refused
    std::string_view error = "";
  };
  // The base record shows what the optional fields become when absent: no guest address, SSH port
  // 22 and a dedicated owner. The id, the pid and the start time have no default.
  const sandbox::OwnerRecord base{"sb-1", 7, std::nullopt, 22, 5, sandbox::OwnerKind::Dedicated};
  // Copies the base record and applies the given changes, so a row states only what differs from
  // the defaults.
  auto with = [&](auto f) { auto r = base; f(r); return r; };
  // Key order does not matter, an unknown key is ignored and a null address equals an absent one,
  // but a repeated key is refused. The range rows are chosen for what narrowing would do:
  // 4294967297 would become pid 1, and 65558 would become port 22.
  for (const auto& c : std::vector<Case>{
           {R"({"sandbox_id":"sb-1","owner_pid":7,"started_at":5})", base},
           {R"({"started_at":5,"x":1,"owner_pid":7,"sandbox_id":"sb-1","guest_ip":null})", base},
           {R"({"sandbox_id":"sb-1","owner_pid":7,"started_at":5,"guest_ip":"fe80::1","ssh_port":2222,"owner_kind":"embedded"})",
            with([](auto& r) { r.guest_ip = "fe80::1"; r.ssh_port = 2222; r.owner_kind = sandbox::OwnerKind::Embedded; })},
           {R"({"sandbox_id":"sb-1","owner_pid":7})", std::nullopt, "missing field `started_at`"},
           {R"({"sandbox_id":"sb-1","owner_pid":7,"started_at":5,"owner_pid":8})", std::nullopt, "duplicate field `owner_pid`"},
           {R"({"sandbox_id":"sb-1","owner_pid":7,"started_at":5,"owner_kind":"shared"})", std::nullopt, "unknown variant"},
           {R"({"sandbox_id":"sb-1","owner_pid":-1,"started_at":5})", std::nullopt},
           // Out of range is refused, never narrowed into a value that passes the owner check.
           {R"({"sandbox_id":"sb-1","owner_pid":7,"started_at":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
           {R"({"sandbox_id":"sb-1","owner_pid":4294967297,"started_at":5})", std::nullopt, "expected u32 for `owner_pid`"},
           {R"({"sandbox_id":"sb-1","owner_pid":7,"started_at":5,"ssh_port":65558})", std::nullopt, "expected u16 for `ssh_port`"},
           {R"({"sandbox_id":"sb-1","owner_pid":7,"started_at":5.5})", std::nullopt, "invalid type for `started_at`"},
           {R"({"sandbox_id":"sb-1","owner_pid":7,"started_at":5,"guest_ip":"nope"})", std::nullopt},
       }) {
    auto got = sandbox::parse_owner_record(c.json);
    if (c.want) {
      ASSERT_TRUE(got) << c.json << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      // A part of the message is enough, so the row need not repeat the text around it.
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
}

TEST(OwnerRecord, FileRoundTripAndLayout) {
  TempDir dir;
  // A record that does not exist is an ordinary answer and not an error, and removing it succeeds
  // as well, so a removal can be repeated.
  EXPECT_EQ(sandbox::read_owner_json(dir.path(), "sb-1").value(), std::nullopt);
  EXPECT_TRUE(sandbox::remove_owner_json(dir.path(), "sb-1"));
  sandbox::OwnerRecord r{"sb-1", 42, "10.0.0.2", 22, 99, sandbox::OwnerKind::Embedded};
  ASSERT_TRUE(sandbox::write_owner_json(dir.path(), r));
  EXPECT_EQ(sandbox::read_owner_json(dir.path(), "sb-1").value(), r);
  // The text is pinned exactly: two-space indent, this key order and no newline at the end.
  EXPECT_EQ(sandbox::owner_record_text(r),
            "{\n  \"sandbox_id\": \"sb-1\",\n  \"owner_pid\": 42,\n  \"guest_ip\": \"10.0.0.2\",\n  \"ssh_port\": 22,\n"
            "  \"started_at\": 99,\n  \"owner_kind\": \"embedded\"\n}");
  // A file that is there but cannot be parsed gives an error, unlike a missing one, so callers can
  // tell the two apart. It can still be removed.
  std::ofstream(sandbox::owner_json_path(dir.path(), "sb-1")) << "{";
  auto broken = sandbox::read_owner_json(dir.path(), "sb-1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Persistence error: parse "));
  ASSERT_TRUE(sandbox::remove_owner_json(dir.path(), "sb-1"));
  EXPECT_FALSE(std::filesystem::exists(sandbox::owner_json_path(dir.path(), "sb-1")));

  // Ids that are not one path component touch no file outside their folder.
  std::ofstream(dir.path() / "owner.json") << "{}";
  // With `sb-1` as the base, the id ".." would lead to the `owner.json` planted one level up.
  // Reading must report no record and removing must do nothing, while writing is refused outright.
  for (std::string id : {"..", ".", "", "a/b"}) {
    EXPECT_EQ(sandbox::read_owner_json(dir.path() / "sb-1", id).value(), std::nullopt) << id;
    EXPECT_TRUE(sandbox::remove_owner_json(dir.path() / "sb-1", id)) << id;
    auto w = r;
    w.sandbox_id = id;
    EXPECT_FALSE(sandbox::write_owner_json(dir.path() / "sb-1", w)) << id;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "owner.json"));
}

TEST(PidAlive, SignsAndSelf) {
  // To `kill`, zero and negative numbers mean process groups and not a single process, so they
  // must never count as a live pid.
  EXPECT_FALSE(sandbox::pid_alive(0));
  EXPECT_FALSE(sandbox::pid_alive(-5));
  EXPECT_TRUE(sandbox::pid_alive(::getpid()));
  EXPECT_TRUE(sandbox::pid_alive(1));  // init: not ours to signal, still alive
}

}  // namespace
}  // namespace kel_ctrl::test
