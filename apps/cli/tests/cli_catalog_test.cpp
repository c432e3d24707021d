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

// id_prefix " #": every id would begin with "#" once trimmed, which the reader takes for a comment.
// sync refuses it and writes nothing, over an edited catalog and with none; paths, build and show
// work on the same configuration.
TEST_F(CliCatalogTest, IdPrefixThatReadsAsACommentStopsSyncAlone) {
  ASSERT_EQ(run({"sync"}).status, 0);  // an edited catalog with ids of the old prefix
  const auto layout = core::testing::readable_catalog_layouts(dawn, night)[2];  // English headers
  ASSERT_NO_FATAL_FAILURE(core::testing::write_layout(catalog(), layout));
  configure(" #");
  const std::string refusal =
      "内部: config.catalog.json 里的 id_prefix \" #\" 以 # 开头（开头的空白不算）：生成的歌曲ID会以 # 开头，"
      "而总歌单把这样的行当作注释跳过，这些歌曲就都读不出来了。\n请在 config.catalog.json 里把 id_prefix "
      "改为不以 # 开头的前缀（例如 \"T\"）。\n";

  for (bool with_catalog : {true, false}) {
    SCOPED_TRACE(with_catalog ? "over an edited catalog" : "with no catalog");
    if (!with_catalog) fs::remove(catalog());
    const auto before = tree_below(root);
    auto sync = run({"sync"});
    EXPECT_EQ(sync.status, 1);
    EXPECT_EQ(sync.out, "");
    EXPECT_EQ(sync.err, refusal);
    EXPECT_EQ(tree_below(root), before);
  }

  auto paths = run({"paths"});
  EXPECT_EQ(paths.status, 0) << paths.err;
  ASSERT_NO_FATAL_FAILURE(core::testing::write_layout(catalog(), layout));
  auto build = run({"build"});
  EXPECT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(build.out, "已生成本场 2 首\n" + (audio / "setlists" / "本场演出.xlsx").string() + "\n1\tT002\t夜曲\t" +
                           night.string() + "\n2\tT001\t晨光\t" + dawn.string() + "\n");
  auto show = run({"show"}, "status\nquit\n");
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out.rfind("{\"ok\":true", 0), 0u) << show.out;
}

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
