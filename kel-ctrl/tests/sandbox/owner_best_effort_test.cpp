// The owner record's best-effort publishing and clean-up, and bootstrap-registration.json.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "driver/apple_virt/owner_record.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;

// Exercises two small JSON files kept per sandbox. The owner test publishes a record below
// KEL_DATA_DIR, reads it back and then swaps in one with another pid, because removal goes by the
// pid stored in the file. The registration test rewrites a single file for each case and separates
// three outcomes: an absent file is a success holding nothing, a good one a success holding a
// value, a malformed one an error.
TEST(OwnerBestEffort, PublishThenRemoveOnlyOwnRecord) {
  TempDir data;
  ScopedEnv env("KEL_DATA_DIR", data.path().c_str());
  const fs::path sandboxes = data.path() / "sandboxes";
  driver::apple_virt::publish_owner_json_best_effort("sb-1", std::string("192.168.64.5"));
  auto record = driver::apple_virt::read_owner_json(sandboxes, "sb-1");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->owner_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ((*record)->guest_ip, "192.168.64.5");
  EXPECT_EQ((*record)->ssh_port, 22);
  EXPECT_EQ((*record)->owner_kind, driver::apple_virt::OwnerKind::Embedded);
  driver::apple_virt::remove_owner_json_best_effort("sb-1");
  EXPECT_FALSE(fs::exists(driver::apple_virt::owner_json_path(sandboxes, "sb-1")));

  // A record another process has since published stays.
  auto other = **record;
  // Only the pid differs from the published record, so the pid alone must keep the file from being
  // deleted.
  other.owner_pid = static_cast<std::uint32_t>(::getpid()) + 1;
  ASSERT_TRUE(driver::apple_virt::write_owner_json(sandboxes, other));
  driver::apple_virt::remove_owner_json_best_effort("sb-1");
  EXPECT_TRUE(fs::exists(driver::apple_virt::owner_json_path(sandboxes, "sb-1")));
  driver::apple_virt::remove_owner_json_best_effort("sb-none");  // no file: nothing to do
}

TEST(BootstrapRegistration, ReadStrictly) {
  TempDir dir;
  auto none = driver::apple_virt::read_bootstrap_registration(dir.path(), "sb-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const fs::path file = dir.path() / "sb-1" / "bootstrap-registration.json";
  // The read above ran before this directory existed, so it covers a missing sandbox directory.
  fs::create_directories(file.parent_path());
  struct Case {
    std::string text;
    std::optional<driver::apple_virt::BootstrapRegistration> want;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"token":"t","port":4321,"extra":true})", driver::apple_virt::BootstrapRegistration{"t", 4321}, ""},
           {R"({"token":"t"})", std::nullopt, "missing field `port`"},
           {R"({"token":"t","port":70000})", std::nullopt, "parse "},
           {R"({"token":1,"port":1})", std::nullopt, "invalid type"},
           {"{", std::nullopt, "parse " + file.string() + ": "},
       }) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // read.
    std::ofstream(file, std::ios::trunc) << c.text;
    auto got = driver::apple_virt::read_bootstrap_registration(dir.path(), "sb-1");
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(**got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << c.text << ": " << got.error().text();
    }
  }
  // An id that climbs out of the directory reads as unregistered, not as an error.
  auto outside = driver::apple_virt::read_bootstrap_registration(dir.path(), "../x");
  ASSERT_TRUE(outside);
  EXPECT_FALSE(*outside);
}

}  // namespace
}  // namespace kel_ctrl::test
