// A song whose file name is not UTF-8 (GBK, common in old archives), from the catalog sync through
// the setlist build to the sound it makes when the built show plays it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio_test_support.hpp"
#include "core_test_env.hpp"
#include "engine_end.hpp"
#include "kestrune/core/catalog/catalog_config.hpp"
#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/core/catalog/setlist.hpp"
#include "kestrune/core/catalog/workbook.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;

class SetlistShowTest : public testing::TempWorld {
 protected:
  void SetUp() override {
    TempWorld::SetUp();
    env.set("SDL_AUDIODRIVER", "disk");
    env.set("SDL_DISKAUDIOFILE", (root / "out.raw").string());
    env.set("SDL_DISKAUDIODELAY", "5");
    audio = root / "audio";
    fs::create_directories(audio);
    CatalogConfig config;
    config.audio_dirs = {audio.string()};
    config.catalog_file = "catalogs/总歌单.xlsx";
    config.show_file = "setlists/本场演出.xlsx";
    ASSERT_TRUE(save_catalog_config(config, root / "base" / kCatalogConfigFileName).ok());
    auto made = make_show_controller(root / "base", engine_end.options());
    ASSERT_TRUE(made.ok()) << made.error().display();
    handle = std::move(made).value();
  }
  // The environment goes back only once the engine thread, which reads it, has ended.
  void TearDown() override {
    handle.reset();
    engine_end.wait();
    TempWorld::TearDown();
  }

  ShowController& ctrl() { return handle->lock().get(); }

  bool engine_playing() {
    auto guard = ctrl().audio.lock();
    return audio_is_playing(*guard, std::chrono::seconds(2));
  }

  // The catalog as the musician leaves it: every row read back, each with a show number.
  void number_every_row(const fs::path& catalog) {
    auto rows = load_catalog(catalog);
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    auto wb = WorkbookWriter::create(catalog);
    ASSERT_TRUE(wb.ok());
    auto sheet = wb->add_worksheet("总歌单");
    ASSERT_TRUE(sheet.ok());
    ASSERT_TRUE(wb->write_text(*sheet, 0, 0, "歌曲ID").ok());
    ASSERT_TRUE(wb->write_text(*sheet, 0, 1, "素材路径").ok());
    ASSERT_TRUE(wb->write_text(*sheet, 0, 2, "演出序号").ok());
    std::uint32_t r = 0;
    for (const auto& [id, row] : *rows) {
      ++r;
      ASSERT_TRUE(wb->write_text(*sheet, r, 0, id).ok());
      ASSERT_TRUE(wb->write_text(*sheet, r, 1, path_to_text(row.path)).ok());
      ASSERT_TRUE(wb->write_text(*sheet, r, 2, std::to_string(r)).ok());
    }
    ASSERT_TRUE(save_workbook(std::move(*wb), catalog).ok());
  }

  fs::path audio;
  ControllerHandle handle;
  test_support::EngineEnd engine_end;
};

TEST_F(SetlistShowTest, GbkNamedSongIsBuiltAndPlays) {
  const std::string gbk = "\xD1\xDD\xCA\xBE.wav";  // 演示 in GBK: not UTF-8
  const int frames = 48000 / 4;
  audio_test::make_index_wav(audio, gbk, frames);
  auto synced = ctrl().run_catalog_sync();
  ASSERT_TRUE(synced.ok()) << synced.error().display();
  const fs::path catalog = ctrl().paths.catalog_path;
  number_every_row(catalog);

  auto show = generate_show_setlist(ctrl().paths);
  ASSERT_TRUE(show.ok()) << show.error().display();
  ASSERT_EQ(show->items.size(), 1u);
  EXPECT_EQ(show->items[0].path, path_to_text(audio / gbk));
  EXPECT_EQ(fs::path(show->items[0].file), audio / gbk);

  ctrl().set_show(std::move(show).value());
  auto went = ctrl().goto_item(0);
  ASSERT_TRUE(went.ok()) << went.error().display();
  auto played = ctrl().play();
  ASSERT_TRUE(played.ok()) << played.error().display();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (engine_playing() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(audio_test::wait_until_device_closed()) << "the output file is complete once closed";
  EXPECT_EQ(audio_test::runs(audio_test::indices(audio_test::read_output(root / "out.raw"))),
            (std::vector<std::pair<long, long>>{{0, frames - 1}}));
}

}  // namespace
}  // namespace kestrune::core
