/*
 * Checks the daemon's command line in two stages: parsing words into an Args value or an exit
 * code, and then resolving final settings from that value. The resolvers read the environment when
 * they are called, not when the words are parsed, so one Args value can give different answers as
 * variables change. The tests therefore set and clear process-wide variables around each group of
 * checks. The tables also fix how an option given empty differs from one not given.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/args.hpp"

namespace {

// Puts a program name first, as parse_args expects from main. The argv pointers refer into words,
// which is held by value and so stays alive through the call.
std::variant<tovvmd::Args, tovvmd::ParseExit> parse(std::vector<std::string> words) {
  std::vector<const char*> argv{"tovvmd"};
  for (auto& w : words) argv.push_back(w.c_str());
  return tovvmd::parse_args(static_cast<int>(argv.size()), argv.data());
}

// Returns -1 when the words parse normally, a value no case expects, so an accepted bad option
// shows up as a mismatch.
int exit_code(std::vector<std::string> words) {
  auto r = parse(std::move(words));
  auto* e = std::get_if<tovvmd::ParseExit>(&r);
  return e ? e->code : -1;
}

TEST(DaemonArgs, DefaultsAndValues) {
  auto none = parse({});
  ASSERT_TRUE(std::holds_alternative<tovvmd::Args>(none));
  EXPECT_EQ(std::get<tovvmd::Args>(none), tovvmd::Args{});
  EXPECT_EQ(std::get<tovvmd::Args>(none).api_port, 34099);

  // Mixes the "--name value" and "--name=value" forms, and repeats --network-cidr to show that
  // values add up in order. Zero and the empty string must be kept as given, not taken for "not
  // set".
  auto r = parse({"--api-port", "0", "--network-cidr", "10.0.0.0/24", "--network-cidr=10.1.0.0/24",
                  "--network-node-kind", "cloud_host", "--cloud-url", "", "--disable-network-agent",
                  "--network-interval-secs", "0", "--backend-id", "a/b"});
  ASSERT_TRUE(std::holds_alternative<tovvmd::Args>(r));
  const auto& a = std::get<tovvmd::Args>(r);
  EXPECT_EQ(a.api_port, 0);
  EXPECT_EQ(a.network_cidrs, (std::vector<std::string>{"10.0.0.0/24", "10.1.0.0/24"}));
  EXPECT_EQ(a.network_node_kind, "cloud_host");
  EXPECT_EQ(a.cloud_url, std::optional<std::string>(""));
  EXPECT_TRUE(a.disable_network_agent);
  EXPECT_EQ(a.network_interval_secs, 0u);
  EXPECT_EQ(a.backend_id, std::optional<std::string>("a/b"));
  EXPECT_FALSE(a.msb_host.has_value());
}

TEST(DaemonArgs, ExitCodes) {
  struct Case {
    std::vector<std::string> words;
    int code;
  };
  // Asking for help exits with 0 and wrong usage with 2. 65536 is one more than a 16-bit port can
  // hold, and a flag refuses a value even when it is "true".
  for (const auto& c : std::vector<Case>{
           {{"--help"}, 0},
           {{"--api-port", "65536"}, 2},
           {{"--api-port", "-1"}, 2},
           {{"--api-port", "http"}, 2},
           {{"--api-port"}, 2},
           {{"--network-node-kind", "laptop"}, 2},
           {{"--network-interval-secs", "-3"}, 2},
           {{"--disable-network-agent=true"}, 2},
           {{"--no-such-option"}, 2},
           {{"-h"}, 0},
       }) {
    EXPECT_EQ(exit_code(c.words), c.code) << c.words.front();
  }
  auto help = parse({"--help"});
  const auto& text = std::get<tovvmd::ParseExit>(help).output;
  EXPECT_NE(text.find("Falls back to `MSB_SERVER_HOST`, then \"localhost\""), std::string::npos);
  EXPECT_NE(text.find("--network-cidr"), std::string::npos);
}

// Environment fallbacks: an option given empty wins; an empty variable does not count for URLs.
TEST(DaemonArgs, Resolvers) {
  struct Case {
    std::vector<std::string> words;
    const char* env_value;  // for TOVU_CLOUD_URL and MSB_SERVER_HOST; nullptr unsets
    std::string cloud, msb;
  };
  // In the fourth row both options are given empty while the variables hold "h1". The cloud URL
  // stays empty, but the host becomes "localhost": the empty option rules out the variable, and
  // the default then fills the gap.
  for (const auto& c : std::vector<Case>{
           {{}, nullptr, tovvmd::kDefaultCloudUrl, "localhost"},
           {{}, "", tovvmd::kDefaultCloudUrl, "localhost"},
           {{}, "h1", "h1", "h1"},
           {{"--cloud-url", "", "--msb-host", ""}, "h1", "", "localhost"},
           {{"--cloud-url", "c", "--msb-host", "m"}, "h1", "c", "m"},
       }) {
    // Each row sets or clears both variables, so nothing carries over from the row before.
    if (c.env_value) {
      setenv("TOVU_CLOUD_URL", c.env_value, 1);
      setenv("MSB_SERVER_HOST", c.env_value, 1);
    } else {
      unsetenv("TOVU_CLOUD_URL");
      unsetenv("MSB_SERVER_HOST");
    }
    auto a = std::get<tovvmd::Args>(parse(c.words));
    EXPECT_EQ(tovvmd::resolve_cloud_url(a), c.cloud);
    EXPECT_EQ(tovvmd::resolve_msb_host(a), c.msb);
  }
  unsetenv("TOVU_CLOUD_URL");
  unsetenv("MSB_SERVER_HOST");
}

TEST(DaemonArgs, RelayAndDisplayName) {
  setenv("TOVU_RELAY_URL", "https://relay", 1);
  setenv("HOSTNAME", "", 1);
  setenv("HOST", "other", 1);
  auto plain = std::get<tovvmd::Args>(parse({}));
  EXPECT_EQ(tovvmd::resolve_relay_url(plain), std::optional<std::string>("https://relay"));
  EXPECT_EQ(tovvmd::resolve_display_name(plain), "tovvmd");  // an empty HOSTNAME does not fall back
  auto given = std::get<tovvmd::Args>(parse({"--relay", "", "--name", "box"}));
  // An empty --relay switches the relay off, even though TOVU_RELAY_URL is still set.
  EXPECT_EQ(tovvmd::resolve_relay_url(given), std::nullopt);
  EXPECT_EQ(tovvmd::resolve_display_name(given), "box");
  // With HOSTNAME gone altogether, not just empty, HOST is consulted and gives "other". Once that
  // is cleared too, the built-in name is used.
  unsetenv("HOSTNAME");
  EXPECT_EQ(tovvmd::resolve_display_name(plain), "other");
  unsetenv("HOST");
  unsetenv("TOVU_RELAY_URL");
  EXPECT_EQ(tovvmd::resolve_display_name(plain), "tovvmd");
}

}  // namespace
