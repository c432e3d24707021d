// The console driver on a catalog it cannot use and on song ids its reader would skip: sync and
// build stop with the cause and leave every file as it was; the other commands work.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_catalog_layouts.hpp"
#include "kestrune/core/catalog/workbook.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"
#include "kestrune/test_support/wav.hpp"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;
using test_support::tree_below;
using test_support::write_file;

fs::path cli_binary() { return fs::read_symlink("/proc/self/exe").parent_path() / "kestrune-cli"; }

class CliCatalogTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(cli_binary())) << cli_binary();
    root = test_support::make_temp_dir("kestrune-cli-catalog");
    base = root / "base";
    audio = root / "audio";
    fs::create_directories(audio);
    dawn = audio / "晨光.wav";
    night = audio / "夜曲.wav";
    test_support::write_silent_wav(dawn, 100, 8000);
    test_support::write_silent_wav(night, 100, 8000);
    configure("T");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void configure(const std::string& id_prefix_json) {
    write_file(base / "config.catalog.json",
               "{\n  \"audio_dirs\": [\"" + audio.string() + "\"],\n"
               "  \"catalog_file\": \"catalogs/总歌单.xlsx\",\n"
               "  \"show_file\": \"setlists/本场演出.xlsx\",\n"
               "  \"id_prefix\": \"" + id_prefix_json + "\"\n}");
  }

  test_support::Ran run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{cli_binary().string(), "--base", base.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto env = test_support::environment_with(
        {{"HOME", (root / "home").string()}, {"XDG_DATA_HOME", std::nullopt}, {"SDL_AUDIODRIVER", "dummy"}});
    auto o = test_support::run(argv, {.input = input, .env = env, .limit = std::chrono::seconds(60)});
    if (o.timed_out) ADD_FAILURE() << "no exit within 60 s";
    return o;
  }

  fs::path catalog() const { return audio / "catalogs" / "总歌单.xlsx"; }

  fs::path root, base, audio, dawn, night;
};

// A title row typed above the headers: build and sync name the header row that lacks both
// columns, with the file, and write nothing.
TEST_F(CliCatalogTest, HeaderRowThatLacksAColumnStopsBuildAndSync) {
  ASSERT_EQ(run({"paths"}).status, 0);  // the folders every command makes first
  const auto layout = core::testing::catalog_layouts(dawn, night)[0];
  ASSERT_EQ(layout.name, "title_row");
  ASSERT_NO_FATAL_FAILURE(core::testing::write_layout(catalog(), layout));
  const std::string reason = core::testing::header_reason(catalog(), layout);
  const auto before = tree_below(root);

  auto build = run({"build"});
  EXPECT_EQ(build.status, 1);
  EXPECT_EQ(build.out, "");
  EXPECT_EQ(build.err, reason + "\n");
  EXPECT_EQ(tree_below(root), before);

  auto sync = run({"sync"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_EQ(sync.out, "");
  EXPECT_EQ(sync.err, "内部: 无法读取已有总歌单 " + catalog().string() + ":\n" + reason + "\n");
  EXPECT_EQ(tree_below(root), before);
}

}  // namespace
}  // namespace kestrune::cli
