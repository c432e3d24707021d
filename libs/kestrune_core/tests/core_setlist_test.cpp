// Setlist building from a real catalog file and real audio files; the workbook is read back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core_test_env.hpp"
#include "fixture_catalog_layouts.hpp"
#include "kestrune/test_support/temp_dir.hpp"
#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/core/catalog/setlist.hpp"
#include "kestrune/core/text.hpp"
#include "catalog/xlsx_reader.hpp"

namespace kc = kestrune::core;
namespace fs = std::filesystem;

namespace {

using kestrune::core::testing::today;

// One catalog row for `write_catalog`: `id` and `show_order` go into the CSV as written. `file` is
// resolved by `file_of`.
struct Song {
  std::string id;
  std::string show_order;
  std::string file;  // a file name under the audio folder, or an absolute path
  // When false, `write_catalog` only lists the path and never creates it, so a test can make it
  // missing or make it a directory.
  bool create = true;
};

// Each test gets a fresh temporary root with an audio folder, a CSV catalog and a setlist path.
// Builds run through `generate_show_setlist`, and the workbook it writes is checked afterwards.
class SetlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kestrune::test_support::make_temp_dir("kestrune-setlist");
    audio_ = root_ / "audio";
    fs::create_directories(audio_);
    paths_.base_dir = root_;
    paths_.root_dir = audio_;
    paths_.audio_dirs = {audio_};
    paths_.catalog_path = root_ / "catalog.csv";
    // The `setlists` folder is not created here. Failing tests check that
    // `show_path.parent_path()` still does not exist, which proves that nothing was written.
    paths_.show_path = root_ / "setlists" / "本场演出.xlsx";
  }
  void TearDown() override {
    std::error_code ec;
    // This uses the `error_code` overload, so a cleanup failure is ignored instead of throwing out
    // of `TearDown`.
    fs::remove_all(root_, ec);
  }

  // An absolute `file` is used as is. A bare name is joined to `audio_`, so "a01.mp3" becomes
  // `audio_/a01.mp3`.
  fs::path file_of(const Song& s) const { return fs::path(s.file).is_absolute() ? fs::path(s.file) : audio_ / s.file; }

  // A CSV master catalog; the titles are "title " + id.
  void write_catalog(const std::vector<Song>& songs) {
    // Binary mode keeps each "\n" as a single LF, so line counts in the file match the rows
    // written.
    std::ofstream out(paths_.catalog_path, std::ios::binary);
    out << "歌曲ID,歌名,素材路径,演出序号\n";
    for (const auto& s : songs) {
      // For example, {"A01", "3", "a01.mp3"} becomes the line `A01,title
      // A01,"<audio>/a01.mp3","3"`. The path and the show number are quoted, so leading spaces or
      // a tab in the show number reach the reader unchanged.
      out << s.id << ",title " << s.id << ",\"" << kc::path_to_text(file_of(s)) << "\",\"" << s.show_order << "\"\n";
      // The file gets one byte "x" so that it exists and is not empty. An existing entry, such as
      // a directory, is left alone.
      if (s.create && !fs::exists(file_of(s))) std::ofstream(file_of(s), std::ios::binary) << "x";
    }
  }

  // Song ids in the order the builder placed them.
  static std::vector<std::string> ids(const kc::Show& show) {
    std::vector<std::string> out;
    for (const auto& item : show.items) out.push_back(item.song_id);
    return out;
  }

  fs::path root_;
  fs::path audio_;
  kc::CatalogPaths paths_;
};

// The expected order shows which show numbers count. "3a", "3.5" and "3 (encore)" sort with the
// 3s. A tab or spaces around a number are accepted. 4294967295 is kept, but larger values, empty
// or blank text, signs and non-ASCII digits drop the song.
TEST_F(SetlistTest, ShowNumbersAndOrder) {
  // Ids are chosen so that sorting by id alone would give another order.
  write_catalog({
      {"A01", "3", "a01.mp3"},         {"A02", "03", "a02.mp3"},     {"A03", "003", "a03.mp3"},
      {"A04", " 12 ", "a04.mp3"},      {"A05", "3a", "a05.mp3"},     {"A06", "3.5", "a06.mp3"},
      {"A07", "3 (encore)", "a07.mp3"}, {"Z00", "0", "z00.mp3"},     {"A08", "4294967295", "a08.mp3"},
      {"A09", "4294967296", "a09.mp3"}, {"A10", "99999999999", "a10.mp3"}, {"A11", "", "a11.mp3"},
      {"A12", "   ", "a12.mp3"},       {"A13", "-1", "a13.mp3"},     {"A14", "+1", "a14.mp3"},
      {"A15", "一", "a15.mp3"},         {"A16", "３", "a16.mp3"},      {"B1", "\t7", "b1.wav"},
      // equal numbers: bytewise id order
      {"T2", "5", "t2.mp3"},           {"T10", "5", "t10.mp3"},      {"T010", "6", "t010.mp3"},
      {"T002", "6", "t002.mp3"},
  });
  // This reads the catalog, orders the songs by show number, checks their files and writes the
  // workbook at `show_path`.
  auto show = kc::generate_show_setlist(paths_);
  ASSERT_TRUE(show.ok()) << show.error().display();
  EXPECT_EQ(ids(*show), (std::vector<std::string>{"Z00", "A01", "A02", "A03", "A05", "A06", "A07", "T10", "T2",
                                                   "T002", "T010", "B1", "A04", "A08"}));
  // `number` is the 1-based position after sorting, not the catalog's value. For example, Z00 has
  // show number 0 and gets number 1.
  for (std::size_t i = 0; i < show->items.size(); ++i) EXPECT_EQ(show->items[i].number, i + 1);
  EXPECT_EQ(show->name, "本场_" + today());
  const auto& first = show->items.front();
  EXPECT_EQ(first.title, "title Z00");
  EXPECT_EQ(first.path, kc::path_to_text(audio_ / "z00.mp3"));
  EXPECT_EQ(first.kind, kc::AudioKind::Mp3);
  // Index 11 is B1, the only `.wav` entry in the expected list.
  EXPECT_EQ(show->items[11].kind, kc::AudioKind::Wav);
}

TEST_F(SetlistTest, WritesExactlyTheSetlistCells) {
  // T004 has no show number and is left out. "c.MP3" checks that an upper-case extension still
  // counts as MP3.
  write_catalog({{"T003", "40", "c.MP3"}, {"T001", "5", "a.wav"}, {"T002", "12", "b.mp3"}, {"T004", "", "d.mp3"}});
  auto show = kc::generate_show_setlist(paths_);
  ASSERT_TRUE(show.ok()) << show.error().display();
  ASSERT_EQ(ids(*show), (std::vector<std::string>{"T001", "T002", "T003"}));
  EXPECT_EQ(show->items[2].kind, kc::AudioKind::Mp3);

  auto opened = kc::xlsx::Package::open(paths_.show_path);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& wb = *opened;
  ASSERT_EQ(wb.sheet_names(), std::vector<std::string>{"节目单"});
  auto range = wb.read_sheet("节目单");
  ASSERT_TRUE(range.ok()) << range.error().message();
  const auto& sheet = *range;

  using K = kc::xlsx::CellKind;
  // `is_number` selects whether `number` or `text` is compared. The other field is ignored.
  struct Expected {
    std::uint32_t row, col;
    std::string text;  // for text cells
    double number;     // for number cells
    bool is_number;
  };
  const std::string date = today();
  // Rows 0 and 1 hold the name and date, and rows 2 and 3 stay empty. Row 4 is the header, and
  // each song gets one row from row 5 with its number in column 0 and its id in column 1. The
  // title and note columns stay empty.
  const std::vector<Expected> cells = {
      {0, 0, "场次名称", 0, false}, {0, 1, "本场_" + date, 0, false}, {1, 0, "演出日期", 0, false},
      {1, 1, date, 0, false},       {4, 0, "序号", 0, false},        {4, 1, "歌曲ID", 0, false},
      {4, 2, "歌名(可留空自动查表)", 0, false}, {4, 3, "本场备注", 0, false},
      {5, 0, "", 1, true},          {5, 1, "T001", 0, false},        {6, 0, "", 2, true},
      {6, 1, "T002", 0, false},     {7, 0, "", 3, true},             {7, 1, "T003", 0, false},
  };
  // Counting every stored cell proves the sheet holds these 14 cells and nothing more.
  std::size_t stored = 0;
  for (const auto& row : sheet.rows) stored += row.cells.size();
  EXPECT_EQ(stored, cells.size());
  for (const auto& e : cells) {
    SCOPED_TRACE(std::to_string(e.row) + "," + std::to_string(e.col));
    const auto& c = sheet.at(e.row, e.col);
    if (e.is_number) {
      // A number cell may be stored as an integer or a float, so both are accepted and compared as
      // double.
      ASSERT_TRUE(c.kind == K::Integer || c.kind == K::Float);
      EXPECT_EQ(c.kind == K::Integer ? static_cast<double>(c.integer) : c.number, e.number);
    } else {
      EXPECT_EQ(c.kind, K::Text);
      EXPECT_EQ(c.text, e.text);
    }
  }

  // A second build replaces the workbook.
  write_catalog({{"T009", "1", "z.mp3"}});
  ASSERT_TRUE(kc::generate_show_setlist(paths_).ok());
  auto again = kc::xlsx::Package::open(paths_.show_path);
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto range2 = again->read_sheet("节目单");
  ASSERT_TRUE(range2.ok()) << range2.error().message();
  EXPECT_EQ(range2->at(5, 1).text, "T009");
  // Row 6 held T002 after the first build and is now empty. The workbook is rebuilt, not merged.
  EXPECT_EQ(range2->at(6, 1).kind, K::Empty);
}

// A catalog whose only show numbers are empty or non-numeric, and a catalog with no songs, both
// fail with the same message. That message names the `.xlsx` catalog even though this catalog is
// CSV.
TEST_F(SetlistTest, NoShowNumberFailsAndWritesNothing) {
  const std::string message =
      "总歌单里没有填写「演出序号」。\n请在 catalogs/总歌单.xlsx 的「演出序号」列填入 1、2、3…，再点「生成本场歌单」。";
  for (const auto& songs : {std::vector<Song>{{"T001", "", "a.mp3"}, {"T002", "x", "b.mp3"}}, std::vector<Song>{}}) {
    write_catalog(songs);
    auto show = kc::generate_show_setlist(paths_);
    ASSERT_FALSE(show.ok());
    EXPECT_EQ(show.error(), kc::CoreError::internal(message));
    // The `setlists` folder was never created, so a failed build writes nothing.
    EXPECT_FALSE(fs::exists(paths_.show_path.parent_path()));
  }
}

// A catalog whose header row names no song-id or no path column holds no song the builder can
// read, whatever its 演出序号 column holds: the builder says so, with the file, and writes nothing.
// A catalog that names both and has no show number keeps the text about show numbers.
TEST_F(SetlistTest, CatalogWhoseHeaderRowLacksAColumnNamesTheCause) {
  const fs::path dawn = audio_ / "晨光.mp3", night = audio_ / "夜曲.mp3";
  std::ofstream(dawn) << "x";
  std::ofstream(night) << "x";
  // The catalog moves to `catalogs/`. Each refused layout is written there as a workbook.
  paths_.catalog_path = root_ / "catalogs" / "总歌单.xlsx";
  for (const auto& layout : kc::testing::catalog_layouts(dawn, night)) {
    SCOPED_TRACE(layout.name);
    ASSERT_NO_FATAL_FAILURE(kc::testing::write_layout(paths_.catalog_path, layout));
    // The whole tree under the root is snapshotted, so any file created or changed by the failing
    // build would show up.
    const auto before = kestrune::test_support::tree_below(root_);
    auto show = kc::generate_show_setlist(paths_);
    ASSERT_FALSE(show.ok());
    EXPECT_EQ(show.error().display(), kc::testing::layout_error(paths_.catalog_path, layout));
    EXPECT_EQ(kestrune::test_support::tree_below(root_), before);
  }

  // The CSV form: its header line must name 歌曲ID, so only the path column can be missing.
  struct CsvCase {
    std::string text;
    int line;
  } csv_cases[] = {
      {"歌曲ID,歌名,演出序号\nT001,晨光,1\n", 1},
      {"\n\r\n歌曲ID,title,show_order,备注\nT001,晨光,1,\n", 3},
      {"歌曲ID,path\n", 1},  // "path" alone names no column
  };
  paths_.catalog_path = root_ / "catalog.csv";
  for (const auto& c : csv_cases) {
    SCOPED_TRACE(c.text);
    kestrune::test_support::write_file(paths_.catalog_path, c.text);
    const auto before = kestrune::test_support::tree_below(root_);
    auto show = kc::generate_show_setlist(paths_);
    ASSERT_FALSE(show.ok());
    EXPECT_EQ(show.error(), kc::CoreError::internal("「" + kc::path_to_text(paths_.catalog_path) +
                                                    "」里读不出歌曲：表头行（第 " + std::to_string(c.line) +
                                                    " 行）里没有「素材路径」列。\n请在表头行里加上「素材路径」列，"
                                                    "或使用 catalogs/总歌单.xlsx。"));
    EXPECT_EQ(kestrune::test_support::tree_below(root_), before);
  }

  paths_.catalog_path = root_ / "catalogs" / "总歌单.xlsx";
  for (const auto& layout : kc::testing::readable_catalog_layouts(dawn, night)) {
    // `header_only` names both columns but holds no songs. It gets past the column check and fails
    // on the show number instead.
    if (layout.name != "header_only") continue;
    ASSERT_NO_FATAL_FAILURE(kc::testing::write_layout(paths_.catalog_path, layout));
    auto show = kc::generate_show_setlist(paths_);
    ASSERT_FALSE(show.ok());
    EXPECT_EQ(show.error(), kc::CoreError::internal("总歌单里没有填写「演出序号」。\n请在 catalogs/总歌单.xlsx "
                                                    "的「演出序号」列填入 1、2、3…，再点「生成本场歌单」。"));
  }
  EXPECT_FALSE(fs::exists(paths_.show_path.parent_path()));
}

// Each bad song is reported in one message, numbered by its show position. Songs 1, 3 and 6 are
// fine and are not mentioned.
TEST_F(SetlistTest, ListsEveryProblemAndWritesNothing) {
  // A directory with an `.mp3` name is reported as a missing file, like an absent one.
  fs::create_directories(audio_ / "folder.mp3");
  write_catalog({
      {"T1", "1", "one.mp3"},
      {"T2", "2", "missing.mp3", false},
      {"T3", "3", "three.wav"},
      {"T4", "4", "folder.mp3", false},
      {"T5", "5", "five.flac"},
      {"T6", "6", "six.mp3"},
  });
  auto show = kc::generate_show_setlist(paths_);
  ASSERT_FALSE(show.ok());
  EXPECT_EQ(show.error().kind(), kc::ErrorKind::Internal);
  EXPECT_EQ(show.error().message(),
            "本场节目单校验失败:\n  - 第 2 首文件不存在: " + kc::path_to_text(audio_ / "missing.mp3") +
                "\n  - 第 4 首文件不存在: " + kc::path_to_text(audio_ / "folder.mp3") +
                "\n  - 第 5 首不是 MP3/WAV: " + kc::path_to_text(audio_ / "five.flac"));
  EXPECT_FALSE(fs::exists(paths_.show_path.parent_path()));
}

// A catalog that cannot be loaded yields exactly the error that `load_catalog` gives for it.
TEST_F(SetlistTest, CatalogErrorsPassThroughUnchanged) {
  paths_.catalog_path = root_ / "nothing-here.xlsx";
  auto expected = kc::load_catalog(paths_.catalog_path);
  ASSERT_FALSE(expected.ok());
  auto show = kc::generate_show_setlist(paths_);
  ASSERT_FALSE(show.ok());
  EXPECT_EQ(show.error(), expected.error());
}

TEST_F(SetlistTest, FolderErrors) {
  write_catalog({{"T1", "1", "one.mp3"}});
  // A regular file named "blocker" stands where a folder is needed, so creating `blocker/sub`
  // fails.
  std::ofstream(root_ / "blocker") << "x";
  paths_.show_path = root_ / "blocker" / "sub" / "本场.xlsx";
  auto show = kc::generate_show_setlist(paths_);
  ASSERT_FALSE(show.ok());
  EXPECT_EQ(show.error().kind(), kc::ErrorKind::Io);
  // `rfind` at position 0 checks only the prefix, because the system's reason follows the colon.
  EXPECT_EQ(show.error().message().rfind("无法创建目录 " + kc::path_to_text(root_ / "blocker" / "sub") + ": ", 0), 0u)
      << show.error().message();

  // A save that fails reports the setlist path.
  paths_.show_path = root_ / "a-folder.xlsx";
  // The setlist path is a non-empty directory, so creating its folder succeeds but the save fails.
  fs::create_directories(paths_.show_path / "x");
  show = kc::generate_show_setlist(paths_);
  ASSERT_FALSE(show.ok());
  EXPECT_EQ(show.error().kind(), kc::ErrorKind::Io);
  EXPECT_EQ(show.error().message().rfind("无法写入 " + kc::path_to_text(paths_.show_path) + ": ", 0), 0u)
      << show.error().message();
}

// A FIFO or device as the catalog is refused at once, in either form (the workbook reader's open
// would wait for a writer for ever); as the setlist it is never replaced.
TEST_F(SetlistTest, FifoDeviceOrSocketIsNeitherReadNorReplaced) {
  bool device = false;
  // `device` is set only when a device node could be made. FIFO and socket nodes are checked
  // either way.
  const auto nodes = kc::testing::make_special_nodes(root_ / "nodes", device);
  write_catalog({{"T1", "1", "one.mp3"}});
  // `paths_` is restored from `good` before each case, so one case's paths do not leak into the
  // next.
  const kc::CatalogPaths good = paths_;
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.kind);
    const auto before = kc::testing::node_identity(node.path);
    for (const char* ext : {".csv", ".xlsx", ".xlsm"}) {
      paths_ = good;
      paths_.catalog_path = root_ / (node.kind + ext);
      // The extension of the symlink decides the reader. `.csv` gives the CSV message, and `.xlsx`
      // and `.xlsm` give the Excel one.
      fs::create_symlink(node.path, paths_.catalog_path);
      const std::string what = std::string(ext) == ".csv" ? "无法读取 CSV " : "无法打开 Excel ";
      auto show = kc::generate_show_setlist(paths_);
      ASSERT_FALSE(show.ok());
      EXPECT_EQ(show.error(), kc::CoreError::io(what + kc::path_to_text(paths_.catalog_path) + ": 不是普通文件"));
    }
    paths_ = good;
    paths_.show_path = root_ / (node.kind + "-本场演出.xlsx");
    fs::create_symlink(node.path, paths_.show_path);
    auto show = kc::generate_show_setlist(paths_);
    ASSERT_FALSE(show.ok());
    EXPECT_EQ(show.error(), kc::CoreError::io("无法写入 " + kc::path_to_text(paths_.show_path) + ": 不是普通文件"));
    // The node behind the symlink is unchanged, and the symlink itself was not replaced by a
    // workbook.
    EXPECT_EQ(kc::testing::node_identity(node.path), before);
    EXPECT_TRUE(fs::is_symlink(paths_.show_path));
  }
  if (!device) GTEST_SKIP() << "no device node: mknod needs root (FIFO and socket were checked)";
}

// The catalog holds a path as display text, lossy for a name that is not UTF-8: the build finds the
// file when exactly one entry of its folder has that display name, and says it is missing otherwise.
TEST_F(SetlistTest, NameThatIsNotUtf8IsFoundByItsDisplayText) {
  const std::string gbk = "\xD1\xDD\xCA\xBE.mp3";  // 演示 in GBK
  write_catalog({{"T1", "1", gbk}, {"T2", "2", "a\xFF.wav"}});
  // Two entries now share that display text, so the name for T2 is ambiguous and T2 is reported
  // missing. T1, whose display text matches one entry, raises no error.
  std::ofstream(audio_ / "a\xFE.wav") << "x";  // the same display text as a\xFF.wav
  auto show = kc::generate_show_setlist(paths_);
  ASSERT_FALSE(show.ok());
  EXPECT_EQ(show.error(), kc::CoreError::internal("本场节目单校验失败:\n  - 第 2 首文件不存在: " +
                                                  kc::path_to_text(audio_ / "a\xFF.wav")));
  EXPECT_FALSE(fs::exists(paths_.show_path.parent_path()));

  // With the twin gone, one entry matches and the build succeeds.
  fs::remove(audio_ / "a\xFE.wav");
  show = kc::generate_show_setlist(paths_);
  ASSERT_TRUE(show.ok()) << show.error().display();
  ASSERT_EQ(show->items.size(), 2u);
  EXPECT_EQ(show->items[0].path, kc::path_to_text(audio_ / gbk));
  // `path` holds the display text, while `file` keeps the real native bytes of the name on disk.
  EXPECT_EQ(show->items[0].file, (audio_ / gbk).native());
  EXPECT_EQ(show->items[0].kind, kc::AudioKind::Mp3);
  EXPECT_EQ(show->items[1].file, (audio_ / "a\xFF.wav").native());
  EXPECT_EQ(show->items[1].kind, kc::AudioKind::Wav);
}

}  // namespace
