// The pure pieces of start and restart: the relaunch script, its transport, busy errors,
// sibling entries.
#include <array>
#include <chrono>

#include <gtest/gtest.h>

#include "sandbox/helpers.hpp"
#include "utils/base64.hpp"

namespace kel_ctrl::sandbox {
namespace {

// Checks by exact text what the start helpers build from fixed input: the script a guest runs, the
// shell command that writes it, and the quoted one-line form of a start command. Two more tests
// cover telling busy errors from others and choosing one address per host alias. No sandbox or
// manager is involved, so the tests share nothing but this header and can run in any order.
constexpr std::string_view kHeader =
    "#!/usr/bin/env bash\n"
    "export PATH=\"$HOME/.bun/bin:$HOME/.local/bin:$HOME/.cargo/bin:$PATH\"\n"
    "source ~/.profile 2>/dev/null\n"
    "source ~/.bashrc 2>/dev/null\n";

TEST(StartScript, HeaderVariablesDirectoryThenCommand) {
  // The four lines take 20 + 69 + 30 + 29 bytes, line ends included.
  EXPECT_EQ(kHeader.size(), 148u);
  EXPECT_EQ(build_start_script({}, std::nullopt, "bun run dev"), std::string(kHeader) + "bun run dev");
  // Values and the directory are single-quoted, so the semicolon in the path stays part of the
  // name. A quote inside a value closes the string, is escaped, and reopens it.
  EXPECT_EQ(build_start_script({{"GREETING", "it's"}, {"PORT", "80"}}, "/srv/my app; reboot", "./run"),
            std::string(kHeader) +
                "export GREETING='it'\\''s'\n"
                "export PORT='80'\n"
                "cd '/srv/my app; reboot'\n"
                "./run");
}

TEST(StartScript, TravelsAsBase64) {
  // RFC 4648 test vectors.
  for (auto [in, out] : std::array<std::pair<std::string_view, std::string_view>, 7>{
           {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
            {"foobar", "Zm9vYmFy"}}}) {
    EXPECT_EQ(utils::base64_encode(in), out) << in;
  }
  // The NUL in the literal ends the string, so two bytes are encoded; three would give //4A.
  EXPECT_EQ(utils::base64_encode("\xff\xfe\x00"), "//4=");
  EXPECT_EQ(start_script_write_command("ab"),
            "printf '%s' YWI= | base64 -d > /tmp/tovu-start.sh && chmod +x /tmp/tovu-start.sh");
  EXPECT_EQ(kStartScriptLaunchCommand.size(), 98u);
  EXPECT_EQ(kMountRecoveryCommand.size(), 178u);
}

TEST(AppleBusy, MarkersAreCaseSensitiveSubstrings) {
  for (auto [text, busy] : std::array<std::pair<std::string_view, bool>, 6>{{{"VZ error 0xfae94002", true},
                                                                             {"code 0xfae94007.", true},
                                                                             {"the resource is busy now", true},
                                                                             {"owning resource is busy", true},
                                                                             {"Resource Is Busy", false},
                                                                             {"container not found", false}}}) {
    EXPECT_EQ(is_apple_busy_error(text), busy) << text;
  }
}

TEST(SiblingHosts, NewestSiblingWinsEachAlias) {
  auto t0 = std::chrono::steady_clock::now();
  // The list order does not decide: web has entries at 0, 5 and 1 seconds, and the one at 5 wins
  // although an older one follows it.
  auto got = dedupe_sibling_host_entries({{"web", "10.0.0.2", t0},
                                          {"db", "10.0.0.3", t0},
                                          {"web", "10.0.0.9", t0 + std::chrono::seconds(5)},
                                          {"web", "10.0.0.4", t0 + std::chrono::seconds(1)}});
  EXPECT_EQ(got, (std::vector<driver::HostEntry>{{"db", "10.0.0.3"}, {"web", "10.0.0.9"}}));
}

TEST(QuotedStartCommand, CommandReachesShAsOneWord) {
  // The cd joins the command inside the quoted word, so both run in the same shell.
  EXPECT_EQ(compose_quoted_start_command("echo 'hi'", "/app", {{"A", "1"}}), "env A='1' sh -c 'cd /app && echo '\\''hi'\\'''");
  EXPECT_EQ(compose_quoted_start_command("npm start", std::nullopt, {}), "npm start");
  // Without a command the variables still yield an env prefix; with neither there is no value at
  // all, rather than an empty string.
  EXPECT_EQ(compose_quoted_start_command(std::nullopt, "/app", {{"A", "1"}}), "env A='1'");
  EXPECT_EQ(compose_quoted_start_command(std::nullopt, "/app", {}), std::nullopt);
}

}  // namespace
}  // namespace kel_ctrl::sandbox
