// The shell stream's frames, the spawner's command lines and the per-sandbox accounting.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pty_session/protocol.hpp"
#include "pty_session/pty_shell_ssh.hpp"
#include "pty_session/registry.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::pty_session {
namespace {

TEST(ClientControl, VariantsFieldsAndRefusals) {
  struct Case {
    std::string_view text;
    std::string want;  // "init 80x24 sid=.. env=K=V; cwd=..", "resize", "ack", "close", or "error: <prefix>"
  };
  // Flattens a parse result to one line of text, so a single table can hold good frames and errors
  // alike. The variants are tried in turn, and a frame that is not init, resize or ack prints as
  // "close".
  auto show = [](const std::expected<ClientControl, std::string>& c) -> std::string {
    if (!c) return "error: " + c.error();
    if (auto* i = std::get_if<InitFrame>(&*c)) {
      std::string s = fmt::format("init {}x{}", i->cols, i->rows);
      // An explicit `"sessionId":null` prints no sid, the same as a missing key.
      if (i->session_id) s += " sid=" + *i->session_id;
      // Prints the variables in the container's own order. The case that sends B before A wants
      // `B=2 A=x y`, so a parser that sorted the names would fail here.
      for (auto& [k, v] : i->env) s += " " + k + "=" + v;
      if (i->cwd) s += " cwd=" + *i->cwd;
      return s;
    }
    if (auto* r = std::get_if<ResizeFrame>(&*c)) return fmt::format("resize {}x{}", r->cols, r->rows);
    if (auto* a = std::get_if<AckFrame>(&*c)) return fmt::format("ack {}", a->seq);
    return "close";
  };
  // The numbers sit at the edges of their types: 70000 is over the u16 maximum of 65535, and
  // 18446744073709551615 is 2^64-1, which would be damaged by a trip through a signed integer or a
  // double.
  const std::vector<Case> cases = {
      {R"({"cols":80,"type":"init","rows":24,"extra":1})", "init 80x24"},
      {R"({"type":"init","cols":1,"rows":2,"sessionId":null,"env":{"B":"2","A":"x y"},"cwd":"/w"})",
       "init 1x2 B=2 A=x y cwd=/w"},
      {R"({"type":"init","cols":1,"rows":2,"sessionId":"abc"})", "init 1x2 sid=abc"},
      {R"({"type":"resize","cols":120,"rows":40})", "resize 120x40"},
      {R"({"type":"ack","seq":18446744073709551615})", "ack 18446744073709551615"},
      {R"({"type":"close"})", "close"},
      {R"({"type":"init","cols":70000,"rows":24})", "error: invalid value: integer `70000`, expected u16"},
      {R"({"type":"init","rows":24})", "error: missing field `cols`"},
      {R"({"type":"ack","seq":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"type":"shout"})", "error: unknown variant `shout`, expected one of `init`, `resize`, `ack`, `close`"},
      {R"({"cols":80})", "error: missing field `type`"},
      {R"({"type":"init","cols":1,"rows":1,"env":{"A B":"x"}})", "error: invalid environment variable name `A B`"},
      {R"({"type":"init","cols":1,"rows":1,"env":{"A":5}})", "error: invalid type: integer `5`, expected a string"},
      {"not json", "error: "},
  };
  for (const auto& c : cases) {
    auto got = show(parse_client_control(c.text));
    // Only the start is compared, so "not json" can want a bare "error: " without fixing the JSON
    // library's wording.
    EXPECT_TRUE(got.starts_with(c.want)) << c.text << " -> " << got;
  }
}

TEST(ServerControl, CompactFramesInKeyOrder) {
  // Whole strings are compared, so key order and the absence of spaces are part of the check.
  EXPECT_EQ(ready_frame("0b9e4d6c-3a58-4b5e-9d2c-1f0a5e7c8d90", 0),
            R"({"type":"ready","sessionId":"0b9e4d6c-3a58-4b5e-9d2c-1f0a5e7c8d90","lastSeq":0})");
  EXPECT_EQ(exit_frame(-1), R"({"type":"exit","code":-1})");
  EXPECT_EQ(error_frame("bad_init", "a \"b\""), R"({"type":"error","code":"bad_init","message":"a \"b\""})");
  // One type byte 0x02, the sequence number as eight bytes with the highest first, then the raw
  // output: 1 + 8 + 2 = 11. The explicit length is needed because the literal holds NUL bytes and
  // would otherwise end after the first byte.
  EXPECT_EQ(output_frame(1, "hi"), std::string("\x02\0\0\0\0\0\0\0\x01hi", 11));
  // Each byte of this number is different, so a swapped byte order shows. An empty payload leaves
  // just the nine header bytes.
  EXPECT_EQ(output_frame(0x0102030405060708ull, ""), std::string("\x02\x01\x02\x03\x04\x05\x06\x07\x08", 9));
}

TEST(SessionIds, StandardTextFormsAndRefusals) {
  const std::string canon = "0b9e4d6c-3a58-4b5e-9d2c-1f0a5e7c8d90";
  // Upper case, missing hyphens, braces and the urn prefix all come back as the same lower-case
  // hyphenated text, so one session cannot appear under two keys.
  for (std::string_view in : {"0b9e4d6c-3a58-4b5e-9d2c-1f0a5e7c8d90", "0B9E4D6C-3A58-4B5E-9D2C-1F0A5E7C8D90",
                              "0b9e4d6c3a584b5e9d2c1f0a5e7c8d90", "{0b9e4d6c-3a58-4b5e-9d2c-1f0a5e7c8d90}",
                              "urn:uuid:0b9e4d6c-3a58-4b5e-9d2c-1f0a5e7c8d90"})
    EXPECT_EQ(parse_uuid(in), canon) << in;
  // In order: empty, one digit short, an underscore where the last hyphen belongs, and a first
  // character that is not hexadecimal.
  for (std::string_view in : {"", "0b9e4d6c-3a58-4b5e-9d2c-1f0a5e7c8d9", "0b9e4d6c-3a58-4b5e-9d2c_1f0a5e7c8d90",
                              "zb9e4d6c-3a58-4b5e-9d2c-1f0a5e7c8d90"})
    EXPECT_EQ(parse_uuid(in), std::nullopt) << in;
  auto fresh = new_session_id();
  EXPECT_EQ(parse_uuid(fresh), fresh);
  // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen. It is the UUID's version digit,
  // and 4 means randomly generated.
  EXPECT_EQ(fresh[14], '4');
}

TEST(RemoteCommand, SizeEnvironmentAndDirectoryQuoted) {
  // With no variables and no directory there is neither an export nor a cd. A failing stty prints
  // nothing, and the line still reaches `exec bash -i`.
  EXPECT_EQ(pty_shell_ssh::build_remote_command(80, 24, {}, std::nullopt),
            "stty cols 80 rows 24 2>/dev/null || true; stty sane opost onlcr icrnl echo 2>/dev/null || true; "
            "exec bash -i");
  // Values are quoted only where the shell needs it: abc stays bare and `x y` gets single quotes.
  // In `it's` the quote is closed, an escaped quote is added and the quoting is opened again,
  // giving 'it'\''s'.
  EXPECT_EQ(pty_shell_ssh::build_remote_command(100, 30, {{"A", "abc"}, {"B", "x y"}, {"C", "it's"}},
                                                std::string("/my dir")),
            "stty cols 100 rows 30 2>/dev/null || true; stty sane opost onlcr icrnl echo 2>/dev/null || true; "
            "export A=abc; export B='x y'; export C='it'\\''s'; cd '/my dir' 2>/dev/null || true; exec bash -i");
}

TEST(SpawnCommands, KeyLoginOrPasswordOnlyInTheEnvironment) {
  test::TempDir dir;
  pty_shell_ssh::SpawnSettings s;
  s.key_path = dir.path() / "id_tovvm";
  s.password = "secret-pw";
  s.known_hosts = dir.path() / "known_hosts";
  s.host_key_alias = "tovvm-sb-1";
  // Options that both login commands share. The full argument vectors are compared below, so their
  // order counts too.
  const std::vector<std::string> base = {"-o", "StrictHostKeyChecking=accept-new",
                                         "-o", "UserKnownHostsFile=" + (dir.path() / "known_hosts").string(),
                                         "-o", "HostKeyAlias=tovvm-sb-1",
                                         "-o", "ConnectTimeout=5",
                                         "-o", "LogLevel=ERROR",
                                         "-p", "2222"};
  // Without the key file: sshpass, password in SSHPASS only.
  auto pw = pty_shell_ssh::sshpass_command("10.0.0.2", 2222, "tovu", "REMOTE", s);
  // `-e` makes sshpass read the password from the SSHPASS variable; `ssh` is the program it then
  // starts.
  std::vector<std::string> want_pw = {"-e", "ssh"};
  want_pw.insert(want_pw.end(), base.begin(), base.end());
  // Turning public keys off keeps ssh from offering any before the password. `-tt` forces a
  // terminal even when ssh's own input is not one.
  want_pw.insert(want_pw.end(), {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", "-tt",
                                 "tovu@10.0.0.2", "REMOTE"});
  EXPECT_EQ(pw.program, "sshpass");
  EXPECT_EQ(pw.args, want_pw);
  EXPECT_EQ(pw.env, (proc::Env{{"SSHPASS", "secret-pw"}}));
  // Arguments can be read from the process list, so the password must not occur even as part of
  // one.
  for (const auto& a : pw.args) EXPECT_EQ(a.find("secret-pw"), std::string::npos);

  // With it: ssh, the key, batch mode.
  std::ofstream(s.key_path) << "key";
  auto key = pty_shell_ssh::ssh_command("10.0.0.2", 2222, "tovu", "REMOTE", s);
  std::vector<std::string> want_key = base;
  // IdentitiesOnly keeps ssh from offering an agent's other keys, and BatchMode makes it fail
  // instead of waiting at a prompt.
  want_key.insert(want_key.end(), {"-i", s.key_path.string(), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-tt",
                                   "tovu@10.0.0.2", "REMOTE"});
  EXPECT_EQ(key.program, "ssh");
  EXPECT_EQ(key.args, want_key);
  EXPECT_TRUE(key.env.empty());

  // No known_hosts of the sandbox: the guest's key is not remembered.
  s.known_hosts.reset();
  auto plain = pty_shell_ssh::ssh_base_args("h", 22, "tovu", s);
  // Just the first two `-o` pairs are compared, the ones that depend on known_hosts.
  EXPECT_EQ(std::vector<std::string>(plain.begin(), plain.begin() + 4),
            (std::vector<std::string>{"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"}));
}

TEST(SandboxAccounting, AddDrainRemoveAndReservedSlots) {
  SandboxAccounting a;
  EXPECT_TRUE(a.drain("none").empty());
  a.add("sb", "s2");
  a.add("sb", "s1");
  a.remove("sb", "s1");
  a.remove("sb", "s2");
  EXPECT_FALSE(a.by_sandbox().contains("sb"));  // the last id takes its sandbox with it
  a.add("sb", "s2");
  a.add("sb", "s1");
  // The ids come back sorted although s2 was added first, and the drain takes the sandbox's entry
  // with it.
  EXPECT_EQ(a.drain("sb"), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(a.by_sandbox().empty());

  // A reservation holds a slot until it is released or registered.
  for (int i = 0; i < 7; ++i) a.add("sb", "id" + std::to_string(i));
  // Seven ids and one reservation fill the limit of 8, so the next reserve fails until release
  // gives the slot back.
  EXPECT_TRUE(a.reserve("sb", 8));
  EXPECT_FALSE(a.reserve("sb", 8));
  a.release("sb");
  EXPECT_TRUE(a.reserve("sb", 8));
  // The limit is counted per sandbox: "sb" is full here, yet "other" still gets a slot.
  EXPECT_TRUE(a.reserve("other", 8));
}

TEST(SandboxAccounting, ASlotTakenBeforeADrainRegistersNothing) {
  SandboxAccounting a;
  auto stale = a.reserve("sb", 8);
  auto other = a.reserve("other", 8);
  ASSERT_TRUE(stale && other);
  // No id is registered yet, so the drain returns nothing, but it still makes the earlier
  // reservation for "sb" stale.
  EXPECT_TRUE(a.drain("sb").empty());
  // Refusing the stale slot keeps a shell that was still starting during the drain from being
  // registered after it.
  EXPECT_FALSE(a.commit("sb", "s1", *stale));
  EXPECT_FALSE(a.by_sandbox().contains("sb"));
  EXPECT_TRUE(a.commit("other", "o1", *other));  // another sandbox's drain changes nothing here
  auto fresh = a.reserve("sb", 8);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(a.commit("sb", "s2", *fresh));
  EXPECT_TRUE(a.contains("sb", "s2"));
  // Both commits freed their slots: seven more fit beside s2, not eight.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(a.reserve("sb", 8)) << i;
  // s2 and the seven reservations make 8, so this ninth claim must fail.
  EXPECT_FALSE(a.reserve("sb", 8));
}

}  // namespace
}  // namespace kel_ctrl::pty_session
