// Per-sandbox settings: the remote-access flag and the macOS guest user.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "api/sandbox_handlers.hpp"
#include "logging.hpp"
#include "sandbox/manager_fixture.hpp"
#include "sandbox/update_settings.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ManagerTest {
 protected:
  fs::path yaml(const std::string& id) { return state().persistence.sandboxes_dir() / id / "sandbox.yaml"; }

  ino_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  }

  // A sandbox in memory with a live handle (as after a create), without writing its file.
  void live(const std::string& id) {
    auto meta = models::SandboxMeta::create(id, "Live", "live", models::SandboxType::Shell, "alpine", {}, 3600,
                                            std::nullopt, driver::BackendType::Msb, std::nullopt, std::nullopt);
    run(manager->store_record(meta));
    EXPECT_TRUE(run(manager->insert_handle_if_vacant(id, std::make_unique<CountingHandle>(calls, true))));
  }
};

TEST_F(SettingsTest, RemoteAccessFlagReachesMemoryFileAndAnswer) {
  auto p = stored("sb-5e770001", "keeper");
  p.micro_id = "micro-7";
  ASSERT_TRUE(state().persistence.save_sandbox_metadata(p));

  // On disk only: the lookup brings it back, then the flag is set in both places.
  auto info = run(manager->set_remotely_accessible("sb-5e770001", true));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->remotely_accessible);
  EXPECT_TRUE(run(manager->record("sb-5e770001"))->remotely_accessible);
  auto file = state().persistence.load_sandbox_metadata("sb-5e770001");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->remotely_accessible);
  EXPECT_EQ(file->micro_id, "micro-7");  // what only the file holds is kept

  ASSERT_TRUE(run(manager->set_remotely_accessible("sb-5e770001", false)));
  EXPECT_FALSE(state().persistence.load_sandbox_metadata("sb-5e770001")->remotely_accessible);

  // In memory without a file: the file is written from the record.
  live("sb-5e770002");
  ASSERT_TRUE(run(manager->set_remotely_accessible("sb-5e770002", true)));
  EXPECT_TRUE(state().persistence.load_sandbox_metadata("sb-5e770002")->remotely_accessible);
}

TEST_F(SettingsTest, RemoteAccessRefusalsWriteNothing) {
  auto unknown = run(manager->set_remotely_accessible("sb-nobody00", true));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Sandbox not found: sb-nobody00");
  EXPECT_FALSE(fs::exists(state().persistence.sandboxes_dir() / "sb-nobody00"));

  // A slug finds the sandbox but names no record.
  stored("sb-5e770003", "by-slug");
  const auto before = inode(yaml("sb-5e770003"));
  auto slug = run(manager->set_remotely_accessible("by-slug", true));
  ASSERT_FALSE(slug);
  EXPECT_EQ(slug.error().message(), "Sandbox not found: by-slug");
  EXPECT_EQ(inode(yaml("sb-5e770003")), before);
  EXPECT_FALSE(state().persistence.load_sandbox_metadata("sb-5e770003")->remotely_accessible);
}

TEST_F(SettingsTest, RemoteAccessSaveFailuresAreErrors) {
  // The folder of the record is a file: the save fails, and so does the call.
  live("sb-5e770004");
  std::ofstream(state().persistence.sandboxes_dir() / "sb-5e770004") << "in the way";
  logging::LogCapture logs;
  auto failed = run(manager->set_remotely_accessible("sb-5e770004", true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::PersistenceError);
  EXPECT_TRUE(logs.contains("Failed to persist remotely_accessible flag: "));
  EXPECT_FALSE(run(manager->record("sb-5e770004"))->remotely_accessible);

  // An unreadable record is reported, not replaced by one rebuilt from memory.
  live("sb-5e770005");
  fs::create_directories(yaml("sb-5e770005").parent_path());
  std::ofstream(yaml("sb-5e770005")) << "id: [unclosed";
  auto unreadable = run(manager->set_remotely_accessible("sb-5e770005", true));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), AppError::Kind::PersistenceError);
  std::ifstream in(yaml("sb-5e770005"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "id: [unclosed");
}

// Update and resize answer an unreadable record with its error and change nothing (a record
// rebuilt from memory would lose the share link, micro id and guest address); resize returns a
// failed save instead of restarting without the new size.
TEST_F(SettingsTest, UpdateAndResizeReportUnreadableRecordsAndFailedSaves) {
  live("sb-5e770008");
  fs::create_directories(yaml("sb-5e770008").parent_path());
  std::ofstream(yaml("sb-5e770008")) << "id: [unclosed";
  models::UpdateSandboxRequest patch;
  patch.name = "Renamed";
  auto updated = run(sandbox::update_sandbox(*manager, "sb-5e770008", patch));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), AppError::Kind::PersistenceError);
  EXPECT_EQ(run(manager->record("sb-5e770008"))->name, "Live");
  const auto cpus = run(manager->record("sb-5e770008"))->cpus;
  auto resized = run(api::ops::resize_sandbox(*manager, "sb-5e770008", models::SizeClass::Large));
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().kind(), AppError::Kind::PersistenceError);
  EXPECT_EQ(run(manager->record("sb-5e770008"))->cpus, cpus);
  std::ifstream in(yaml("sb-5e770008"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "id: [unclosed");

  // The folder of the record is a file: the save fails and nothing is restarted.
  live("sb-5e770009");
  std::ofstream(state().persistence.sandboxes_dir() / "sb-5e770009") << "in the way";
  const int creates = calls->creates;
  auto unsaved = run(api::ops::resize_sandbox(*manager, "sb-5e770009", models::SizeClass::Large));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().kind(), AppError::Kind::PersistenceError);
  EXPECT_EQ(calls->creates, creates);
}

TEST_F(SettingsTest, MacosGuestUserLivesInTheFile) {
  stored("sb-5e770006");
  ASSERT_TRUE(run(manager->set_macos_guest_user("sb-5e770006", "admin")));
  EXPECT_EQ(state().persistence.load_sandbox_metadata("sb-5e770006")->macos_guest_user, "admin");
  EXPECT_FALSE(run(manager->record("sb-5e770006")));  // memory is not involved

  const auto before = inode(yaml("sb-5e770006"));
  ASSERT_TRUE(run(manager->set_macos_guest_user("sb-5e770006", "admin")));
  EXPECT_EQ(inode(yaml("sb-5e770006")), before);  // unchanged value: not rewritten

  ASSERT_TRUE(run(manager->set_macos_guest_user("sb-5e770006", std::nullopt)));
  EXPECT_EQ(state().persistence.load_sandbox_metadata("sb-5e770006")->macos_guest_user, std::nullopt);

  auto missing = run(manager->set_macos_guest_user("sb-nobody01", "admin"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::SandboxNotFoundInFilesystem);
  EXPECT_FALSE(run(manager->set_macos_guest_user("../sb-5e770006", "admin")));
}

TEST_F(SettingsTest, MacosGuestUserOfOtherHandlesIsNone) {
  live("sb-5e770007");
  EXPECT_EQ(run(manager->apple_virt_macos_guest_user("sb-5e770007")), std::nullopt);
  EXPECT_EQ(run(manager->apple_virt_macos_guest_user("sb-nobody02")), std::nullopt);
}

}  // namespace
}  // namespace kel_ctrl::test
