// Sandbox networking against guest doubles (network namespaces with sshd): SSH tunnels and their
// login attempts, the proxy refresh, hosts files of siblings and members, localnet DNAT, and a
// network agent pass with a guest as the member.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "cli/network_agent.hpp"
#include "daemon/daemon_fixtures.hpp"
#include "logging.hpp"
#include "proxy/lookups.hpp"
#include "sandbox/manager_fixture.hpp"
#include "sandbox/networking/hosts.hpp"
#include "sandbox/networking/members.hpp"
#include "sandbox/networking/refresh.hpp"
#include "sandbox/networking/services.hpp"
#include "sandbox/networking/tunnels.hpp"
#include "sandbox/networking_fakes.hpp"
#include "support/file_server.hpp"
#include "support/guest_double.hpp"
#include "support/prerequisite.hpp"
#include "tov_proxy/server.hpp"

namespace kel_ctrl::test {
namespace {

using namespace std::chrono_literals;
namespace net = sandbox::networking;
using driver::BackendType;

// The guests are created with this password, and the fixture puts it in the environment for the
// tunnel code, so the two have to agree.
constexpr const char* kPassword = "guest-pw-25";

// Returns the output and drops the exit status, so callers judge by the text. The redirection is
// appended to the command, which means that in a list such as "x || true" it applies to the last
// part only.
std::string shell(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ::pclose(p);
  return text;
}

// The doubled braces are fmt's escape, so curl receives %{http_code}. It prints 000 when no HTTP
// answer came, so a dead tunnel gives text that differs from "200" and not an empty string.
std::string http_code(std::uint16_t port) {
  return shell(fmt::format("curl -s -m 5 -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/", port));
}

// Moves on by one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The guests and the daemon's key are shared by every test of the program.
struct Shared {
  // Serves as the HOME of the tests, with the key pair under .tovu/keys. A test that wants no key
  // points HOME at an empty folder instead.
  TempDir keys;
  std::string pub;
  std::unique_ptr<GuestDouble> alpha, beta, gamma;
  Shared() {
    auto dir = keys.path() / ".tovu" / "keys";
    std::filesystem::create_directories(dir);
    // The empty passphrase lets ssh use the key with nobody there to type.
    shell("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "id_tovvm").string());
    std::ifstream in(dir / "id_tovvm.pub");
    std::getline(in, pub);
    alpha = std::make_unique<GuestDouble>(GuestOptions{.password = kPassword, .authorized_key = pub});
    beta = std::make_unique<GuestDouble>(GuestOptions{.password = kPassword, .authorized_key = pub});
    // Gamma has no authorized key, and its hosts file is a FIFO, so a command that reads it blocks
    // until it is killed.
    gamma = std::make_unique<GuestDouble>(GuestOptions{.password = kPassword, .hosts_fifo = true});
    if (alpha->failure().empty()) {
      // The servers listen on the guest's own loopback, so from outside they are reached only
      // through a tunnel (8000 and 8001) or a DNAT rule (3000). A plain connection to the guest's
      // address finds nothing.
      for (int port : {3000, 8000, 8001})
        alpha->spawn(fmt::format("exec /usr/bin/python3 -m http.server {} --bind 127.0.0.1 >/dev/null 2>&1", port));
    }
  }
};
Shared* shared = nullptr;

// Each test gets a manager of its own, but the guests live as long as the suite. Hosts lines and
// firewall rules that one test leaves in a guest are still there for the next.
class NetworkingPeer : public ManagerTest {
 protected:
  // Google Test calls this before it constructs the first fixture, and the home member below
  // already dereferences the pointer during construction.
  static void SetUpTestSuite() { shared = new Shared(); }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  TempDir empty_home;
  ScopedEnv home{"HOME", shared->keys.path().c_str()};
  ScopedEnv password{"TOVU_GUEST_PASSWORD", kPassword};

  void SetUp() override {
    for (auto* g : {shared->alpha.get(), shared->beta.get(), shared->gamma.get()})
      if (!g->failure().empty()) SKIP_MISSING() << "guest double: " << g->failure();
    ManagerTest::SetUp();
    // The seam belongs to the manager's state, so it can only be set once the base SetUp has made
    // the manager.
    state().seams.network = std::make_shared<net::SandboxNetworking>();
    state().network_waits.tunnel_bind_deadline = 5000ms;
    state().network_waits.guest_hosts_command = 4000ms;
    // The web servers start in the background. This polls up to 50 times and passes on in silence
    // if they never answer; the tests that fetch a page would then fail.
    for (int i = 0; i < 50 && http_code_in_guest(8000) != "200"; ++i) std::this_thread::sleep_for(100ms);
  }
  static std::string http_code_in_guest(int port) {
    std::string out;
    // Runs curl inside the guest, where the loopback address means the guest's and not the host's.
    shared->alpha->run(fmt::format("curl -s -m 2 -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/", port), &out);
    return out;
  }
  void live(const std::string& id, const std::string& slug, const GuestDouble& guest) {
    run(make_live(*manager, id, slug, guest.handle(), BackendType::AppleVirt));
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that skipped or failed, and then there may be no manager.
    if (!manager) return;
    for (const auto* id : {"sb-alpha", "sb-beta"}) run(manager->kill_all_tunnels_for_sandbox(id));
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // the restart. The short run lets handlers left over from the killed children finish.
    io.restart();
    io.run_for(200ms);
  }
  // The port is only picked, not held, because ssh has to bind it itself afterwards.
  std::uint16_t free_port() { return *proxy::allocate_host_port(); }
  Result<void> tunnel(const std::string& id, std::uint16_t host, std::uint16_t guest) {
    return run(net::create_ssh_tunnel(*manager, id, host, guest));
  }
  // Tunnels are keyed by sandbox id and guest port, such as sb-alpha-8000, so the host port plays
  // no part in the lookup.
  std::optional<pid_t> tunnel_pid(const std::string& key) {
    auto it = state().ssh_tunnels.map.find(key);
    if (it == state().ssh_tunnels.map.end()) return std::nullopt;
    return it->second.pid();
  }
};

TEST_F(NetworkingPeer, KeyTunnelReachesAnAppOnTheGuestLoopback) {
  const auto& g = *shared->alpha;
  live("sb-alpha", "alpha", g);
  const auto h = free_port();
  logging::LogCapture logs;
  auto made = tunnel("sb-alpha", h, 8000);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(logs.contains(fmt::format("SSH tunnel established via key root@{0}: localhost:{1} -> sandbox sb-alpha:8000 "
                                        "(SSH {0}:22)",
                                        g.guest_ip(), h)));
  EXPECT_EQ(http_code(h), "200");
  const auto known = state().persistence.sandboxes_dir() / "sb-alpha" / "known_hosts";
  // ssh-keygen -F also finds host names stored as hashes, which a plain text search of the file
  // would miss.
  EXPECT_NE(shell(fmt::format("ssh-keygen -F {} -f {}", g.guest_ip(), known.string())).find("ssh-ed25519"),
            std::string::npos);

  // A second call for the key ends the first child.
  const pid_t first = *tunnel_pid("sb-alpha-8000");
  ASSERT_TRUE(tunnel("sb-alpha", free_port(), 8000));
  // A killed child keeps its /proc entry until its parent has waited for it, so this checks that
  // the first ssh was reaped as well as ended.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first)));
  EXPECT_NE(*tunnel_pid("sb-alpha-8000"), first);
}

TEST_F(NetworkingPeer, LoginAttemptsInTurn) {
  const auto& g = *shared->alpha;
  live("sb-alpha", "alpha", g);
  // Hides the fixture's HOME until the test ends, which leaves the password attempts: sshpass
  // first, then askpass.
  ScopedEnv no_key("HOME", empty_home.path().c_str());
  logging::LogCapture logs;

  // No key file: sshpass logs in as tovu.
  const auto h1 = free_port();
  ASSERT_TRUE(tunnel("sb-alpha", h1, 8000));
  EXPECT_TRUE(logs.contains("SSH tunnel established via password tovu (sshpass): localhost:" + std::to_string(h1)));
  EXPECT_EQ(http_code(h1), "200");
  // Kept for the wrong-password block below, which checks that this process is gone.
  const pid_t earlier = *tunnel_pid("sb-alpha-8000");

  std::uint16_t h2 = 0;
  {
    // No sshpass on the search path: that attempt says so, and askpass logs in.
    TempDir bin;
    // The search path now holds ssh and nothing else. The folder is declared before the variable
    // that points to it, so it also outlives it.
    std::filesystem::create_symlink("/usr/bin/ssh", bin.path() / "ssh");
    ScopedEnv path("PATH", bin.path().c_str());
    // The list is built by hand because create_ssh_tunnel moves on to the next attempt, and its
    // success would hide what the first one answered. Without a key, index 0 is the sshpass
    // attempt.
    auto attempts = net::tunnel_attempts({.host_port = free_port(), .guest_port = 8000, .ssh_port = 22,
                                          .guest_ip = g.guest_ip(), .known_hosts = "/dev/null"},
                                         std::nullopt, std::filesystem::path("/nonexistent"));
    auto sshpass = run([](net::TunnelAttempt attempt, sandbox::SandboxManager::State::NetworkWaits waits)
                           -> boost::asio::awaitable<std::string> {
      auto r = co_await net::run_tunnel_attempt(attempt, 1, waits);
      co_return r ? std::string("bound") : r.error();
    }(attempts[0], state().network_waits));
    EXPECT_EQ(sshpass, "password tovu (sshpass): program not found");
    h2 = free_port();
    // Uses guest port 8001, and so another key, which leaves the tunnel to 8000 standing for the
    // blocks below.
    ASSERT_TRUE(tunnel("sb-alpha", h2, 8001));
    EXPECT_TRUE(logs.contains("SSH tunnel established via password tovu (askpass): localhost:" + std::to_string(h2)));
  }
  // Has to wait until the block has ended: curl is not on the reduced search path, so the check
  // would fail inside it even with a working tunnel.
  EXPECT_EQ(http_code(h2), "200");

  {
    // Wrong password, no key: only the last failure is named, and the earlier tunnel is gone.
    ScopedEnv wrong("TOVU_GUEST_PASSWORD", "not-the-password");
    auto failed = tunnel("sb-alpha", free_port(), 8000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::CommandExecutionFailed);
    const auto text = failed.error().text();
    EXPECT_NE(text.find("(last: password tovu (askpass): ssh exited 255 before binding: "), std::string::npos) << text;
    EXPECT_EQ(text.find("sshpass"), std::string::npos) << text;
    // An error text can end up in logs, so the password that was tried must not appear in it.
    EXPECT_EQ(text.find("not-the-password"), std::string::npos);
    EXPECT_FALSE(tunnel_pid("sb-alpha-8000"));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(earlier)));
  }

  {
    // Someone else listens on 127.0.0.1 at the host port: the probe reaches that listener, which is
    // not the child's, so the attempts fail (ssh exits, or binds ::1 only and runs to the deadline)
    // and nothing is stored.
    boost::asio::io_context other;
    // Port 0 lets the kernel choose, and this constructor binds and listens at once. The
    // io_context never runs, yet connections succeed from the backlog, so a probe that only tried
    // to connect would take this listener for the tunnel.
    boost::asio::ip::tcp::acceptor squatter(other, {boost::asio::ip::address_v4::loopback(), 0});
    const auto taken = squatter.local_endpoint().port();
    auto failed = tunnel("sb-alpha", taken, 8000);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find(fmt::format("bind [127.0.0.1]:{}: Address already in use", taken)),
              std::string::npos)
        << failed.error().text();
    EXPECT_FALSE(tunnel_pid("sb-alpha-8000"));
  }

  {
    // A guest that drops SSH packets: each attempt is killed at the deadline.
    ASSERT_EQ(g.run("iptables -I INPUT -p tcp --dport 22 -j DROP"), 0);
    const auto h = free_port();
    auto failed = tunnel("sb-alpha", h, 8000);
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // shared guest unreachable over SSH for later tests. A dropped packet gets no reply, so ssh
    // waits instead of exiting and the deadline has to end it.
    g.run("iptables -D INPUT -p tcp --dport 22 -j DROP");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find(fmt::format("host port {} did not bind within 6s: host port never bound", h)),
              std::string::npos)
        << failed.error().text();
    EXPECT_FALSE(tunnel_pid("sb-alpha-8000"));
  }
}

TEST_F(NetworkingPeer, RefreshGivesEveryEntryALiveForward) {
  live("sb-alpha", "alpha", *shared->alpha);
  auto& index = state().proxy_index;
  // Recorded ports nothing listens on (as after a restart of the daemon): the tunnels come back
  // on them, so addresses handed out before still lead to the app.
  std::map<std::string, std::uint16_t> recorded;
  // Guest port 0 cannot be forwarded, so ccc333 is the entry that fails while the other two come
  // back. One failure must not stop the rest.
  for (auto [sub, port] : std::vector<std::pair<std::string, std::uint16_t>>{{"aaa111", 8000}, {"bbb222", 8001},
                                                                               {"ccc333", 0}}) {
    recorded[sub] = free_port();
    ASSERT_TRUE(run(index.add_proxy(sub, {.sandbox_id = "sb-alpha", .port = port, .host_port = recorded[sub]})));
  }
  logging::LogCapture logs;
  run(net::refresh_proxy_ports_after_restart(*manager, "sb-alpha"));
  EXPECT_TRUE(logs.contains("Failed to recreate SSH tunnel for proxy ccc333 after restart: "));
  EXPECT_TRUE(logs.contains(
      fmt::format("Recreated SSH tunnel for proxy aaa111 after restart: guest 8000 -> host {}", recorded["aaa111"])));
  // Covers ccc333 as well: an entry whose tunnel could not be made keeps its recorded host port.
  for (const auto& [sub, port] : recorded) {
    auto entry = run(index.get_proxy_by_subdomain(sub));
    ASSERT_TRUE(entry && entry->host_port) << sub;
    EXPECT_EQ(*entry->host_port, port) << sub;
  }
  EXPECT_EQ(http_code(recorded["aaa111"]), "200");
  EXPECT_EQ(http_code(recorded["bbb222"]), "200");

  // Two refreshes at once: afterwards every recorded port is served by the live tunnel.
  auto one = boost::asio::co_spawn(io, net::refresh_proxy_ports_after_restart(*manager, "sb-alpha"), boost::asio::use_future);
  auto two = boost::asio::co_spawn(io, net::refresh_proxy_ports_after_restart(*manager, "sb-alpha"), boost::asio::use_future);
  // The futures are polled with a zero wait because this thread also drives the io_context. A
  // blocking get() would wait for work that nobody runs.
  ASSERT_TRUE(run_until(io, [&] { return one.wait_for(0s) == std::future_status::ready &&
                                         two.wait_for(0s) == std::future_status::ready; }, 60s));
  // The port is looked up again, since what counts is that the entry and the live tunnel agree,
  // whichever refresh finished last.
  for (const auto& sub : {"aaa111", "bbb222"}) {
    auto entry = run(index.get_proxy_by_subdomain(sub));
    ASSERT_TRUE(entry && entry->host_port);
    EXPECT_EQ(http_code(*entry->host_port), "200") << sub;
  }
  // One tunnel each for 8000 and 8001: the overlapping refreshes left no extra entry, and ccc333
  // has none.
  EXPECT_EQ(state().ssh_tunnels.map.size(), 2u);
}

TEST_F(NetworkingPeer, SiblingHostsFiles) {
  const auto &a = *shared->alpha, &b = *shared->beta;
  // Seeds three older lines that name beta. Going by the checks below, the sync removes the IPv4
  // line where beta is the first name, and keeps both the one where it comes second and the IPv6
  // one.
  ASSERT_EQ(a.run("printf '10.88.0.7 beta extra\\n10.88.0.7 extra beta\\nfe80::1 beta\\n' >> /etc/hosts"), 0);
  // Served first, and its hosts file never answers a read.
  live("sb-0gamma", "gamma", *shared->gamma);
  live("sb-alpha", "alpha", a);
  live("sb-beta", "beta", b);
  // The slug has capitals and an underscore, which a host name does not allow, so it must be
  // missing from the hosts files below.
  auto bad = std::make_shared<GuestScript>();
  run(make_live(*manager, "sb-bad", "Bad_Slug",
                std::make_unique<RecordingHandle>(bad, driver::VmAddresses{"10.9.9.1", "10.9.9.2"}),
                BackendType::AppleVirt));
  // The address carries shell text after the IP. It must not reach a hosts file, and the check for
  // the file "pwned" shows that no shell ran the touch.
  run(make_live(*manager, "sb-evil", "evil",
                std::make_unique<RecordingHandle>(std::make_shared<GuestScript>(),
                                                  driver::VmAddresses{"10.9.9.1", "1.2.3.4; touch pwned"}),
                BackendType::AppleVirt));
  logging::LogCapture logs;
  run(net::sync_firecracker_siblings_etc_hosts(*manager));
  EXPECT_TRUE(logs.contains("Timed out syncing sibling /etc/hosts on sb-0gamma after 10 seconds"));
  // Alpha has four siblings: gamma, beta, Bad_Slug and evil. The last two are left out, which
  // makes 2. The line also shows that gamma's timeout did not end the pass for the others.
  EXPECT_TRUE(logs.contains("Synced 2 sibling /etc/hosts entries on sb-alpha"));

  std::string found;
  // getent asks the guest's resolver, so this proves that the name works there and not just that a
  // line was written. The address is the text before the first space.
  b.run("getent hosts alpha", &found);
  EXPECT_EQ(found.substr(0, found.find(' ')), a.guest_ip()) << found;
  const auto hosts_a = a.hosts();
  EXPECT_EQ(hosts_a.find("10.88.0.7 beta extra"), std::string::npos) << hosts_a;
  EXPECT_NE(hosts_a.find("10.88.0.7 extra beta"), std::string::npos);
  EXPECT_NE(hosts_a.find("fe80::1 beta"), std::string::npos);
  EXPECT_NE(hosts_a.find(b.guest_ip() + " beta\n"), std::string::npos);
  for (const auto& hosts : {hosts_a, b.hosts()}) {
    EXPECT_EQ(hosts.find("Bad_Slug"), std::string::npos);
    EXPECT_EQ(hosts.find("1.2.3.4"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  // The abandoned command was killed: nothing of it still waits on the FIFO.
  EXPECT_EQ(shell("pgrep -f '^sh -c tmp=' || true"), "");
}

TEST_F(NetworkingPeer, MemberHostsFiles) {
  const auto &a = *shared->alpha, &b = *shared->beta;
  live("sb-alpha", "alpha", a);
  live("sb-beta", "beta", b);
  logging::LogCapture logs;
  const std::set<std::string> members{"sb-alpha", "sb-beta"};
  // Three services go in and one entry comes out: Bad_Name is no valid host name, and the second
  // api is a duplicate. The first one wins, so api points to alpha and not to beta.
  run(net::sync_sdn_service_etc_hosts_for_members(*manager, members,
                                                  {{"api", "sb-alpha"}, {"Bad_Name", "sb-alpha"}, {"api", "sb-beta"}}));
  EXPECT_TRUE(logs.contains("Synced 1 SDN service host entry into 2 sandboxes"));
  std::string found;
  b.run("getent hosts api", &found);
  EXPECT_EQ(found.substr(0, found.find(' ')), a.guest_ip()) << found;
  EXPECT_NE(b.hosts().find(a.guest_ip() + " api # tovu-sdn-service\n"), std::string::npos);

  // The log counts the names as passed, 2, while the repeated name gives a single line in the
  // file.
  run(net::sync_sdn_proxy_services_etc_hosts_for_members(*manager, members, {"db", "db"}));
  EXPECT_TRUE(logs.contains("Synced 2 SDN proxy host aliases into 2 sandboxes"));
  const auto hosts = a.hosts();
  EXPECT_EQ(count_of(hosts, " db # tovu-sdn-service"), 1u) << hosts;
  // A proxy alias points to the host's side of the guest's network, whereas the service names
  // above point to the sandbox that offers them.
  EXPECT_NE(hosts.find(a.host_ip() + " db # tovu-sdn-service\n"), std::string::npos) << hosts;
}

TEST_F(NetworkingPeer, LocalnetDnatReachesTheGuestLoopback) {
  const auto& g = *shared->alpha;
  live("sb-alpha", "alpha", g);
  const auto url = fmt::format("curl -s -m 3 -o /dev/null -w '%{{http_code}}' http://{}:3000/", g.guest_ip());
  EXPECT_NE(shell(url), "200") << "listens on the guest's loopback only";
  auto lease = run(manager->lease_shared("sb-alpha"));
  ASSERT_TRUE(lease);
  logging::LogCapture logs;
  // Called twice on purpose: both calls must report OK, yet the rule listing below may hold the
  // port only once.
  run(manager->ensure_localnet_dnat(BackendType::AppleVirt, lease->handle(), "sb-alpha", {3000}));
  run(manager->ensure_localnet_dnat(BackendType::AppleVirt, lease->handle(), "sb-alpha", {3000}));
  EXPECT_EQ(logs.count(spdlog::level::info, "Localnet DNAT setup for sandbox sb-alpha (ports=[3000]): OK"), 2u);
  EXPECT_EQ(shell(url), "200");
  std::string rules;
  g.run("iptables -t nat -S PREROUTING", &rules);
  // The trailing space keeps a longer port such as 30001 from matching.
  EXPECT_EQ(count_of(rules, "--dport 3000 "), 1u) << rules;
}

}  // namespace
}  // namespace kel_ctrl::test

namespace kel_ctrl::test {
namespace {

// One network agent pass with alpha as a member: the line of the service alpha offers, the line
// of a remote service at alpha's gateway, and that service reached from the guest by name
// through the sidecar, which serves member guests but not other addresses.
TEST_F(NetworkingPeer, AgentPassWritesServiceAndProxyLines) {
  const auto& a = *shared->alpha;
  live("sb-alpha", "alpha", a);
  ScopedEnv bind{"TOV_PROXY_BIND", "127.0.0.1:0"};
  ScopedEnv relays{"TOV_PROXY_RELAYS", ""};
  TempDir site;
  daemon_test::spit(site.path() / "hello.txt", "hello from far away\n");
  const auto web = FileServer::start(site.path());
  ASSERT_TRUE(web) << "the remote web server did not start";
  const auto remote_port = web->port();
  // The far side runs in this process, on the same io_context: a web server with a proxy server in
  // front, reached through the connection URL put into the service entry below.
  auto remote = run(tov_proxy::Server::start_with_host("127.0.0.1", remote_port, std::nullopt));
  ASSERT_TRUE(remote) << remote.error().joined();
  // The sandbox sb-far does not exist in this manager, so the service can be reached only through
  // its connection URL. The local one has no URL and names alpha instead.
  const auto remote_service = nlohmann::json{{"name", "db"}, {"port", remote_port}, {"sandbox_kind", "local"},
                                             {"sandbox_ref", "sb-far"}, {"connection_url", remote->connection_url()}};
  const auto local_service =
      nlohmann::json{{"name", "web"}, {"port", 8000}, {"sandbox_kind", "local"}, {"sandbox_ref", "sb-alpha"}};
  daemon_test::DevCloud cloud(
      {"--member", "local:sb-alpha", "--service", local_service.dump(), "--service", remote_service.dump()});

  cli::NetworkAgentArgs args;
  args.listen_host = a.host_ip();  // the remote service's own port is taken on loopback
  // Both maps belong to the caller and keep the servers and dial tasks of the pass alive after it
  // returns, until the end of the test stops them.
  cli::ExposedMap exposed;
  cli::DialMap dials;
  logging::LogCapture logs;
  auto pass = run(cli::network_agent_reconcile(*manager, cloud.url(), "tok", args, exposed, dials));
  ASSERT_TRUE(pass) << pass.error().message();
  // One service each way: web, which alpha offers, is exposed, and the remote db is dialed.
  EXPECT_EQ(exposed.size(), 1u);
  EXPECT_EQ(dials.tasks.size(), 1u);
  const auto hosts = a.hosts();
  // The two names differ in where they lead: web goes to the guest itself, db to the host address
  // on which the agent listens for the remote service.
  EXPECT_NE(hosts.find(a.guest_ip() + " web # tovu-sdn-service\n"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find(a.host_ip() + " db # tovu-sdn-service\n"), std::string::npos) << hosts;

  // The guest reaches the remote service by name; the host's own address is not served.
  auto fetched = std::async(std::launch::async, [&] {
    std::string out;
    a.run(fmt::format("curl -s -m 10 http://db:{}/hello.txt", remote_port), &out);
    return out;
  });
  run_until(io, [&] { return fetched.wait_for(0s) == std::future_status::ready; });
  EXPECT_EQ(fetched.get(), "hello from far away\n");
  auto refused = std::async(std::launch::async, [&] {
    return shell(fmt::format("curl -s -m 5 http://{}:{}/hello.txt", a.host_ip(), remote_port));
  });
  run_until(io, [&] { return refused.wait_for(0s) == std::future_status::ready; });
  // Looks for the page's text instead of an error, because curl is silent here and the way the
  // connection is turned away does not matter.
  EXPECT_EQ(refused.get().find("hello"), std::string::npos);

  // Stopped in order while the io_context can still run: first the dials that lead to the remote
  // server, then the exposed servers, and the remote one last.
  for (auto& [key, task] : dials.tasks) task.abort();
  for (auto& [key, entry] : exposed) (void)run(entry.server.shutdown());
  (void)run(remote->shutdown());
}

}  // namespace
}  // namespace kel_ctrl::test
