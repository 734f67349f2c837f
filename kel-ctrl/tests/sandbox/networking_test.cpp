// Sandbox networking without guests: hosts scripts and the alias rule, the DNAT command and its
// outcomes, tunnel attempts and teardown, member handles, and the syncs over recording handles.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "proc/child.hpp"
#include "sandbox/manager_fixture.hpp"
#include "sandbox/networking/hosts.hpp"
#include "sandbox/networking/localnet_dnat.hpp"
#include "sandbox/networking/members.hpp"
#include "sandbox/networking/services.hpp"
#include "sandbox/networking/tunnels.hpp"
#include "sandbox/networking_fakes.hpp"
#include "sandbox/owner_record.hpp"

namespace kel_ctrl::test {
namespace {

using namespace std::chrono_literals;
namespace net = sandbox::networking;
using driver::BackendType;
using driver::HostEntry;

// Each entry is a filter step followed by an append on a temporary copy, and the copy is written
// back with cat, so /etc/hosts is rewritten in place instead of being swapped for another file.
// The steps are joined by semicolons because grep -v exits non-zero when no line is left, which
// must not stop the script.
TEST(HostsScript, BothFormsByteExact) {
  const std::string prefix = R"x(sh -c 'tmp=$(mktemp); cat /etc/hosts > "$tmp"; )x";
  const std::string suffix = R"x(cat "$tmp" > /etc/hosts; rm -f "$tmp"; )x";
  // The trailing space of each literal is part of the script, so the lengths catch an edit to the
  // expected text itself.
  EXPECT_EQ(prefix.size(), 47u);
  EXPECT_EQ(suffix.size(), 39u);
  const std::vector<HostEntry> two{{"alpha", "10.88.0.101"}, {"beta", "10.88.0.102"}};
  EXPECT_EQ(net::hosts_script(two, net::HostsScriptForm::Sibling),
            prefix +
                R"x(grep -vE "^[[:space:]]*[0-9.]+[[:space:]]+alpha([[:space:]]|$)" "$tmp" > "$tmp.next"; mv "$tmp.next" "$tmp"; echo "10.88.0.101 alpha" >> "$tmp"; )x"
                R"x(grep -vE "^[[:space:]]*[0-9.]+[[:space:]]+beta([[:space:]]|$)" "$tmp" > "$tmp.next"; mv "$tmp.next" "$tmp"; echo "10.88.0.102 beta" >> "$tmp"; )x" +
                suffix + "'");
  const std::vector<HostEntry> db{{"db", "192.168.64.1"}};
  // The replace form tags its lines with a trailing comment. The alias is still followed by a
  // space, so the same pattern finds the line on the next run and replaces it instead of adding a
  // second one.
  EXPECT_EQ(net::hosts_replace_script(db),
            prefix +
                R"x(grep -vE "^[[:space:]]*[0-9.]+[[:space:]]+db([[:space:]]|$)" "$tmp" > "$tmp.next"; mv "$tmp.next" "$tmp"; echo "192.168.64.1 db # tovu-sdn-service" >> "$tmp"; )x" +
                suffix + "'");
  // No entries still gives a complete script that copies the file out and back, so a caller that
  // wants no work done has to skip the call.
  EXPECT_EQ(net::hosts_replace_script({}), prefix + suffix + "'");
  // What could leave its place in the root shell line is never written.
  const std::vector<HostEntry> hostile{{"evil", "1.2.3.4; touch pwned"}, {"Bad_Slug", "10.0.0.1"}, {"x'y", "10.0.0.1"}};
  // The three entries fail for different reasons: shell text in the address, capitals and an
  // underscore in the alias, and a quote that would close the sh -c string. Each is dropped
  // singly, which leaves the same script as an empty list.
  EXPECT_EQ(net::hosts_replace_script(hostile), prefix + suffix + "'");
}

// An alias is one lowercase DNS label: 1 to 63 letters, digits or hyphens, with no hyphen at
// either end. The 63 and 64 character cases pin the upper bound.
TEST(HostsScript, AliasAndAddressRules) {
  struct Case {
    std::string alias;
    bool valid;
  };
  for (const auto& [alias, valid] : std::vector<Case>{{"alpha", true},
                                                      {"a", true},
                                                      {"web-1", true},
                                                      {std::string(63, 'a'), true},
                                                      {std::string(64, 'a'), false},
                                                      {"", false},
                                                      {"-web", false},
                                                      {"web-", false},
                                                      {"Web", false},
                                                      {"my_db", false},
                                                      {"a.b", false},
                                                      {"a b", false}}) {
    EXPECT_EQ(net::valid_hosts_alias(alias), valid) << alias;
  }
  for (std::string ok : {"10.88.0.7", "fe80::1", "::1"}) EXPECT_TRUE(net::valid_hosts_address(ok)) << ok;
  for (std::string bad : {"", "1.2.3.4; touch pwned", "host.local", "1.2.3", "10.0.0.1 ", "$(id)"})
    EXPECT_FALSE(net::valid_hosts_address(bad)) << bad;
}

TEST(LocalnetDnat, CommandByteExact) {
  const std::string prefix = "sudo sysctl -w net.ipv4.conf.all.route_localnet=1 2>/dev/null; ";
  EXPECT_EQ(prefix.size(), 63u);
  // The -C check runs first and -A appends only if it fails, so repeating the command does not
  // pile up duplicate rules. The port stays the same on both sides, and since pieces end in a
  // semicolon, the exit code of the whole line is that of the last port.
  auto piece = [](int p) {
    return fmt::format(
        "sudo iptables -t nat -C PREROUTING -p tcp --dport {0} -j DNAT --to-destination 127.0.0.1:{0} 2>/dev/null || "
        "sudo iptables -t nat -A PREROUTING -p tcp --dport {0} -j DNAT --to-destination 127.0.0.1:{0}; ",
        p);
  };
  const std::vector<std::uint16_t> ports{3000, 8080};
  EXPECT_EQ(net::localnet_dnat_command(ports), prefix + piece(3000) + piece(8080));
  EXPECT_EQ(net::format_port_list(ports), "[3000, 8080]");
}

// Key logins come before password logins, and root before tovu. The password may travel only in
// the environment, because arguments show up in process listings.
TEST(TunnelAttempts, OrderArgumentsLabelsAndWhereThePasswordGoes) {
  ScopedEnv pw("TOVU_GUEST_PASSWORD", "s3cret-pw");
  // The three ports differ so that a swap shows: 40001 is the local end, 8000 the port reached
  // from inside the guest, and 2222 the SSH server.
  const net::TunnelTarget t{.host_port = 40001, .guest_port = 8000, .ssh_port = 2222, .guest_ip = "10.0.0.2",
                            .known_hosts = "/data/sandboxes/sb-1/known_hosts"};
  // accept-new stores an unknown host key but refuses a changed one, and the separate known_hosts
  // path keeps guest keys out of the user's own file. ExitOnForwardFailure makes ssh exit when the
  // local port cannot be bound, instead of staying connected without a forward.
  const std::vector<std::string> base{"-N", "-L", "40001:localhost:8000", "-p", "2222", "-o",
                                      "StrictHostKeyChecking=accept-new", "-o",
                                      "UserKnownHostsFile=/data/sandboxes/sb-1/known_hosts", "-o",
                                      "ConnectTimeout=10", "-o", "ExitOnForwardFailure=yes"};
  // The head exists for sshpass, whose own "-e ssh" must stand before the ssh options.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), base.begin(), base.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  auto attempts = net::tunnel_attempts(t, std::filesystem::path("/home/u/.tovu/keys/id_tovvm"),
                                       std::filesystem::path("/tmp/tovu-askpass-0/.tovu_askpass"));
  ASSERT_EQ(attempts.size(), 4u);
  // BatchMode turns a would-be prompt into a failure, so the next attempt can follow.
  // IdentitiesOnly keeps unrelated agent keys from being offered.
  const std::vector<std::string> key_tail{"-i", "/home/u/.tovu/keys/id_tovvm", "-o", "IdentitiesOnly=yes", "-o",
                                          "BatchMode=yes", "-o", "PreferredAuthentications=publickey"};
  // BatchMode is absent here because it would switch off password entry as well.
  const std::vector<std::string> pw_tail{"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
                                         "tovu@10.0.0.2"};
  struct Want {
    std::string label, program;
    std::vector<std::string> args;
    proc::Env env;
  };
  auto key_args = [&](std::string target) {
    auto tail = key_tail;
    tail.push_back(std::move(target));
    return with({}, tail);
  };
  // sshpass -e reads SSHPASS. For the askpass attempt, SSH_ASKPASS_REQUIRE=force makes ssh call
  // the helper even when a terminal is present.
  const std::vector<Want> want{
      {"key root@10.0.0.2", "ssh", key_args("root@10.0.0.2"), {}},
      {"key tovu@10.0.0.2", "ssh", key_args("tovu@10.0.0.2"), {}},
      {"password tovu (sshpass)", "sshpass", with({"-e", "ssh"}, pw_tail), {{"SSHPASS", "s3cret-pw"}}},
      {"password tovu (askpass)", "ssh", with({}, pw_tail),
       {{"SSH_ASKPASS", "/tmp/tovu-askpass-0/.tovu_askpass"},
        {"SSH_ASKPASS_REQUIRE", "force"},
        {"DISPLAY", ":"},
        {"TOVU_ASKPASS_PASSWORD", "s3cret-pw"}}}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(attempts[i].label, want[i].label);
    // The command is dereferenced next, so a missing one has to end the test here.
    ASSERT_TRUE(attempts[i].command);
    const auto& c = *attempts[i].command;
    EXPECT_EQ(c.program, want[i].program);
    EXPECT_EQ(c.args, want[i].args);
    EXPECT_EQ(c.env, want[i].env);
    EXPECT_TRUE(c.inherit_env);
    EXPECT_EQ(c.in, proc::Stdio::Null);
    EXPECT_EQ(c.out, proc::Stdio::Null);
    // Standard error is the one stream kept, which leaves ssh's reason for failing readable.
    EXPECT_EQ(c.err, proc::Stdio::Pipe);
    for (const auto& a : c.args) EXPECT_EQ(a.find("s3cret-pw"), std::string::npos) << a;
  }

  // Without the key file only the password attempts; a helper that cannot be written is that
  // attempt's failure.
  auto without = net::tunnel_attempts(t, std::nullopt, std::unexpected(AppError::internal_error("askpass: denied")));
  // A missing key removes both key attempts from the list, while the failed helper keeps its
  // place: an entry without a command, whose failure text is the label followed by the error.
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[0].label, "password tovu (sshpass)");
  EXPECT_FALSE(without[1].command);
  EXPECT_EQ(without[1].failure, "password tovu (askpass): Internal error: askpass: denied");
}

TEST(TunnelAttempts, KeyFileUnderHomeElseWorkingDirectory) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(net::tovvm_key_path(), std::filesystem::path("/home/someone/.tovu/keys/id_tovvm"));
  }
  // The sandbox id and the port joined by a hyphen form the key under which the tunnel tests below
  // register their processes.
  EXPECT_EQ(net::tunnel_key("sb-1", 8080), "sb-1-8080");
}

// Puts the networking implementation into the manager's seam and lets it talk to recording
// handles, so the tests read the commands a guest would have been given.
class NetworkingTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    state().seams.network = std::make_shared<net::SandboxNetworking>();
    // Short waits let the hanging-guest cases end quickly. The log lines expected below still say
    // 10 and 60 seconds, so that wording does not follow these values.
    state().network_waits.guest_hosts_command = 300ms;
    state().network_waits.backend_hosts_sync = 300ms;
    state().network_waits.localnet_dnat = 300ms;
  }
  // The returned script is shared with the handle that moves into the manager, so a test can still
  // change its answer or make it hang, and read what it saw. Passing nullopt stands for a guest
  // without addresses.
  std::shared_ptr<GuestScript> live(std::string id, std::string slug, std::optional<driver::VmAddresses> addrs,
                                    BackendType kind = BackendType::AppleVirt) {
    auto script = std::make_shared<GuestScript>();
    run(make_live(*manager, id, slug, std::make_unique<RecordingHandle>(script, std::move(addrs)), kind));
    return script;
  }
  // Signal 0 only probes the pid. An exited child that has not been waited for still answers, so
  // true for a tunnel process means it was reaped as well as ended.
  static bool gone(pid_t pid) { return ::kill(pid, 0) == -1; }
};

TEST_F(NetworkingTest, KillByExactKeyAndBySandbox) {
  // The keys are prefixes of one another on purpose: "sb-1-80" begins "sb-1-8080", and "sb-1"
  // begins "sb-10-22". A loose prefix match would kill too much in either call.
  pid_t p80 = tunnel("sb-1-80"), p8080 = tunnel("sb-1-8080"), other = tunnel("sb-10-22");
  logging::LogCapture logs;
  run(manager->kill_ssh_tunnel("sb-1", 80));
  EXPECT_TRUE(gone(p80));
  EXPECT_FALSE(gone(p8080));
  EXPECT_EQ(logs.count(spdlog::level::info, "Killed SSH tunnel: sb-1-80"), 1u);
  run(manager->kill_ssh_tunnel("sb-1", 80));  // no entry: nothing, not even a line
  EXPECT_EQ(logs.count(spdlog::level::info, "Killed SSH tunnel"), 1u);

  run(manager->kill_all_tunnels_for_sandbox("sb-1"));
  EXPECT_TRUE(gone(p8080));
  EXPECT_FALSE(gone(other));
  EXPECT_EQ(state().ssh_tunnels.map.size(), 1u);
}

TEST_F(NetworkingTest, RestartAndDeleteEndTheSandboxTunnels) {
  create_live("sb-00000021");
  pid_t before = tunnel("sb-00000021-80");
  ASSERT_TRUE(run(manager->restart_sandbox("sb-00000021")));
  EXPECT_TRUE(gone(before));
  // A second tunnel is needed because the restart already ended the first, so delete has to show
  // its own teardown.
  pid_t again = tunnel("sb-00000021-8080");
  ASSERT_TRUE(run(manager->delete_sandbox("sb-00000021")));
  EXPECT_TRUE(gone(again));
  EXPECT_TRUE(state().ssh_tunnels.map.empty());
}

TEST_F(NetworkingTest, DnatOnlyForGuestsAndItsOutcomes) {
  auto guest = live("sb-d", "d", std::nullopt);
  auto host_proc = std::make_shared<GuestScript>();
  RecordingHandle host_handle(host_proc, std::nullopt);
  // These back ends return before anything is executed, even though a port is given.
  for (auto kind : {BackendType::SandboxExec, BackendType::Wasix, BackendType::WasiP2})
    run(manager->ensure_localnet_dnat(kind, host_handle, "sb-h", {3000}));
  EXPECT_TRUE(host_proc->seen().empty());

  RecordingHandle handle(guest, std::nullopt);
  logging::LogCapture logs;
  // An empty port list also runs nothing, not even the sysctl.
  run(manager->ensure_localnet_dnat(BackendType::AppleVirt, handle, "sb-d", {}));
  EXPECT_TRUE(guest->seen().empty());
  run(manager->ensure_localnet_dnat(BackendType::AppleVirt, handle, "sb-d", {3000, 8080}));
  // Both ports go to the guest in a single command.
  ASSERT_EQ(guest->seen().size(), 1u);
  EXPECT_EQ(guest->seen()[0], net::localnet_dnat_command(std::vector<std::uint16_t>{3000, 8080}));
  EXPECT_TRUE(logs.contains("Localnet DNAT setup for sandbox sb-d (ports=[3000, 8080]): OK"));

  // 250 two-byte characters: the warning keeps 200 characters.
  std::string long_output;
  for (int i = 0; i < 250; ++i) long_output += "\xc3\xa9";
  guest->answer = models::ExecuteCommandResponse{.output = long_output, .exit_code = 1};
  run(manager->ensure_localnet_dnat(BackendType::AppleVirt, handle, "sb-d", {3000}));
  EXPECT_TRUE(logs.contains("Localnet DNAT setup for sandbox sb-d (ports=[3000]): exit_code=1 output=" +
                            long_output.substr(0, 400)));
  // Each character takes two bytes, so 200 characters are 400 bytes and 402 bytes would be the
  // 201st. A cut at 200 bytes would keep only 100 characters and fail the check above.
  EXPECT_FALSE(logs.contains(long_output.substr(0, 402)));

  guest->hang = true;
  run(manager->ensure_localnet_dnat(BackendType::AppleVirt, handle, "sb-d", {3000}));
  EXPECT_EQ(logs.count(spdlog::level::warn, "Localnet DNAT setup timed out for sandbox sb-d after 60 seconds"), 1u);
}

TEST_F(NetworkingTest, SiblingSyncWritesOnlyWhatIsSafe) {
  auto alpha = live("sb-a", "alpha", driver::VmAddresses{"10.88.0.1", "10.88.0.101"});
  logging::LogCapture logs;
  run(net::sync_firecracker_siblings_etc_hosts(*manager));
  EXPECT_TRUE(alpha->seen().empty()) << "a single sibling gets nothing";

  auto beta = live("sb-b", "beta", driver::VmAddresses{"10.88.0.1", "10.88.0.102"});
  auto bad = live("sb-c", "Bad_Slug", driver::VmAddresses{"10.88.0.1", "10.88.0.103"});
  auto evil = live("sb-d", "evil", driver::VmAddresses{"10.88.0.1", "1.2.3.4; touch pwned"});
  auto none = live("sb-e", "noaddr", std::nullopt);
  run(net::sync_firecracker_siblings_etc_hosts(*manager));
  using F = net::HostsScriptForm;
  // The expected lists leave out the receiver itself, so alpha is told of beta and the reverse.
  // The guests with a bad slug or a bad address are not listed for others but still receive both
  // valid entries, and the one without an address is neither listed nor written to.
  const std::vector<HostEntry> a{{"alpha", "10.88.0.101"}}, b{{"beta", "10.88.0.102"}},
      ab{{"alpha", "10.88.0.101"}, {"beta", "10.88.0.102"}};
  EXPECT_EQ(alpha->seen(), std::vector<std::string>{net::hosts_script(b, F::Sibling)});
  EXPECT_EQ(beta->seen(), std::vector<std::string>{net::hosts_script(a, F::Sibling)});
  EXPECT_EQ(bad->seen(), std::vector<std::string>{net::hosts_script(ab, F::Sibling)});
  EXPECT_EQ(evil->seen(), std::vector<std::string>{net::hosts_script(ab, F::Sibling)});
  EXPECT_TRUE(none->seen().empty());
  EXPECT_EQ(logs.count(spdlog::level::info, "Synced 1 sibling /etc/hosts entry on sb-a"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::info, "Synced 2 sibling /etc/hosts entries on sb-c"), 1u);

  // A back end that writes the entries itself gets no script; a hanging guest is abandoned and
  // the next one served; a non-zero exit is reported.
  alpha->backend_writes_hosts = true;
  beta->hang = true;
  bad->answer = models::ExecuteCommandResponse{.stderr = "denied", .exit_code = 2};
  run(net::sync_firecracker_siblings_etc_hosts(*manager));
  // The count is still the one script from the first round.
  EXPECT_EQ(alpha->seen().size(), 1u);
  EXPECT_TRUE(logs.contains("Synced 1 sibling /etc/hosts entry on sb-a via backend"));
  EXPECT_TRUE(logs.contains("Timed out syncing sibling /etc/hosts on sb-b after 10 seconds"));
  EXPECT_TRUE(logs.contains("Sibling /etc/hosts sync returned non-zero on sb-c: exit=2, stderr=denied"));
  EXPECT_EQ(evil->seen().size(), 2u);
}

TEST_F(NetworkingTest, MemberSyncsOverRecordingHandles) {
  auto alpha = live("sb-a", "alpha", driver::VmAddresses{"192.168.64.1", "192.168.64.11"});
  auto beta = live("sb-b", "beta", driver::VmAddresses{"192.168.64.1", "192.168.64.12"});
  auto outsider = live("sb-o", "out", driver::VmAddresses{"192.168.64.1", "192.168.64.13"});
  logging::LogCapture logs;
  // A service without members writes nothing, not even to the sandbox that hosts it.
  run(net::sync_sdn_service_etc_hosts_for_members(*manager, {}, {{"api", "sb-a"}}));
  EXPECT_TRUE(alpha->seen().empty());

  const std::set<std::string> members{"sb-a", "sb-b", "sb-gone"};
  // One of the four pairs survives: Bad_Name breaks the alias rule, the second api loses to the
  // first, and sb-nowhere has no handle to take an address from. sb-gone is not live either, hence
  // two sandboxes in the log line.
  run(net::sync_sdn_service_etc_hosts_for_members(
      *manager, members, {{"api", "sb-a"}, {"Bad_Name", "sb-a"}, {"api", "sb-b"}, {"cache", "sb-nowhere"}}));
  const auto service = net::hosts_replace_script(std::vector<HostEntry>{{"api", "192.168.64.11"}});
  EXPECT_EQ(alpha->seen(), std::vector<std::string>{service});
  // Both members get the same script, so sb-a also receives the entry for its own service, unlike
  // in the sibling sync.
  EXPECT_EQ(beta->seen(), std::vector<std::string>{service});
  EXPECT_TRUE(outsider->seen().empty());
  EXPECT_TRUE(logs.contains("Synced 1 SDN service host entry into 2 sandboxes"));

  beta->answer = models::ExecuteCommandResponse{.stderr = "ro", .exit_code = 1};
  run(net::sync_sdn_proxy_services_etc_hosts_for_members(*manager, members, {"db", "db", "My_Db"}));
  const auto proxy = net::hosts_replace_script(std::vector<HostEntry>{{"db", "192.168.64.1"}, {"db", "192.168.64.1"}});
  EXPECT_EQ(alpha->seen().back(), proxy);
  EXPECT_TRUE(logs.contains("SDN proxy /etc/hosts sync returned non-zero on sb-b: exit=1, stderr=ro"));
  // Only sandboxes whose script succeeded are counted, so beta's exit code 1 leaves one.
  EXPECT_TRUE(logs.contains("Synced 2 SDN proxy host aliases into 1 sandbox"));
}

TEST_F(NetworkingTest, MemberHandlesForLiveOwnersOnly) {
  const auto dir = state().persistence.sandboxes_dir();
  auto owner = [&](const std::string& id, pid_t pid) {
    ASSERT_TRUE(sandbox::write_owner_json(
        dir, sandbox::OwnerRecord{.sandbox_id = id, .owner_pid = static_cast<std::uint32_t>(pid),
                                  .guest_ip = "192.168.64.20", .ssh_port = 22, .started_at = sandbox::now_secs()}));
  };
  // Forking and reaping a child gives a pid whose process has ended. Without waitpid the pid would
  // still exist as a zombie, and _exit keeps the child from running the test program's exit
  // handlers.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);

  // Another live process owns these VMs (pid 1 lives; this process's own pid owns no VM it has
  // no handle of).
  stored("sb-live", "webapp", BackendType::AppleVirt);
  owner("sb-live", 1);
  stored("sb-dead", "dead", BackendType::AppleVirt);
  owner("sb-dead", dead);
  // The owner is alive here too, so it is the back end that keeps this one from getting a handle.
  stored("sb-plain", "plain", BackendType::Msb);
  owner("sb-plain", 1);
  // A record outside the sandboxes folder, reachable only through "..".
  stored("x", "x", BackendType::AppleVirt);
  owner("x", 1);
  // The move comes after both files are written, so "../x" joined to the folder unchecked would
  // lead to a complete record with a live owner.
  std::filesystem::rename(dir / "x", dir.parent_path() / "x");

  // Members may be named by slug or by id: "webapp" leads to sb-live. The empty name and the dot
  // names would resolve to the folder itself or its parent.
  run(net::ensure_sdn_member_handles(*manager, {"webapp", "sb-dead", "sb-plain", "../x", "", ".", ".."}));
  EXPECT_TRUE(run(manager->lease_shared("sb-live")));
  EXPECT_TRUE(run(manager->record("sb-live")));
  // Finding the owner dead also removes its stale owner file.
  EXPECT_FALSE(std::filesystem::exists(sandbox::owner_json_path(dir, "sb-dead")));
  EXPECT_FALSE(run(manager->lease_shared("sb-dead")));
  EXPECT_FALSE(run(manager->lease_shared("sb-plain")));
  EXPECT_FALSE(run(manager->lease_shared("x")));
  EXPECT_EQ(state().handles.map.size(), 1u);

  // A live handle stays the one it is.
  auto slot = state().handles.map.at("sb-live");
  run(net::ensure_sdn_member_handles(*manager, {"sb-live"}));
  EXPECT_EQ(state().handles.map.at("sb-live"), slot);
}

TEST_F(NetworkingTest, SubdomainTakenUnderTheWriteLockIsNotReplaced) {
  auto& index = state().proxy_index;
  // The result has two layers: the outer one tells whether the operation worked, the inner one
  // whether the entry was added.
  auto first = run(index.add_proxy_if_absent("abc123", {.sandbox_id = "sb-1", .port = 80}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = run(index.add_proxy_if_absent("abc123", {.sandbox_id = "sb-2", .port = 81}));
  ASSERT_TRUE(second);
  // A taken subdomain is an ordinary false and not an error, so callers must check the inner value
  // before they treat the route as theirs.
  EXPECT_FALSE(*second);
  EXPECT_EQ(run(index.get_proxy_by_subdomain("abc123"))->sandbox_id, "sb-1");
}

}  // namespace
}  // namespace kel_ctrl::test
