// A song whose file name is not UTF-8 (GBK, common in old archives), from the catalog sync through
// the setlist build to the sound it makes when the built show plays it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio_test_support.hpp"
#include "controller_world.hpp"
#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/core/catalog/setlist.hpp"
#include "kestrune/core/catalog/workbook.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;

class SetlistShowTest : public testing::ControllerWorld {
 protected:
  void SetUp() override {
    ControllerWorld::SetUp();
    fs::create_directories(audio);
    save_config();
    ctrl();
  }

  // The catalog as the musician leaves it: every row read back, each with a show number.
  static void number_every_row(const fs::path& catalog) {
    testing::rewrite_catalog(catalog, "演出序号", [](std::uint32_t r, const std::string&) { return std::to_string(r); });
  }
};

TEST_F(SetlistShowTest, GbkNamedSongIsBuiltAndPlays) {
  const std::string gbk = "\xD1\xDD\xCA\xBE.wav";  // 演示 in GBK: not UTF-8
  const int frames = 48000 / 4;
  audio_test::make_index_wav(audio, gbk, frames);
  auto synced = ctrl().run_catalog_sync();
  ASSERT_TRUE(synced.ok()) << synced.error().display();
  const fs::path catalog = ctrl().paths.catalog_path;
  ASSERT_NO_FATAL_FAILURE(number_every_row(catalog));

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
  ASSERT_NO_FATAL_FAILURE(wait_until_played_out());
  EXPECT_EQ(played_runs(), (std::vector<std::pair<long, long>>{{0, frames - 1}}));
}

}  // namespace
}  // namespace kestrune::core
