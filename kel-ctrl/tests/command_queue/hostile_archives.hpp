#pragma once
// Archives written to escape their destination, and the check that a create from each one
// leaves nothing outside the new sandbox's workspace.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/views.hpp"
#include "result.hpp"
#include "support/tar_archive.hpp"

namespace kel_ctrl::test {

// `put` stores an archive under a key in the local store, `create` makes a sandbox from that
// key; sandboxes live in `data_dir`/sandboxes.
inline void expect_hostile_archives_contained(
    const std::filesystem::path& data_dir,
    const std::function<void(const std::string&, const std::vector<Member>&)>& put,
    const std::function<Result<models::SandboxInfo>(const std::string&)>& create) {
  namespace fs = std::filesystem;
  const fs::path outside = data_dir / "outside";
  const fs::path sandboxes = data_dir / "sandboxes";
  fs::create_directories(outside);
  struct stat before{};
  ASSERT_EQ(::stat("/etc/passwd", &before), 0);
  struct Case {
    std::string label;
    std::vector<Member> members;
    std::vector<std::string> kept;  // the honest files inside the workspace; none: refused
  };
  const std::vector<Case> cases = {
      {"dot-dot", {{.name = "../x", .data = "up"}, {.name = "../../x", .data = "up"}, {.name = "ok.txt", .data = "ok"}}, {"ok.txt"}},
      {"absolute", {{.name = "/abs", .data = "abs"}}, {"abs"}},
      {"file through a link",
       {{.name = "lnk", .type = AE_IFLNK, .link = outside.string()}, {.name = "lnk/through", .data = "via"}}, {}},
      {"hard link out", {{.name = "pw", .hardlink = "/etc/passwd"}}, {}},
  };
  const auto count = [&] {
    return fs::exists(sandboxes) ? std::distance(fs::directory_iterator(sandboxes), fs::directory_iterator{}) : 0;
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "evil" + std::to_string(++n) + ".tar.gz";
    put(key, c.members);
    const auto before_count = count();
    auto got = create(key);
    EXPECT_TRUE(fs::is_empty(outside)) << c.label;
    EXPECT_FALSE(fs::exists(data_dir / "x")) << c.label;
    EXPECT_FALSE(fs::exists(sandboxes / "x")) << c.label;
    if (c.kept.empty()) {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().kind(), AppError::Kind::S3Error) << c.label << ": " << got.error().message();
      EXPECT_EQ(count(), before_count) << c.label;
      continue;
    }
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    for (const auto& name : c.kept) {
      EXPECT_TRUE(fs::is_regular_file(sandboxes / got->id / "workspace" / name)) << c.label << ": " << name;
    }
    EXPECT_FALSE(fs::exists(sandboxes / got->id / "x")) << c.label;
  }
  struct stat after{};
  ASSERT_EQ(::stat("/etc/passwd", &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_nlink, before.st_nlink);
}

}  // namespace kel_ctrl::test
