// Proxy entries in the manager's index: fresh subdomains, the retry limit, hostnames; and the
// guest lookups with and without a live handle.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "proxy/lookups.hpp"
#include "proxy/proxy_entries.hpp"
#include "sandbox/manager_fixture.hpp"

namespace kel_ctrl::test {
namespace {

// Creates proxy entries through the manager and checks both the answer the caller gets and what
// the index then holds, in memory and in its file. Tests that need a known sandbox call stored()
// first, since creation for an unknown id is refused and must leave the index file as it was. The
// lookup test then asks for guest addresses and ports before and after the sandbox has a live
// handle.
class ProxyEntries : public ManagerTest {
 protected:
  proxy::NewProxy wanted(std::string id = "sb-0e0e0e0e") {
    return {.sandbox_id = std::move(id), .port = 8000, .host_port = 40123, .is_public = false,
            .account_id = "acct-1", .domain = "localhost"};
  }
  // Reads the raw file, not the index object, so it shows what was really saved. A file that does
  // not exist yet reads as an empty string, which keeps a before-and-after comparison valid.
  std::string index_text() {
    std::ifstream in(state().proxy_index.path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ProxyEntries, CreatesAnEntryUnderAFreshSubdomain) {
  stored("sb-0e0e0e0e");
  auto a = run(proxy::create_proxy(*manager, wanted()));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(std::regex_match(a->subdomain, std::regex("[a-z0-9]{6}")));
  EXPECT_EQ(a->hostname, a->subdomain + ".localhost");
  EXPECT_EQ(a->sandbox_id, "sb-0e0e0e0e");
  EXPECT_EQ(a->port, 8000);
  EXPECT_FALSE(a->is_public);

  auto entry = run(state().proxy_index.get_proxy_by_subdomain(a->subdomain));
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (persistence::ProxyEntry{.sandbox_id = "sb-0e0e0e0e", .port = 8000, .host_port = 40123,
                                             .sandbox_ip = "192.168.64.9", .is_public = false,
                                             .account_id = "acct-1"}));
  EXPECT_NE(index_text().find(a->subdomain), std::string::npos) << "saved to proxies.json";
  EXPECT_FALSE(std::filesystem::exists(state().proxy_index.path().string() + ".tmp"));

  // No check for an existing entry of the same port: a second one gets its own subdomain.
  auto b = run(proxy::create_proxy(*manager, wanted()));
  ASSERT_TRUE(b);
  EXPECT_NE(a->subdomain, b->subdomain);
}

TEST_F(ProxyEntries, TriesTenCandidatesAtMost) {
  stored("sb-0e0e0e0e");
  ASSERT_TRUE(run(state().proxy_index.add_proxy("taken0", {.sandbox_id = "sb-other", .port = 1})));
  int calls = 0;
  // Builds a candidate source that yields "taken0" until call number free_at. With 10, calls 1 to
  // 9 collide and the tenth gives "free01". Building a new source also sets the shared counter
  // back to 0.
  auto taken_then = [&](int free_at) {
    calls = 0;
    return [&calls, free_at] { return ++calls == free_at ? std::string("free01") : std::string("taken0"); };
  };
  auto tenth = run(proxy::create_proxy(*manager, wanted(), taken_then(10)));
  ASSERT_TRUE(tenth) << tenth.error().message();
  EXPECT_EQ(tenth->subdomain, "free01");
  EXPECT_EQ(calls, 10);

  // The free name would come only at call 11, so the limit must end the search first and the
  // counter stops at 10.
  auto none = run(proxy::create_proxy(*manager, wanted(), taken_then(11)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Internal error: Failed to generate unique subdomain after multiple attempts");
  EXPECT_EQ(calls, 10);
}

TEST_F(ProxyEntries, UnknownSandboxCreatesNothing) {
  auto before = index_text();
  auto r = run(proxy::create_proxy(*manager, wanted("sb-deadbeef")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::SandboxNotFound);
  EXPECT_EQ(index_text(), before);
}

TEST_F(ProxyEntries, LookupsWithoutALiveHandle) {
  auto ssh = run(proxy::get_ssh_port(*manager, "sb-nohandle"));
  ASSERT_FALSE(ssh);
  EXPECT_EQ(ssh.error().message(), "Sandbox not found: sb-nohandle");
  // The three lookups treat a missing handle differently: the SSH port is an error, the address
  // falls back to loopback, and the host port is simply absent.
  EXPECT_EQ(run(proxy::get_sandbox_ip(*manager, "sb-nohandle")), "127.0.0.1");
  EXPECT_EQ(run(proxy::get_host_port_for_guest(*manager, "sb-nohandle", 80)), std::nullopt);

  // A live handle without an SSH port that knows its guest address (and its gateway).
  stored("sb-0e0e0e0e");
  ASSERT_TRUE(run(manager->get_sandbox("sb-0e0e0e0e")));
  auto live = run(proxy::get_ssh_port(*manager, "sb-0e0e0e0e"));
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message(), "Internal error: Sandbox has no SSH port");
  EXPECT_EQ(run(proxy::get_sandbox_ip(*manager, "sb-0e0e0e0e")), "192.168.64.9");
  EXPECT_EQ(run(proxy::get_host_port_for_guest(*manager, "sb-0e0e0e0e", 80)), std::nullopt);
}

}  // namespace
}  // namespace kel_ctrl::test
