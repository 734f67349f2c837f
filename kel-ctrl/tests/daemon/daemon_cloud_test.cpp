// Registration bodies, the heartbeat's failure paths and the marking of network members,
// with the sandbox manager and the networks listing replaced by fakes.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/cloud.hpp"
#include "daemon/daemon_fixtures.hpp"
#include "logging.hpp"

namespace {

namespace asio = boost::asio;
using daemon_test::run_sync;
using kel_ctrl::registration::to_json;

// Whole strings are compared, so the order of the keys and the escaping are pinned along with the
// values.
TEST(CloudRegistration, JsonLeavesOutAbsentMembers) {
  auto full = tovvmd::build_registration("td-1", 0, "n\"ame", "tovu://t");
  EXPECT_EQ(to_json(full),
            R"({"id":"td-1","hostname":"127.0.0.1:0","region":"user","status":"available","supportsSqlite":false,)"
            R"("supportsDuckdb":false,"connectionUrl":"tovu://t","kind":"daemon","name":"n\"ame"})");
  // The last three members are value-initialised, so connectionUrl, kind and name vanish from the
  // body instead of appearing as null or as empty strings. The two booleans are written even when
  // false.
  kel_ctrl::registration::BackendServerRegistrationRequest bare{"i", "h", "r", "s", true, false, {}, {}, {}};
  EXPECT_EQ(to_json(bare),
            R"({"id":"i","hostname":"h","region":"r","status":"s","supportsSqlite":true,"supportsDuckdb":false})");
}

// Stands in for the sandbox back ends and records how it was used. Marking an id does not change
// the flags in `sandboxes`, so a later pass on the same fake sees the sandbox as still unexposed
// and may mark it again.
class FakeSandboxes : public tovvmd::RemoteExposure {
 public:
  std::vector<tovvmd::SandboxFlag> sandboxes;
  std::vector<std::string> refuse;  // ids whose marking fails
  std::vector<std::string> marked;
  int listings = 0;

  // Counted before the answer is built, so a test can tell "never asked" from "asked and got an
  // empty list".
  asio::awaitable<std::vector<tovvmd::SandboxFlag>> list() override {
    ++listings;
    co_return sandboxes;
  }
  // Refused ids return before the push, so `marked` holds successful calls only, in call order.
  // `value` is not recorded.
  asio::awaitable<kel_ctrl::Result<void>> set_remotely_accessible(std::string id, bool value) override {
    if (std::find(refuse.begin(), refuse.end(), id) != refuse.end())
      co_return std::unexpected(kel_ctrl::AppError::sandbox_not_found(id));
    marked.push_back(id);
    co_return kel_ctrl::ok();
  }
};

// Builds a listing callback that gives the same members on every call. The lambda is a coroutine
// and its captures stay in the closure object, not in the coroutine frame, so the returned
// ListMembers must live until its awaitable has finished; `seen_token` must outlive it too.
tovvmd::ListMembers members_of(std::vector<tovvmd::NetworkMember> members, std::string* seen_token = nullptr) {
  return [members, seen_token](std::string, std::string token)
             -> asio::awaitable<kel_ctrl::Result<std::vector<tovvmd::NetworkMember>>> {
    if (seen_token) *seen_token = token;
    co_return members;
  };
}

// Of seven entries only sb-1 and sb-5 end up marked. The machine name is compared with case, so
// "Local" does not qualify sb-3, and its second entry is remote. sb-gone is not in the back ends'
// listing and is passed over.
TEST(CloudReconcile, MarksLocalMembersOnly) {
  FakeSandboxes fake;
  fake.sandboxes = {{"sb-1", false}, {"sb-2", true}, {"sb-3", false}, {"sb-4", false}, {"sb-5", false}};
  fake.refuse = {"sb-4"};
  std::string token_seen;
  auto list = members_of({{"local", "sb-1"},
                          {"local", "sb-2"},  // already accessible: no call
                          {"Local", "sb-3"},
                          {"remote", "sb-3"},
                          {"local", "sb-4"},  // marking fails, the next is still marked
                          {"local", "sb-5"},
                          {"local", "sb-gone"}},
                         &token_seen);
  // Created before the call, as the counts below rely on the lines logged during it.
  kel_ctrl::logging::LogCapture logs;
  run_sync(tovvmd::reconcile_remotely_accessible("http://cloud", kel_ctrl::auth::SharedUserToken("t1"), list, fake));
  EXPECT_EQ(fake.marked, (std::vector<std::string>{"sb-1", "sb-5"}));
  EXPECT_EQ(token_seen, "t1");
  // One line each for sb-1 and sb-5. sb-2, which was accessible already, must not be reported as
  // newly exposed.
  EXPECT_EQ(logs.count(spdlog::level::info, "tovvmd: auto-exposed network-member sandbox sandbox_id="), 2u);
  // The single failure is sb-4. A member without a sandbox, sb-gone, is not reported as a failure.
  EXPECT_EQ(logs.count(spdlog::level::warn, "tovvmd: failed to auto-expose sandbox: "), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "sandbox_id=sb-4"), 1u);
}

// Covers the two ways a reconciliation ends before it asks the sandbox manager for its list.
TEST(CloudReconcile, NothingToMarkOrListingFails) {
  FakeSandboxes fake;
  fake.sandboxes = {{"sb-1", false}};
  run_sync(tovvmd::reconcile_remotely_accessible("c", kel_ctrl::auth::SharedUserToken("t"),
                                                 members_of({{"remote", "sb-1"}}), fake));
  EXPECT_EQ(fake.listings, 0);  // no local member: the back ends are not queried

  tovvmd::ListMembers failing = [](std::string, std::string)
      -> asio::awaitable<kel_ctrl::Result<std::vector<tovvmd::NetworkMember>>> {
    co_return std::unexpected(kel_ctrl::AppError::internal_error("network request failed: down"));
  };
  kel_ctrl::logging::LogCapture logs;
  // The same fake is used again, so its counter must still read 0 afterwards: members are fetched
  // first, and a failure there ends the pass. The failure shows in one warning that carries both
  // the cause and the cloud's URL.
  run_sync(tovvmd::reconcile_remotely_accessible("http://cloud", kel_ctrl::auth::SharedUserToken("t"), failing, fake));
  EXPECT_EQ(fake.listings, 0);
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "tovvmd: reconcile_remotely_accessible failed (network-member sandboxes will not be exposed "
                       "cross-machine): Internal error: network request failed: down cloud_url=http://cloud"),
            1u);
}

// A transport error whose text holds "401" (here the port) still tries a renewal; the tunnel
// URL is refreshed before the registration, and reconciliation runs whatever happened.
TEST(CloudHeartbeat, PassWithUnreachableCloud) {
  daemon_test::TempDir data;
  FakeSandboxes fake;
  fake.sandboxes = {{"sb-1", false}};
  tovvmd::HeartbeatState state;
  // The port puts "401" into the text of the connection error, although no HTTP status was ever
  // received.
  state.cloud_url = "http://127.0.0.1:401";
  state.auth_url = "http://127.0.0.1:1";
  state.backend_id = "td-x";
  state.token = kel_ctrl::auth::SharedUserToken("old");
  // Differs from what the callback below returns, so the pass has a change to notice and log.
  state.last_url = "tovu://first";
  state.current_connection_url = []() -> asio::awaitable<kel_ctrl::general::Result<std::string>> {
    co_return std::string("tovu://second");
  };
  // Ties the pass to the temporary folder instead of the user's real data directory.
  state.data_dir = kel_ctrl::utils::fixed_data_dir(data.path());
  state.list_members = members_of({{"local", "sb-1"}});
  // The fake lives on the stack, so the deleter does nothing. It is declared before `state` and
  // therefore outlives this pointer.
  state.sandboxes = std::shared_ptr<FakeSandboxes>(&fake, [](auto*) {});

  // One capture spans both passes below. The exact counts after the first pass hold only at that
  // point, since the second pass may log the same lines again.
  kel_ctrl::logging::LogCapture logs;
  run_sync(tovvmd::heartbeat_pass(state));
  EXPECT_EQ(state.last_url, "tovu://second");
  EXPECT_EQ(logs.count(spdlog::level::info, "old=tovu://first new=tovu://secon...(13 bytes)"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "tovvmd: heartbeat failed: "), 1u);
  EXPECT_EQ(logs.count(spdlog::level::err, "tovvmd: cannot refresh user JWT — run `tovvm login` and restart"), 1u);
  // A renewal that fails leaves the old token in place for the next pass.
  EXPECT_EQ(state.token.get(), "old");
  // The registration failed, yet the local member was still marked.
  EXPECT_EQ(fake.marked, (std::vector<std::string>{"sb-1"}));

  // The second pass cannot learn the tunnel's URL; the last known one must survive, and the
  // relay's error is logged as a warning.
  state.current_connection_url = []() -> asio::awaitable<kel_ctrl::general::Result<std::string>> {
    co_return kel_ctrl::general::fail("relay server returned an error");
  };
  run_sync(tovvmd::heartbeat_pass(state));
  EXPECT_EQ(state.last_url, "tovu://second");
  EXPECT_EQ(logs.count(spdlog::level::warn, "relay server returned an error"), 1u);
}

}  // namespace
