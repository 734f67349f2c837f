// The built tovvmd against the dev-cloud stand-in on loopback: start-up, the local API, the
// cloud registration and heartbeat, attaching a second daemon, and the shutdown on SIGTERM.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/daemon_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/tunnel_client.hpp"
#include "tov_proxy/client.hpp"
#include "utils/base64.hpp"
#include "http/client.hpp"
#include "proc/child.hpp"
#include "proc/run_coro.hpp"
#include "support/as_user.hpp"
#include "support/prerequisite.hpp"

namespace {

using daemon_test::Daemon;
using daemon_test::DevCloud;
using daemon_test::eventually;
using daemon_test::free_port;
using daemon_test::kExchangePath;
using daemon_test::kRegisterPath;
using daemon_test::slurp;
using daemon_test::TempDir;
using kel_ctrl::test::TunnelClient;
using namespace std::chrono_literals;


// Every test gets its own fixture object and so its own tmp_, while home_ is shared by the whole
// suite. Daemons and clouds are locals of the test bodies, so they are destroyed before tmp_ and
// none of them outlives the directory it was given.
class TovvmdProgram : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One signature for the whole suite, in the suite's own store.
    static TempDir store;
    // home_ borrows a function-local static, which lives until the process ends; nothing may
    // delete it. GoogleTest runs this once before the first test of the suite, so the test bodies
    // can dereference home_ without a null check.
    home_ = &store;
    sign_into(store);
  }
  // The call has to stay qualified: inside the class the plain name finds this member first, and
  // the function would call itself without end.
  static void sign_into(const TempDir& home) { daemon_test::sign_into(home); }
  // Makes a directory below tmp_ for one daemon and returns its path. Two daemons in one test need
  // different names, because create_directory does not complain about a directory that is already
  // there. The mode is set explicitly to 0700, whatever the umask is. An empty env_file means that
  // no .env is written at all.
  std::filesystem::path data_dir(const std::string& name, const std::string& env_file = {}) {
    auto dir = tmp_.path() / name;
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    if (!env_file.empty()) daemon_test::spit(dir / ".env", env_file);
    return dir;
  }
  static TempDir* home_;
  TempDir tmp_;
};
TempDir* TovvmdProgram::home_ = nullptr;

TEST_F(TovvmdProgram, StartsServesRegistersAttachesAndStops) {
  DevCloud cloud({"--api-key", "k"});
  const auto port = free_port();
  const auto data = data_dir("first", "TOVU_API_KEY=k\n");
  const std::vector<std::string> common{"--api-port", std::to_string(port), "--cloud-url", cloud.url(), "--auth-url",
                                        cloud.url(), "--disable-network-agent"};
  auto args = common;
  args.insert(args.end(), {"--name", "box"});
  Daemon first(*home_, data, args);
  ASSERT_TRUE(first.prints("tovvmd: registered with cloud as ")) << first.out() << first.err();
  EXPECT_NE(first.out().find("tovvm-api listening on port " + std::to_string(port) + "\n"), std::string::npos);

  auto health = kel_ctrl::http::send_blocking({.url = "http://127.0.0.1:" + std::to_string(port) + "/health"});
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_TRUE(health->success()) << health->status;

  // A fresh data directory: a new id, written exactly so; the exchanged token kept privately.
  const auto state = slurp(data / "daemon.json");
  std::smatch m;
  // regex_match must consume the whole file, so an extra key, other indentation or a trailing
  // newline fails here. The pattern is an ordinary literal rather than a raw one so that \n is a
  // real newline. The match results point into state, which therefore has to be a named string
  // that outlives them.
  ASSERT_TRUE(std::regex_match(state, m, std::regex("\\{\n  \"backend_id\": \"(td-[A-Za-z0-9_-]{16})\"\n\\}")))
      << state;
  // Copied out of the match because m is overwritten by the check of the registration body, while
  // id is still needed at the end for the DELETE path.
  const auto id = m[1].str();
  EXPECT_EQ(daemon_test::mode_of(data / "token.json"), 0600u);
  EXPECT_EQ(cloud.requests_to("POST", kExchangePath).size(), 1u);
  auto registered = cloud.requests_to("POST", kRegisterPath);
  ASSERT_EQ(registered.size(), 1u);
  const auto body = registered[0]["body"].get<std::string>();
  // The body is compared as text, so the order of the keys counts too. The id can be spliced into
  // the pattern unescaped: its letters, digits, underscores and hyphens have no special meaning
  // outside brackets. The ticket is left open, as it differs from run to run; only its alphabet
  // and a minimum of 64 characters are fixed.
  ASSERT_TRUE(std::regex_match(body, m, std::regex(R"(\{"id":")" + id + R"(","hostname":"127.0.0.1:)" + std::to_string(port) +
                                                   R"(","region":"user","status":"available","supportsSqlite":false,)"
                                                   R"("supportsDuckdb":false,"connectionUrl":"tovu://[a-z2-7]{64,}",)"
                                                   R"("kind":"daemon","name":"box"\})")))
      << body;

  // A second daemon on the same port uses the first one's API.
  auto second_args = common;
  second_args.insert(second_args.end(), {"--backend-id", "td-second"});
  // The second daemon gets its own data directory but the port the first one already holds, so it
  // cannot listen there itself. Its token comes from the environment, as its directory has no .env
  // with a key.
  Daemon second(*home_, data_dir("second"), second_args, {{"TOVU_ACCESS_TOKEN", "opaque"}, {"HOSTNAME", "other"}});
  ASSERT_TRUE(second.prints("tovvmd: registered with cloud as td-second")) << second.out() << second.err();
  EXPECT_NE(second.out().find("tovvmd: attaching to existing local API on :" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(second.out().find("tovvm-api listening"), std::string::npos);
  // The attached daemon is ended with SIGINT and the owner of the API later with the default
  // signal, so both ways of stopping are held to exit status 0 and one DELETE each.
  EXPECT_EQ(second.terminate(SIGINT), 0) << second.err();
  EXPECT_EQ(cloud.requests_to("DELETE", "/me/daemons/td-second").size(), 1u);

  // The first still serves; SIGTERM deregisters it and ends it with status 0.
  EXPECT_TRUE(kel_ctrl::http::send_blocking({.url = "http://127.0.0.1:" + std::to_string(port) + "/health"}));
  EXPECT_EQ(first.terminate(), 0) << first.err();
  EXPECT_EQ(cloud.requests_to("DELETE", "/me/daemons/" + id).size(), 1u);
  const auto out = first.out();
  const auto received = out.find("tovvmd: shutdown signal received");
  const auto deregistered = out.find("tovvmd: deregistered");
  const auto stopped = out.find("tovvmd: stopped");
  // These have to be fatal. npos is the largest size_t, so a missing "stopped" line would
  // otherwise satisfy the order check after it: any found position is less than npos.
  ASSERT_NE(received, std::string::npos) << out;
  ASSERT_NE(deregistered, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(received, deregistered);
  EXPECT_LT(deregistered, stopped);
  EXPECT_EQ(first.err(), "");
}

TEST_F(TovvmdProgram, RefusedRegistrationEndsStartUp) {
  DevCloud cloud({"--fail", std::string("POST ") + kRegisterPath + " 401"});
  // Only the path is formed here. The directory is left for the daemon to create, so the 0700
  // checked below is the daemon's own doing and not that of data_dir.
  const auto data = tmp_.path() / "made-by-the-daemon";
  Daemon d(*home_, data,
           {"--api-port", std::to_string(free_port()), "--cloud-url", cloud.url(), "--auth-url", cloud.url(),
            "--disable-network-agent"},
           {{"TOVU_ACCESS_TOKEN", "opaque"}});
  EXPECT_EQ(d.wait(), 1);
  EXPECT_EQ(daemon_test::mode_of(data), 0700u);
  // The id is on disk although the registration was refused, which shows that it is stored before
  // the cloud is asked.
  EXPECT_TRUE(std::filesystem::exists(data / "daemon.json"));
  EXPECT_EQ(d.err(),
            "Error: initial registration with cloud\n\nCaused by:\n"
            "    backend registration failed (401 Unauthorized): {\"error\": \"dev-cloud answers 401\"}\n");
  EXPECT_EQ(cloud.requests().size(), 1u);  // no heartbeat, no deregistration
}

// A cloud that never answers the deregistration holds the shutdown up for the bound, no longer
// (the bound shortened from its 10 s).
TEST_F(TovvmdProgram, HungDeregistrationStillStops) {
  DevCloud cloud({"--hang", "DELETE /me/daemons/*"});
  Daemon d(*home_, data_dir("data"),
           {"--api-port", std::to_string(free_port()), "--cloud-url", cloud.url(), "--auth-url", cloud.url(),
            "--disable-network-agent"},
           {{"TOVU_ACCESS_TOKEN", "opaque"}, {"TOVVMD_SHUTDOWN_WAIT_MS", "1500"}});
  ASSERT_TRUE(d.prints("tovvmd: registered with cloud as ")) << d.out() << d.err();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d.terminate(), 0) << d.err();
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The lower limit proves that the daemon did wait for the answer, with 100 ms of slack under the
  // configured 1500 ms. The upper limit lies below the normal 10 s, so a daemon that ignored
  // TOVVMD_SHUTDOWN_WAIT_MS would fail as well.
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 9s);
  const auto id = nlohmann::json::parse(slurp(tmp_.path() / "data" / "daemon.json"))["backend_id"].get<std::string>();
  // The request did reach the cloud; only its answer is missing. That is why the output has
  // "stopped" but must not have "deregistered".
  EXPECT_EQ(cloud.requests_to("DELETE", "/me/daemons/" + id).size(), 1u);
  EXPECT_NE(d.out().find("tovvmd: stopped"), std::string::npos);
  EXPECT_EQ(d.out().find("tovvmd: deregistered"), std::string::npos);
}

// A heartbeat answered 401: one API-key exchange; the next heartbeat, the networks listing of
// the same pass and the deregistration all carry the new token.
TEST_F(TovvmdProgram, HeartbeatRenewsTokenAfter401) {
  DevCloud cloud({"--api-key", "k", "--log-authorization", "--fail", std::string("POST ") + kRegisterPath + " 401x1@1"});
  const auto data = data_dir("data", "TOVU_API_KEY=k\n");
  // The daemon has both a ready token and an API key. It starts with the token and turns to the
  // key only after the 401, so exactly one exchange is expected over the whole run.
  Daemon d(*home_, data,
           {"--api-port", std::to_string(free_port()), "--cloud-url", cloud.url(), "--auth-url", cloud.url(),
            "--backend-id", "td-hb", "--disable-network-agent"},
           {{"TOVU_ACCESS_TOKEN", "start-token"}, {"TOVVMD_HEARTBEAT_PERIOD_MS", "50"}});
  // Three registrations are the least that show the renewal: the one at start-up, the refused
  // heartbeat and the next heartbeat with the new token. At a period of 50 ms more may arrive
  // before the daemon stops, so the checks below use the fixed indices 0 to 2 and not the last
  // entry.
  ASSERT_TRUE(eventually([&] { return cloud.requests_to("POST", kRegisterPath).size() >= 3; })) << d.out() << d.err();
  EXPECT_EQ(d.terminate(), 0) << d.err();

  EXPECT_EQ(cloud.requests_to("POST", kExchangePath).size(), 1u);
  const auto stored = slurp(data / "token.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stored, m, std::regex("\"access_token\": \"([^\"]+)\""))) << stored;
  const auto renewed = "Bearer " + m[1].str();
  auto registers = cloud.requests_to("POST", kRegisterPath);
  EXPECT_EQ(registers[0]["headers"]["Authorization"], "Bearer start-token");
  EXPECT_EQ(registers[1]["headers"]["Authorization"], "Bearer start-token");
  EXPECT_EQ(registers[2]["headers"]["Authorization"], renewed);
  // Requests in arrival order: the refused heartbeat, the exchange, then the listing with the new token.
  auto all = cloud.requests();
  // Finds the index of the second registration, the refused one. seen grows only on matching
  // paths, so later registrations take it past 2 and leave refused alone. With the paths register,
  // networks, register, exchange, networks, refused becomes 2, and entries 3 and 4 are the ones
  // compared.
  std::size_t refused = 0;
  for (std::size_t i = 0, seen = 0; i < all.size(); ++i)
    if (all[i]["path"] == kRegisterPath && ++seen == 2) refused = i;
  // Guards the two accesses after the refused request, which would otherwise run past the end of
  // the list.
  ASSERT_LT(refused + 2, all.size());
  EXPECT_EQ(all[refused + 1]["path"], kExchangePath);
  EXPECT_EQ(all[refused + 2]["path"], "/networks");
  EXPECT_EQ(all[refused + 2]["headers"]["Authorization"], renewed);
  auto deleted = cloud.requests_to("DELETE", "/me/daemons/td-hb");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["headers"]["Authorization"], renewed);
  EXPECT_NE(d.out().find("tovvmd: refreshed user JWT after auth failure"), std::string::npos);
}

// The cloud gone in the middle of the heartbeats: each failed heartbeat is logged, the local API
// keeps answering, and the first heartbeat after the cloud is back on its address registers the
// daemon again (with no restart and no token exchange).
TEST_F(TovvmdProgram, HeartbeatOutlivesTheCloudAndRegistersAgain) {
  const auto cloud_port = std::to_string(free_port());
  auto cloud = std::make_unique<DevCloud>(std::vector<std::string>{"--port", cloud_port});
  // A copy of the URL, since the object it comes from is destroyed in the middle of the test and
  // the new one is compared with it.
  const std::string cloud_url = cloud->url();
  const auto port = std::to_string(free_port());
  const auto data = data_dir("data");
  Daemon d(*home_, data,
           {"--api-port", port, "--cloud-url", cloud_url, "--auth-url", cloud_url, "--backend-id", "td-down",
            "--disable-network-agent"},
           {{"TOVU_ACCESS_TOKEN", "start-token"}, {"TOVVMD_HEARTBEAT_PERIOD_MS", "50"}});
  ASSERT_TRUE(eventually([&] { return cloud->requests_to("POST", kRegisterPath).size() >= 3; })) << d.out() << d.err();

  cloud.reset();
  // Counts the failure lines printed so far. The output is fetched anew on each call so that
  // polling sees progress, and each search starts one past the last hit. With hits at 0 and 40 the
  // searches start at 0, 1 and 41, and the result is 2.
  auto failures = [&] {
    std::size_t n = 0;
    const auto out = d.out();
    for (auto at = out.find("tovvmd: heartbeat failed: "); at != std::string::npos;
         at = out.find("tovvmd: heartbeat failed: ", at + 1))
      ++n;
    return n;
  };
  // Three failures, not one, show that the heartbeat loop goes on after an error. They also make
  // sure that the local API is queried while the cloud is really gone.
  ASSERT_TRUE(eventually([&] { return failures() >= 3; })) << d.out();
  for (const char* path : {"/health", "/sandboxes"}) {
    auto r = kel_ctrl::http::send_blocking({.url = "http://127.0.0.1:" + port + path});
    ASSERT_TRUE(r) << path << ": " << r.error().message;
    EXPECT_EQ(r->status, 200u) << path << ": " << r->body;
  }
  EXPECT_FALSE(d.exited());

  cloud = std::make_unique<DevCloud>(std::vector<std::string>{"--port", cloud_port});
  // If the address differed, the daemon would keep calling the old one and the wait below could
  // only time out; this makes the cause plain.
  ASSERT_EQ(cloud->url(), cloud_url);
  ASSERT_TRUE(eventually([&] { return !cloud->requests_to("POST", kRegisterPath).empty(); })) << d.out();
  const auto again = cloud->requests_to("POST", kRegisterPath).front();
  EXPECT_NE(again["body"].get<std::string>().find(R"("id":"td-down")"), std::string::npos) << again["body"];
  EXPECT_TRUE(cloud->requests_to("POST", kExchangePath).empty());
  EXPECT_EQ(d.terminate(), 0) << d.err();
  EXPECT_EQ(cloud->requests_to("DELETE", "/me/daemons/td-down").size(), 1u);
}

// Without a JWT secret or an internal key, a daemon run by an unprivileged user serves that
// user's clients and root's, and no other account on the host.
TEST_F(TovvmdProgram, UnprivilegedDaemonServesItsUserAndRootOnly) {
  if (!kel_ctrl::test::can_switch_users()) SKIP_MISSING() << "needs root and setpriv to act as another user";
  // Two different unprivileged ids: the daemon runs as the first, and the second plays the
  // unrelated account on the same host.
  constexpr std::uint32_t kUser = 65534, kThird = 65533;
  namespace fs = std::filesystem;
  DevCloud cloud({"--api-key", "k"});
  // The user's own home and signature store, and a data directory reachable through ours.
  TempDir home;
  // A fatal assertion inside a helper ends only the helper, so the wrapper is needed to stop the
  // test as well. The suite's shared store is not used, because the permissions of this one are
  // changed for the other user.
  ASSERT_NO_FATAL_FAILURE(sign_into(home));
  // codesign.json is not among the paths handed to kUser below, so the daemon reads it as "others"
  // and needs that read bit.
  fs::permissions(home.path() / "codesign.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const auto data = data_dir("unprivileged", "TOVU_API_KEY=k\n");
  // tmp_ keeps its owner; others get only the search bit, which is enough to pass through to a
  // known path below it but not to list it. The data directory itself stays 0700 and becomes
  // usable to the daemon through the chown.
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::others_exec);
  for (const auto& p : {home.path(), data, data / ".env"}) ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0) << p;
  fs::permissions(data / ".env", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(home.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  const auto port = std::to_string(free_port());
  Daemon daemon(home, data,
                {"--api-port", port, "--cloud-url", cloud.url(), "--auth-url", cloud.url(), "--disable-network-agent"},
                {}, kUser);
  // Waiting for the listening line is enough, as the requests below go only to the local API and
  // do not depend on the registration.
  ASSERT_TRUE(daemon.prints("tovvm-api listening on port " + port)) << daemon.out() << daemon.err();
  const std::string url = "http://127.0.0.1:" + port + "/sandboxes";
  for (std::uint32_t uid : {kUser, 0u}) {
    SCOPED_TRACE(uid);
    auto served = kel_ctrl::test::curl_as(uid, "GET", url);
    EXPECT_EQ(served.status, 200u) << served.body;
    EXPECT_EQ(served.body, "[]");
  }
  // The request is the same as the two before it apart from the uid. The error text is checked
  // too, so that a 401 for some other reason does not pass as the refusal of a foreign user.
  auto refused = kel_ctrl::test::curl_as(kThird, "GET", url);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_NE(refused.body.find(R"("error":"JWT authentication error: loopback client of another user")"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(daemon.terminate(), 0) << daemon.err();
}

// Builds a JWT in compact form: header and payload are base64url-encoded and joined by a dot, the
// HMAC-SHA256 is taken over exactly that text, and the encoded result is appended as the third
// part. The token expires one hour after the call, so it stays valid for the length of a test.
std::string hs256_token(const std::string& secret) {
  auto b64 = [](const std::string& s) { return kel_ctrl::utils::base64url_encode(s); };
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  const auto signing = b64(R"({"alg":"HS256","typ":"JWT"})") + "." + b64(R"({"sub":"u1","exp":)" + std::to_string(exp) + "}");
  // SHA-256 gives 32 bytes, so the buffer fits exactly.
  unsigned char mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &len);
  // The length is passed explicitly because the digest is binary: a zero byte in it would cut
  // short a string built from the pointer alone.
  return signing + "." + b64(std::string(reinterpret_cast<char*>(mac), len));
}

// Returns the connection URL from the first registration of id that carries one, or an empty
// string when there is none. Call it only after the daemon has reported its registration. The
// request's body is itself JSON held in a string, hence the second parse. A body without an id
// yields null there, which equals no id and is passed over.
std::string registered_url(const DevCloud& cloud, const std::string& id) {
  for (auto& r : cloud.requests_to("POST", kRegisterPath)) {
    auto body = nlohmann::json::parse(r["body"].get<std::string>());
    if (body["id"] == id && body.contains("connectionUrl")) return body["connectionUrl"].get<std::string>();
  }
  return {};
}

// Through the tunnel the API sees a remote client: loopback-only mode refuses its protected
// routes (also through an attached daemon's tunnel) while serving them directly; with a JWT
// secret a valid token passes.
TEST_F(TovvmdProgram, TunnelCarriesTheApiAsARemoteClient) {
  DevCloud cloud;
  const auto port = free_port();
  const auto direct = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> common{"--api-port", std::to_string(port), "--cloud-url", cloud.url(), "--auth-url",
                                        cloud.url(), "--disable-network-agent"};
  auto first_args = common;
  first_args.insert(first_args.end(), {"--backend-id", "td-first"});
  Daemon first(*home_, data_dir("first"), first_args, {{"TOVU_ACCESS_TOKEN", "opaque"}});
  ASSERT_TRUE(first.prints("tovvmd: registered with cloud as td-first")) << first.out() << first.err();
  auto second_args = common;
  second_args.insert(second_args.end(), {"--backend-id", "td-second"});
  Daemon second(*home_, data_dir("second"), second_args, {{"TOVU_ACCESS_TOKEN", "opaque"}});
  ASSERT_TRUE(second.prints("tovvmd: registered with cloud as td-second")) << second.out() << second.err();

  // td-first listens on the port and td-second is attached to it, so the pass for td-second goes
  // through its own tunnel to the other daemon's API. Both have to end in the same answers:
  // /health is open, /sandboxes is not.
  for (const std::string id : {"td-first", "td-second"}) {
    const auto url = registered_url(cloud, id);
    ASSERT_TRUE(url.starts_with("tovu://")) << id;
    TunnelClient tunnel(url);
    ASSERT_EQ(tunnel.error(), "") << id;
    auto health = kel_ctrl::http::send_blocking({.url = tunnel.url("/health")});
    ASSERT_TRUE(health) << health.error().message;
    EXPECT_EQ(health->status, 200u) << id;
    auto refused = kel_ctrl::http::send_blocking({.url = tunnel.url("/sandboxes")});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u) << id << " " << refused->body;
    EXPECT_NE(refused->body.find("Only local clients may use this API without a configured credential"), std::string::npos);
  }
  // The same route on the same API, without a credential but over loopback. Only the way in
  // differs from the refused requests, so the 401 must come from how the tunnel's client is seen.
  auto served = kel_ctrl::http::send_blocking({.url = direct + "/sandboxes"});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200u) << served->body;
  // The ticket is logged shortened, never whole.
  EXPECT_EQ(first.out().find(registered_url(cloud, "td-first").substr(7)), std::string::npos);
  EXPECT_EQ(second.terminate(), 0) << second.err();
  EXPECT_EQ(first.terminate(), 0) << first.err();

  const auto port2 = free_port();
  // A new daemon on its own port and data directory, as JWT_SECRET is passed in the environment at
  // start. The token sent through its tunnel is signed with the same value; without a secret this
  // route answered 401 to tunnel clients.
  Daemon guarded(*home_, data_dir("guarded"),
                 {"--api-port", std::to_string(port2), "--cloud-url", cloud.url(), "--auth-url", cloud.url(),
                  "--disable-network-agent", "--backend-id", "td-guarded"},
                 {{"TOVU_ACCESS_TOKEN", "opaque"}, {"JWT_SECRET", "tunnel-secret"}});
  ASSERT_TRUE(guarded.prints("tovvmd: registered with cloud as td-guarded")) << guarded.out() << guarded.err();
  TunnelClient tunnel(registered_url(cloud, "td-guarded"));
  ASSERT_EQ(tunnel.error(), "");
  auto with_token = kel_ctrl::http::send_blocking(
      {.url = tunnel.url("/sandboxes"), .headers = {{"Authorization", "Bearer " + hs256_token("tunnel-secret")}}});
  ASSERT_TRUE(with_token);
  EXPECT_EQ(with_token->status, 200u) << with_token->body;
  EXPECT_EQ(guarded.terminate(), 0) << guarded.err();
}

// With --relay the registered URL is the relay's short form, which a client resolves through
// the relay; a relay that cannot be reached ends start-up.
TEST_F(TovvmdProgram, RelayCodesAndAnUnreachableRelay) {
  DevCloud cloud;
  const auto port = free_port();
  Daemon d(*home_, data_dir("relayed"),
           {"--api-port", std::to_string(port), "--cloud-url", cloud.url(), "--auth-url", cloud.url(),
            "--disable-network-agent", "--backend-id", "td-relay", "--relay", cloud.url()},
           {{"TOVU_ACCESS_TOKEN", "opaque"}});
  ASSERT_TRUE(d.prints("tovvmd: registered with cloud as td-relay")) << d.out() << d.err();
  const auto url = registered_url(cloud, "td-relay");
  const auto host = cloud.url().substr(std::string("http://").size());
  EXPECT_TRUE(std::regex_match(url, std::regex("tovu://" + host + "/code[0-9]+"))) << url;
  {
    TunnelClient tunnel(url);
    ASSERT_EQ(tunnel.error(), "");
    auto health = kel_ctrl::http::send_blocking({.url = tunnel.url("/health")});
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200u);
  }
  EXPECT_EQ(d.terminate(), 0) << d.err();

  // A port that was just found free and that nothing here listens on, so contacting this relay
  // fails.
  const auto dead = "http://127.0.0.1:" + std::to_string(free_port());
  const auto port2 = free_port();
  const auto started = std::chrono::steady_clock::now();
  Daemon bad(*home_, data_dir("dead-relay"),
             {"--api-port", std::to_string(port2), "--cloud-url", cloud.url(), "--auth-url", cloud.url(),
              "--disable-network-agent", "--relay", dead},
             {{"TOVU_ACCESS_TOKEN", "opaque"}});
  EXPECT_EQ(bad.wait(), 1);
  // The time is taken before the daemon is constructed, so the limit covers the whole failed start
  // and catches one that keeps retrying.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // Only the beginning is fixed: the outer error with the port and the first cause. The causes
  // below it are left open.
  EXPECT_TRUE(bad.err().starts_with("Error: tunnel proxy failed to start on API port " + std::to_string(port2) +
                                    "\n\nCaused by:\n    0: failed to contact relay server\n"))
      << bad.err();
}

}  // namespace

namespace {

// The network agent with the daemon: registered under the daemon's id, a pass and an "online"
// heartbeat every 2 s (interval 0), "offline" and its end before the daemon's own.
TEST_F(TovvmdProgram, NetworkAgentRunsAndStopsWithTheDaemon) {
  // The cloud assigns a node id that differs from the daemon's. The agent registers as td-agent
  // but must send its heartbeats under node-abc, so the path checked below shows that it uses the
  // id it was given back.
  DevCloud cloud({"--node-id", "node-abc"});
  Daemon d(*home_, data_dir("data"),
           {"--api-port", std::to_string(free_port()), "--cloud-url", cloud.url(), "--auth-url", cloud.url(),
            "--backend-id", "td-agent",
            "--name", "box", "--network-interval-secs", "0", "--network-cidr", "10.0.0.0/8", "--network-node-ip",
            "10.0.0.5"},
           {{"TOVU_ACCESS_TOKEN", "opaque"}});
  ASSERT_TRUE(d.prints("Network agent running as node node-abc\n")) << d.out() << d.err();
  const auto beats = [&] { return cloud.requests_to("POST", "/networks/me/nodes/node-abc/heartbeat"); };
  ASSERT_TRUE(eventually([&] { return !beats().empty(); })) << d.out();
  EXPECT_EQ(beats()[0]["body"], R"({"status":"online"})");
  EXPECT_EQ(d.terminate(), 0) << d.err();

  // Read after the daemon has ended, so the list is final: one registration in spite of repeated
  // passes. Options that were not given appear as null in the body and are not left out.
  auto nodes = cloud.requests_to("POST", "/networks/me/nodes");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["body"], R"({"advertised_cidrs":["10.0.0.0/8"],"display_name":"box","endpoint_url":null,)"
                              R"("id":"td-agent","node_ip":"10.0.0.5","node_kind":"dev_machine",)"
                              R"("wireguard_public_key":null})");
  // The last heartbeat of all, which is why it is looked at only after the exit; while the agent
  // runs, the last one could still be "online".
  EXPECT_EQ(beats().back()["body"], R"({"status":"offline"})");
  EXPECT_GE(cloud.requests_to("GET", "/networks/me/services").size(), 1u);
  const auto out = d.out();
  const auto agent_stopped = out.find("Network agent stopped.\n");
  ASSERT_NE(agent_stopped, std::string::npos) << out;
  EXPECT_LT(out.find("tovvmd: shutdown signal received"), agent_stopped);
  EXPECT_LT(agent_stopped, out.find("tovvmd: stopped"));
}

// An agent stuck in a request that never gets answered holds the shutdown up for the bound (its
// 10 s, shortened here), no longer.
TEST_F(TovvmdProgram, HungNetworkAgentDelaysTheExitByTheBound) {
  // The pattern covers paths below /networks/me/nodes/, not the registration at /networks/me/nodes
  // itself. The agent therefore starts normally and gets stuck in its first heartbeat.
  DevCloud cloud({"--hang", "POST /networks/me/nodes/*"});
  Daemon d(*home_, data_dir("data"),
           {"--api-port", std::to_string(free_port()), "--cloud-url", cloud.url(), "--auth-url", cloud.url(),
            "--backend-id", "td-hung"},
           {{"TOVU_ACCESS_TOKEN", "opaque"}, {"TOVVMD_SHUTDOWN_WAIT_MS", "1500"}});
  ASSERT_TRUE(d.prints("Network agent running as node td-hung\n")) << d.out() << d.err();
  // The signal must come while the heartbeat is pending. Sent earlier, it could find the agent
  // idle and able to stop at once, and the lower time limit below would fail.
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("POST", "/networks/me/nodes/td-hung/heartbeat").empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d.terminate(), 0) << d.err();
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 9s);
  EXPECT_NE(d.out().find("tovvmd: stopped"), std::string::npos);
  EXPECT_EQ(d.out().find("Network agent stopped."), std::string::npos);
}

}  // namespace

// A port proxy of a host-process sandbox outlives the daemon: after SIGTERM and a new start on
// the same data directory, its subdomain and its recorded host port answer again, and DELETE then
// closes that port.
TEST_F(TovvmdProgram, ProxySurvivesARestartOfTheDaemon) {
  DevCloud cloud;
  const auto port = free_port();
  const auto app = free_port();
  const auto api = "http://127.0.0.1:" + std::to_string(port);
  const auto data = data_dir("restarted");
  // Both daemons get the very same arguments and data directory, so the second takes over the id,
  // the API port and the stored sandboxes of the first.
  const std::vector<std::string> args{"--api-port", std::to_string(port), "--cloud-url", cloud.url(), "--auth-url",
                                      cloud.url(), "--disable-network-agent", "--backend-id", "td-restarted"};
  // Sends one request to the local API. The content type is added only when there is a body. A
  // request that fails outright comes back as a default Response, not as an error, so the polling
  // callers can go on comparing the status while a daemon or app is not ready.
  auto call = [&](std::string method, std::string path, std::string body = {},
                  kel_ctrl::http::Headers headers = {}) {
    kel_ctrl::http::Request req{.method = std::move(method), .url = api + path, .headers = std::move(headers)};
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = std::move(body);
    }
    req.total_timeout = 60s;
    auto r = kel_ctrl::http::send_blocking(req);
    return r ? *r : kel_ctrl::http::Response{};
  };
  // 200 once the app behind answers (the sandbox may still be starting).
  auto answers = [&](const std::function<kel_ctrl::http::Response()>& get) {
    return eventually([&] { return get().status == 200; }, 60s);
  };

  // These outlive the block of the first daemon because the second one is checked against them.
  // The block itself ends the first Daemon object before the next is started on the same port and
  // directory.
  std::string id, sub;
  std::uint16_t host_port = 0;
  {
    Daemon first(*home_, data, args, {{"TOVU_ACCESS_TOKEN", "opaque"}});
    ASSERT_TRUE(first.prints("tovvmd: registered with cloud as td-restarted")) << first.out() << first.err();
    // In the format string doubled braces stand for literal JSON braces, and the single {} takes
    // the app's port. The shell's exec makes the Python server replace the shell, so no shell
    // process is left in between.
    auto made = call("POST", "/sandboxes",
                     fmt::format(R"({{"name":"web","backend_type":"sandboxexec","sandbox_type":"shell",)"
                                 R"("start_command":"exec /usr/bin/python3 -m http.server {} --bind 127.0.0.1"}})",
                                 app));
    ASSERT_EQ(made.status, 201u) << made.body;
    id = nlohmann::json::parse(made.body).at("id").get<std::string>();
    auto proxy = call("POST", "/sandboxes/" + id + "/proxy", fmt::format(R"({{"port":{}}})", app));
    ASSERT_EQ(proxy.status, 201u) << proxy.body;
    sub = nlohmann::json::parse(proxy.body).at("subdomain").get<std::string>();
    auto listed = nlohmann::json::parse(call("GET", "/sandboxes/" + id + "/proxy").body);
    host_port = listed.at("proxies").at(0).at("port").get<std::uint16_t>();
    // The app has to answer through the proxy before the daemon is stopped; otherwise a failure
    // after the restart could just as well mean that the proxy never worked.
    ASSERT_TRUE(answers([&] { return call("GET", "/", {}, {{"X-Tovu-Subdomain", sub}}); }));
    EXPECT_EQ(first.terminate(), 0) << first.err();
  }

  Daemon second(*home_, data, args, {{"TOVU_ACCESS_TOKEN", "opaque"}});
  ASSERT_TRUE(second.prints("tovvmd: registered with cloud as td-restarted")) << second.out() << second.err();
  const auto at_port = "http://127.0.0.1:" + std::to_string(host_port) + "/";
  // The two ways in are checked separately: this one goes to the API port and is routed by the
  // subdomain header, the next goes straight to the recorded host port without any header.
  EXPECT_TRUE(answers([&] { return call("GET", "/", {}, {{"X-Tovu-Subdomain", sub}}); })) << second.out();
  EXPECT_TRUE(answers([&] { return kel_ctrl::http::send_blocking({.url = at_port}).value_or(kel_ctrl::http::Response{}); }))
      << second.out();
  auto listed = nlohmann::json::parse(call("GET", "/sandboxes/" + id + "/proxy").body);
  EXPECT_EQ(listed.at("proxies").at(0).at("subdomain"), sub);
  EXPECT_EQ(listed.at("proxies").at(0).at("port"), host_port);

  EXPECT_EQ(call("DELETE", "/sandboxes/" + id + "/proxy?subdomain=" + sub).status, 204u);
  // Closed means that the request itself fails; any HTTP answer, even an error status, would show
  // that something still listens. Each try is cut off after 2 s so that one silent connection
  // cannot use up the 10 s.
  EXPECT_TRUE(eventually([&] { return !kel_ctrl::http::send_blocking({.url = at_port, .total_timeout = 2s}); }, 10s));
  EXPECT_LT(call("DELETE", "/sandboxes/" + id).status, 300u);
  EXPECT_EQ(second.terminate(), 0) << second.err();
}
