// The network agent's readings of cloud answers, its period, its sidecars' peers and its shutdown signal.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/network_agent.hpp"
#include "cli/network_hosts_sync.hpp"
#include "cli/shutdown_signal.hpp"

namespace {

using kel_ctrl::cli::NetworkAgentService;
using nlohmann::json;
namespace cli = kel_ctrl::cli;

// These tests feed the agent's helpers fixed answers and addresses and check what comes out,
// without a network. JSON readers are expected to skip a malformed element or return an empty
// result rather than fail, so one bad entry does not cost its neighbours. The peer test replaces
// the admitted set twice to show that the second call removes what the first had put in. The
// shutdown test runs a real coroutine on an io_context and counts how many waits finish.
TEST(NetworkAgentServices, OnlyWellFormedElements) {
  // Two of the nine elements survive. Port 0 is kept and 70000 and -1 are dropped, so the accepted
  // range is that of a 16-bit port; 80.5 and "80" fail on type. A connection_url of 7 costs only
  // that optional value, not the element.
  const auto answer = json::parse(R"([
    {"name": "db", "sandbox_kind": "local", "sandbox_ref": "sb-1", "port": 5432, "connection_url": "tovu://a"},
    {"name": "zero", "sandbox_kind": "local", "sandbox_ref": "sb-1", "port": 0, "connection_url": 7},
    {"name": "big", "sandbox_kind": "local", "sandbox_ref": "sb-1", "port": 70000},
    {"name": "neg", "sandbox_kind": "local", "sandbox_ref": "sb-1", "port": -1},
    {"name": "frac", "sandbox_kind": "local", "sandbox_ref": "sb-1", "port": 80.5},
    {"name": "text", "sandbox_kind": "local", "sandbox_ref": "sb-1", "port": "80"},
    {"name": "nokind", "sandbox_ref": "sb-1", "port": 80},
    {"name": 5, "sandbox_kind": "local", "sandbox_ref": "sb-1", "port": 80},
    "junk"
  ])");
  const auto got = cli::network_agent_services(answer);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (NetworkAgentService{"db", "local", "sb-1", "tovu://a", 5432}));
  EXPECT_EQ(got[1], (NetworkAgentService{"zero", "local", "sb-1", std::nullopt, 0}));
  EXPECT_EQ(got[0].key(), "db:5432");
  // Anything but a bare array, here an object wrapping one and a null, yields no services instead
  // of an error.
  EXPECT_TRUE(cli::network_agent_services(json::parse(R"({"services": []})")).empty());
  EXPECT_TRUE(cli::network_agent_services(nullptr).empty());
}

TEST(NetworkHostsInputs, EntriesAndLocalMemberRefs) {
  const auto services = json::parse(R"([{"name": "api", "sandbox_ref": "sb-a"}, {"name": "x"},
                                        {"name": "db", "sandbox_ref": 3}, {"name": "web", "sandbox_ref": "sb-b"}])");
  // "x" has no sandbox_ref and "db" has a number there, so both are skipped and "web" moves up to
  // index 1.
  const auto entries = cli::network_service_host_entries(services);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "api");
  EXPECT_EQ(entries[1].sandbox_ref, "sb-b");
  EXPECT_TRUE(cli::network_service_host_entries(json::object()).empty());

  const auto members = json::parse(R"([{"sandbox_kind": "local", "sandbox_ref": "sb-a"},
                                       {"sandbox_kind": "Local", "sandbox_ref": "sb-b"},
                                       {"sandbox_kind": "remote", "sandbox_ref": "sb-c"},
                                       {"sandbox_kind": "local"}, {"sandbox_kind": "local", "sandbox_ref": "sb-a"}])");
  // The kind is compared case-sensitively, so "Local" is left out, and the set folds the two
  // "sb-a" members into one.
  EXPECT_EQ(cli::network_member_refs_from_value(members), (std::set<std::string>{"sb-a"}));
  EXPECT_TRUE(cli::network_member_refs_from_value(json::parse(R"({"members": []})")).empty());
}

TEST(NetworkAgentPeriod, AtLeastTwoSeconds) {
  // Intervals below the floor are raised to 2 and others pass unchanged: 1 gives 2, 3 gives 3.
  for (auto [interval, want] : std::vector<std::pair<std::uint64_t, std::int64_t>>{{0, 2}, {1, 2}, {2, 2}, {3, 3}, {60, 60}})
    EXPECT_EQ(cli::network_agent_period(interval).count(), want) << interval;
}

TEST(SidecarPeers, LoopbackAndLiveMemberGuestsOnly) {
  namespace ip = boost::asio::ip;
  cli::SidecarPeers peers;
  peers.replace({ip::make_address("192.168.64.5")});
  struct Case {
    const char* addr;
    bool admitted;
  };
  for (auto c : std::vector<Case>{{"127.0.0.1", true},
                                  {"127.0.0.2", true},
                                  {"::1", true},
                                  {"::ffff:127.0.0.1", true},
                                  {"192.168.64.5", true},
                                  {"::ffff:192.168.64.5", true},
                                  {"192.168.64.6", false},
                                  {"10.0.0.1", false},
                                  {"fe80::1", false}})
    EXPECT_EQ(peers.admits(ip::make_address(c.addr)), c.admitted) << c.addr;
  peers.replace({});
  EXPECT_FALSE(peers.admits(ip::make_address("192.168.64.5")));
}

}  // namespace

TEST(ShutdownSignal, OnceSentEveryLaterWaitEnds) {
  // The channel's one value can be taken by a wait that loses a race and is given up: the
  // signal must still end every wait after it, as a sender that went away does.
  for (bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "sender dropped" : "sent");
    boost::asio::io_context io;
    auto [sender, receiver] = cli::shutdown_channel(io.get_executor());
    EXPECT_FALSE(receiver.sent());
    if (drop_sender) {
      // The moved-to sender is destroyed at the end of this block, so the channel has lost its
      // sender before sent() is checked.
      auto gone = std::move(sender);
    } else {
      sender.send();
    }
    EXPECT_TRUE(receiver.sent());
    int ended = 0;
    // The lambda captures nothing because its temporary is gone before the coroutine finishes; the
    // receiver is copied into the coroutine as a parameter, and the counter outlives the run.
    boost::asio::co_spawn(
        io,
        [](cli::ShutdownReceiver r, int& n) -> boost::asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) {
            co_await r.wait();
            ++n;
          }
        }(receiver, ended),
        boost::asio::detached);
    // The run returns as soon as the coroutine is done. The two-second cap turns a wait that never
    // ends into a count below 3 instead of a hung test.
    io.run_for(std::chrono::seconds(2));
    EXPECT_EQ(ended, 3);
  }
}
