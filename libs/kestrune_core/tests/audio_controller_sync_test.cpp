// The controller's reply to a catalog sync.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "controller_world.hpp"
#include "kestrune/core/catalog/catalog_sync.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;

// The missing-folder block appears only when missing_dirs is non-empty, and folders keep the
// report's order rather than being sorted (二 before 一); scanned_dirs never shows in the text.
TEST(SyncReportMessage, ListsMissingFoldersInOrder) {
  SyncReport report;
  report.catalog_path = "/m/catalogs/总歌单.xlsx";
  report.count = 12;
  report.scanned_dirs = {"/m"};
  EXPECT_EQ(sync_report_message(report), "已生成总歌单 12 首\n/m/catalogs/总歌单.xlsx");
  report.missing_dirs = {"/gone/二", "/gone/一"};
  EXPECT_EQ(sync_report_message(report),
            "已生成总歌单 12 首\n/m/catalogs/总歌单.xlsx\n\n"
            "以下总目录不存在，请检查应用配置 config.catalog.json：\n  - /gone/二\n  - /gone/一");
}

class SyncReplyTest : public testing::ControllerWorld {
 protected:
  // Builds the controller during setup so the three configured folders exist before a test deletes
  // any; the workbook goes under the first folder's catalogs directory.
  void SetUp() override {
    ControllerWorld::SetUp();
    save_config({audio.string(), (root / "later-gone-1").string(), (root / "later-gone-2").string()});
    ctrl();
    catalog = audio / "catalogs" / "总歌单.xlsx";
  }

  fs::path catalog;
};

TEST_F(SyncReplyTest, CountsSongsAndNamesMissingFolders) {
  auto& c = ctrl();
  // No songs yet: count 0, and all folders exist (the resolution made them).
  auto none = c.run_catalog_sync();
  ASSERT_TRUE(none.ok()) << none.error().display();
  EXPECT_EQ(none->message, "已生成总歌单 0 首\n" + path_to_text(catalog));
  EXPECT_EQ(none->status, "尚未加载歌单（请先生成本场歌单）");

  write(audio / "a.mp3", "x");
  write(audio / "b.wav", "x");
  // Removed after the controller was built, so the next sync names both, in configured order.
  fs::remove_all(root / "later-gone-1");
  fs::remove_all(root / "later-gone-2");
  auto two = c.run_catalog_sync();
  ASSERT_TRUE(two.ok()) << two.error().display();
  EXPECT_EQ(two->message, "已生成总歌单 2 首\n" + path_to_text(catalog) +
                              "\n\n以下总目录不存在，请检查应用配置 config.catalog.json：\n  - " +
                              path_to_text(root / "later-gone-1") + "\n  - " +
                              path_to_text(root / "later-gone-2"));
  EXPECT_TRUE(fs::is_regular_file(catalog));
  // The sync loads nothing.
  EXPECT_EQ(c.show.lock()->items.size(), 0u);
}

// The first folder holds the catalog; one unplugged while the program runs is still named.
TEST_F(SyncReplyTest, NamesAVanishedFirstFolder) {
  auto& c = ctrl();
  write(root / "later-gone-1" / "a.mp3", "x");
  // The song sits in the second folder, so the count is 1 while the workbook path still lies under
  // the vanished first folder.
  fs::remove_all(audio);
  auto r = c.run_catalog_sync();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->message, "已生成总歌单 1 首\n" + path_to_text(catalog) +
                            "\n\n以下总目录不存在，请检查应用配置 config.catalog.json：\n  - " +
                            path_to_text(audio));
}

TEST_F(SyncReplyTest, FailedSyncIsReturnedUnchanged) {
  auto& c = ctrl();
  // A directory at the workbook path makes the write fail with an Io error, which run_catalog_sync
  // passes on unchanged.
  fs::create_directories(catalog);  // a folder where the workbook should go
  auto r = c.run_catalog_sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // rfind from position 0 equals 0 only when the message begins with the expected prefix.
  EXPECT_EQ(r.error().message().rfind("无法写入 " + path_to_text(catalog) + ": ", 0), 0u)
      << r.error().message();
}

TEST_F(SyncReplyTest, BrokenStatusLockFailsAfterTheWorkbookIsWritten) {
  auto& c = ctrl();
  // Throwing while the guard is held leaves the show lock broken; the sync still writes the
  // workbook, and then fails only at with_status.
  try {
    auto guard = c.show.lock();
    throw 1;
  } catch (int) {
  }
  auto r = c.run_catalog_sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::lock_failed());
  EXPECT_TRUE(fs::is_regular_file(catalog));
}

}  // namespace
}  // namespace kestrune::core
