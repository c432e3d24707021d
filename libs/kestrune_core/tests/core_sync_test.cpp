// Master catalog generation from real folders, read back with the catalog reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <xlsxwriter.h>

#include <array>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core_test_env.hpp"
#include "fixture_catalog_layouts.hpp"
#include "kestrune/test_support/temp_dir.hpp"
#include "kestrune/test_support/wav.hpp"
#include "kestrune/core/catalog/catalog_config.hpp"
#include "kestrune/core/catalog/catalog_paths.hpp"
#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/core/catalog/catalog_sync.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/core/catalog/workbook.hpp"
#include "catalog/natural_cmp.hpp"
#include "catalog/xlsx_reader.hpp"

namespace kc = kestrune::core;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t M = kc::kNaturalTextRun;

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kestrune::test_support::make_temp_dir("kestrune-sync");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path dir(const std::string& name) {
    fs::path p = root_ / name;
    fs::create_directories(p);
    return p;
  }

  static void touch(const fs::path& p, const std::string& content = "x") {
    std::ofstream(p, std::ios::binary) << content;
  }

  static std::string slurp(const fs::path& p) { return kestrune::test_support::read_file(p); }

  kc::CatalogPaths paths(std::vector<fs::path> dirs) {
    kc::CatalogPaths p;
    p.base_dir = root_;
    p.root_dir = dirs.empty() ? root_ : dirs.front();
    p.audio_dirs = std::move(dirs);
    p.catalog_path = root_ / "catalogs" / "总歌单.xlsx";
    p.show_path = root_ / "setlists" / "本场演出.xlsx";
    p.id_prefix = "T";
    p.id_digits = 3;
    p.dedupe_by_title = true;
    return p;
  }

  // Song ids in order with the row of each, read back with the catalog reader.
  static std::map<std::string, kc::CatalogRow> read_back(const fs::path& catalog) {
    auto loaded = kc::load_catalog(catalog);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().display());
    if (!loaded.ok()) return {};
    return {loaded->begin(), loaded->end()};
  }

  // The titles by song id, which is the order of the rows.
  static std::vector<std::pair<std::string, std::string>> ids_and_titles(const fs::path& catalog) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [id, row] : read_back(catalog)) out.emplace_back(id, row.title);
    return out;
  }

  // An existing catalog with the eight headers, written with the real workbook writer.
  static void write_catalog(const fs::path& target, const std::vector<std::array<std::string, 8>>& rows) {
    fs::create_directories(target.parent_path());
    auto wb = kc::WorkbookWriter::create(target);
    ASSERT_TRUE(wb.ok());
    auto sheet = wb->add_worksheet("总歌单");
    ASSERT_TRUE(sheet.ok());
    const std::array<std::string, 8> head = {"歌曲ID", "歌名", "英文名", "素材路径",
                                             "BPM",    "调",   "演出序号", "备注"};
    for (std::uint16_t c = 0; c < 8; ++c) ASSERT_TRUE(wb->write_text(*sheet, 0, c, head[c]).ok());
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
      for (std::uint16_t c = 0; c < 8; ++c) ASSERT_TRUE(wb->write_text(*sheet, r + 1, c, rows[r][c]).ok());
    }
    ASSERT_TRUE(kc::save_workbook(std::move(*wb), target).ok());
  }

  fs::path root_;
};

TEST(NaturalChunks, RunsAndLimits) {
  struct Case {
    std::string stem;
    kc::NaturalKey key;
  } cases[] = {
      {"Song 10", {M, 10}},
      {"01 Intro", {1, M}},
      {"Bonus", {M}},
      {"", {}},
      {"a007", {M, 7}},
      {"１２", {M}},  // full-width digits are text
      {"18446744073709551615", {M}},
      {"18446744073709551616", {0}},
      {"x99999999999999999999", {M, 0}},
      {"00000000000000000000001", {1}},
      {"1-2", {1, M, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(kc::natural_chunks(c.stem), c.key) << c.stem;

  EXPECT_TRUE(kc::natural_cmp("10", "2"));
  EXPECT_TRUE(kc::natural_cmp("x", "1"));
  EXPECT_TRUE(kc::natural_cmp("1", "1a"));
  EXPECT_FALSE(kc::natural_cmp("1a", "1"));
  // Tie: all text runs are equal, and an overflowing run equals zero.
  EXPECT_FALSE(kc::natural_cmp("abc", "xyz"));
  EXPECT_FALSE(kc::natural_cmp("xyz", "abc"));
  EXPECT_FALSE(kc::natural_cmp("x0", "x99999999999999999999"));
  EXPECT_FALSE(kc::natural_cmp("x99999999999999999999", "x0"));
}

TEST_F(SyncTest, NumbersSongsInNaturalOrder) {
  auto d = dir("总歌单");
  // Created in an order unrelated to the expected one; mixed extensions.
  const std::vector<std::string> names = {"1a.mp3",      "01 Intro.wav", "Song 2.mp3", "a7.mp3",
                                          "2.mp3",       "Bonus.WAV",    "02 Song.mp3", "1.mp3",
                                          "10 Finale.mp3", "Song 1a.wav", "a007.mp3",   "Song 10.mp3"};
  for (const auto& n : names) touch(d / kc::path_from_text(n));

  auto report = kc::generate_master_catalog(paths({d}));
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->count, 12u);
  EXPECT_EQ(report->catalog_path, root_ / "catalogs" / "总歌单.xlsx");
  EXPECT_EQ(report->scanned_dirs, std::vector<fs::path>{d});
  EXPECT_TRUE(report->missing_dirs.empty());

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"T001", "Bonus"}, {"T002", "Song 10"},  {"T003", "a007"}, {"T004", "a7"},
      {"T005", "Song 2"}, {"T006", "Song 1a"}, {"T007", "10 Finale"}, {"T008", "2"},
      {"T009", "02 Song"}, {"T010", "1"},      {"T011", "01 Intro"}, {"T012", "1a"}};
  EXPECT_EQ(ids_and_titles(report->catalog_path), expected);

  auto rows = read_back(report->catalog_path);
  EXPECT_EQ(rows["T001"].path, d / "Bonus.WAV");
  EXPECT_EQ(rows["T001"].bpm, "");
  EXPECT_EQ(rows["T001"].show_order, "");
}

TEST_F(SyncTest, WorkbookLayout) {
  auto d = dir("a");
  touch(d / "x.mp3");
  auto report = kc::generate_master_catalog(paths({d}));
  ASSERT_TRUE(report.ok()) << report.error().display();

  auto opened = kc::xlsx::Package::open(report->catalog_path);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& wb = *opened;
  EXPECT_EQ(wb.sheet_names(), std::vector<std::string>{"总歌单"});
  auto range = wb.read_sheet("总歌单");
  ASSERT_TRUE(range.ok()) << range.error().message();
  const auto& sheet = *range;
  const std::vector<std::string> head = {"歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"};
  ASSERT_EQ(sheet.rows.size(), 2u);
  ASSERT_EQ(sheet.rows[0].cells.size(), 8u);
  for (std::uint32_t c = 0; c < 8; ++c) {
    EXPECT_EQ(sheet.at(0, c).kind, kc::xlsx::CellKind::Text);
    EXPECT_EQ(sheet.at(0, c).text, head[c]);
  }
  // Empty values leave their cells blank; every value is text.
  ASSERT_EQ(sheet.rows[1].cells.size(), 3u);
  EXPECT_EQ(sheet.at(1, 0).text, "T001");
  EXPECT_EQ(sheet.at(1, 1).text, "x");
  EXPECT_EQ(sheet.at(1, 3).text, kc::path_to_text(d / "x.mp3"));
}

TEST_F(SyncTest, FindsOnlyAudioFilesAtTopLevel) {
  auto d = dir("a");
  for (auto n : {"A.MP3", "b.Wav", "c.mp3.bak", "d.flac", "e_mp3", ".mp3"}) touch(d / n);
  fs::create_directories(d / "sub");
  touch(d / "sub" / "deep.mp3");
  fs::create_directories(d / "x.mp3");
  touch(root_ / "elsewhere.wav");
  fs::create_symlink(root_ / "elsewhere.wav", d / "linked.wav");
  fs::create_symlink(root_ / "gone.mp3", d / "dangling.mp3");

  auto report = kc::generate_master_catalog(paths({d}));
  ASSERT_TRUE(report.ok()) << report.error().display();
  std::vector<std::string> titles;
  for (const auto& [id, t] : ids_and_titles(report->catalog_path)) titles.push_back(t);
  // ".mp3" is its own stem, and its digit run puts it after the text-only stems.
  EXPECT_EQ(titles, (std::vector<std::string>{"A", "b", "linked", ".mp3"}));
  EXPECT_EQ(report->count, 4u);
}

// macOS leaves an AppleDouble "._NAME" beside every file it copies to a stick: no song. Only a
// "._" name that begins with the AppleDouble magic is one; the name rule decides the rest.
TEST_F(SyncTest, SkipsAppleDoubleCompanions) {
  auto d = dir("stick");
  const std::string companion = kc::testing::apple_double_companion();
  struct Case {
    const char* name;
    std::string content;
    bool song;
  };
  const std::vector<Case> cases = {
      {"01 Intro.wav", "", true},
      {"02 Song.wav", "", true},
      {"03 Finale.wav", "", true},
      {"._01 Intro.wav", companion, false},
      {"._02 Song.wav", companion, false},
      {"._03 Finale.wav", companion, false},
      {"._x.wav", "", true},                       // a real WAV under a "._" name
      {"y.wav", companion, true},                   // the magic without the "._" name
      {"._short.wav", std::string("\0\5", 2), true},  // too short to be one
      {"._notes.txt", companion, false},            // no audio name anyway
  };
  auto make = [&](const Case& c) {
    if (c.content.empty()) {
      kestrune::test_support::write_silent_wav(d / c.name, 100, 8000);
    } else {
      touch(d / c.name, c.content);
    }
  };
  auto sync = [&](std::size_t songs) {
    auto report = kc::generate_master_catalog(paths({d}));
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report->count, songs);
    std::set<std::string> found;
    for (const auto& [id, row] : read_back(report->catalog_path)) found.insert(row.path.filename().string());
    for (const auto& c : cases) {
      if (!fs::exists(d / c.name)) continue;
      EXPECT_EQ(found.count(c.name), c.song ? 1u : 0u) << c.name;
    }
  };
  // Three songs as a Mac copies them: each with its companion.
  for (std::size_t i = 0; i < 6; ++i) make(cases[i]);
  ASSERT_NO_FATAL_FAILURE(sync(3));
  for (std::size_t i = 6; i < cases.size(); ++i) make(cases[i]);
  ASSERT_NO_FATAL_FAILURE(sync(6));
}

TEST_F(SyncTest, DedupeByTitle) {
  struct Case {
    const char* what;
    bool dedupe;
    std::vector<std::pair<int, std::string>> files;  // folder index, file name
    bool same_folder_twice;
    std::vector<std::string> expected;  // file names in row order
  } cases[] = {
      {"across folders, on", true, {{0, "Song.mp3"}, {1, "song.WAV"}}, false, {"Song.mp3"}},
      {"across folders, off", false, {{1, "song.WAV"}, {0, "Song.mp3"}}, false, {"Song.mp3", "song.WAV"}},
      {"one folder, on", true, {{0, "Song.wav"}, {0, "Song.mp3"}}, false, {"Song.mp3"}},
      {"one folder, off", false, {{0, "Song.wav"}, {0, "Song.mp3"}}, false, {"Song.mp3", "Song.wav"}},
      {"folder twice, off", false, {{0, "a.mp3"}, {0, "b.mp3"}}, true, {"a.mp3", "b.mp3"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path base = root_ / ("case" + std::to_string(n++));
    std::vector<fs::path> dirs = {base / "one", base / "two"};
    for (const auto& d : dirs) fs::create_directories(d);
    for (const auto& [i, name] : c.files) touch(dirs[i] / name);
    if (c.same_folder_twice) dirs = {dirs[0], dirs[0]};
    auto p = paths(dirs);
    p.dedupe_by_title = c.dedupe;
    p.catalog_path = base / "cat.xlsx";
    auto report = kc::generate_master_catalog(p);
    ASSERT_TRUE(report.ok()) << report.error().display();
    std::vector<std::string> got;
    for (const auto& [id, row] : read_back(p.catalog_path)) got.push_back(row.path.filename().string());
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(report->count, c.expected.size());
  }
}

TEST_F(SyncTest, KeepsHandEditedFields) {
  auto d1 = dir("one");
  auto d2 = dir("two");
  touch(d1 / "ByPath.mp3");
  touch(d1 / "Linked.mp3");
  touch(d2 / "Moved.wav");
  touch(d1 / "Renamed New.mp3");
  touch(d1 / "NoTitle.mp3");
  touch(d1 / "Twice.mp3");
  touch(d2 / "Twice.mp3");
  fs::create_symlink(d1, root_ / "link");
  touch(root_ / "real.mp3");
  fs::create_symlink(root_ / "real.mp3", d2 / "Alias.mp3");

  auto p = paths({d1, d2});
  p.dedupe_by_title = false;
  // Old ids are deliberately unrelated to the new numbering.
  write_catalog(p.catalog_path, {
      // same file through a relative path with "..": matched by canonical path, title kept
      {"X9", "By path edited", "EN1", kc::path_to_text(d1 / ".." / "one" / "ByPath.mp3"), "120", "C", "3", "n1"},
      // same file through a link: matched by canonical path
      {"X8", "Linked edited", "", kc::path_to_text(root_ / "link" / "Linked.mp3"), "90", "", "1", ""},
      // a found link to the file the row names: matched by canonical path
      {"X4", "Real edited", "", kc::path_to_text(root_ / "real.mp3"), "", "", "6", ""},
      // moved to another folder: matched by title (exact stem)
      {"X7", "Moved", "EN3", kc::path_to_text(d1 / "Moved.wav"), "", "Am", "2", "moved"},
      // renamed: the old row is dropped, the new file has empty fields
      {"X6", "Renamed Old", "", kc::path_to_text(d1 / "Renamed Old.mp3"), "100", "", "4", ""},
      // the row for Twice.mp3 in folder one; folder two's Twice.mp3 matches it by title
      {"X5", "Twice", "", kc::path_to_text(d1 / "Twice.mp3"), "", "", "5", "both"},
  });

  auto report = kc::generate_master_catalog(p);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->count, 8u);

  std::map<std::string, kc::CatalogRow> by_path;
  for (auto& [id, row] : read_back(p.catalog_path)) by_path[kc::path_to_text(row.path)] = row;
  ASSERT_EQ(by_path.size(), 8u);

  auto get = [&](const fs::path& f) { return by_path[kc::path_to_text(f)]; };
  auto r = get(d1 / "ByPath.mp3");
  EXPECT_EQ(r.title, "By path edited");
  EXPECT_EQ(r.title_en, "EN1");
  EXPECT_EQ(r.bpm, "120");
  EXPECT_EQ(r.key, "C");
  EXPECT_EQ(r.show_order, "3");
  EXPECT_EQ(r.notes, "n1");

  EXPECT_EQ(get(d1 / "Linked.mp3").title, "Linked edited");
  EXPECT_EQ(get(d1 / "Linked.mp3").show_order, "1");

  EXPECT_EQ(get(d2 / "Alias.mp3").title, "Real edited");
  EXPECT_EQ(get(d2 / "Alias.mp3").show_order, "6");

  r = get(d2 / "Moved.wav");
  EXPECT_EQ(r.title, "Moved");
  EXPECT_EQ(r.key, "Am");
  EXPECT_EQ(r.notes, "moved");

  r = get(d1 / "Renamed New.mp3");
  EXPECT_EQ(r.title, "Renamed New");
  EXPECT_EQ(r.bpm, "");
  EXPECT_EQ(r.show_order, "");

  EXPECT_EQ(get(d1 / "Twice.mp3").show_order, "5");
  EXPECT_EQ(get(d2 / "Twice.mp3").show_order, "5");
  EXPECT_EQ(get(d2 / "Twice.mp3").notes, "both");

  EXPECT_EQ(get(d1 / "NoTitle.mp3").title, "NoTitle");
  for (const auto& [path, row] : by_path) EXPECT_NE(row.song_id.substr(0, 1), "X");
}

TEST_F(SyncTest, MissingFolderIsReportedAndOthersScanned) {
  auto d1 = dir("one");
  touch(d1 / "a.mp3");
  fs::path gone = root_ / "gone";
  fs::path file_not_folder = root_ / "plain.txt";
  touch(file_not_folder);
  auto report = kc::generate_master_catalog(paths({gone, d1, file_not_folder}));
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->count, 1u);
  EXPECT_EQ(report->scanned_dirs, std::vector<fs::path>{d1});
  EXPECT_EQ(report->missing_dirs, (std::vector<fs::path>{gone, file_not_folder}));
}

// The catalog lies under the first audio folder. A stick unplugged after the paths were
// resolved is named missing, although the save makes its catalogs folder again.
TEST_F(SyncTest, VanishedFirstFolderIsReportedMissing) {
  const fs::path stick = root_ / "stick";
  const fs::path other = root_ / "other";
  kc::CatalogConfig config;
  config.audio_dirs = {kc::path_to_text(stick), kc::path_to_text(other)};
  config.catalog_file = "catalogs/总歌单.xlsx";
  config.show_file = "setlists/本场演出.xlsx";
  ASSERT_TRUE(kc::save_catalog_config(config, root_ / "base" / kc::kCatalogConfigFileName).ok());
  auto resolved = kc::resolve_catalog_paths(root_ / "base");
  ASSERT_TRUE(resolved.ok()) << resolved.error().display();
  touch(stick / "on stick.mp3");
  touch(other / "b.mp3");
  fs::remove_all(stick);

  auto report = kc::generate_master_catalog(*resolved);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->count, 1u);
  EXPECT_EQ(report->scanned_dirs, std::vector<fs::path>{other});
  EXPECT_EQ(report->missing_dirs, std::vector<fs::path>{stick});
  EXPECT_EQ(report->catalog_path, stick / "catalogs" / "总歌单.xlsx");
  EXPECT_EQ(ids_and_titles(report->catalog_path), (std::vector<std::pair<std::string, std::string>>{{"T001", "b"}}));
}

TEST_F(SyncTest, EmptyFoldersDropPreviousRows) {
  auto d = dir("one");
  auto p = paths({d});
  write_catalog(p.catalog_path, {{"T001", "Old", "", kc::path_to_text(d / "Old.mp3"), "", "", "1", ""}});
  auto report = kc::generate_master_catalog(p);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->count, 0u);
  EXPECT_TRUE(read_back(p.catalog_path).empty());
}

TEST_F(SyncTest, IdDigits) {
  auto d = dir("one");
  for (int i = 1; i <= 1000; ++i) touch(d / (std::to_string(i) + ".mp3"), "");
  auto p = paths({d});
  auto report = kc::generate_master_catalog(p);
  ASSERT_TRUE(report.ok()) << report.error().display();
  auto rows = read_back(p.catalog_path);
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows["T001"].title, "1000");
  EXPECT_EQ(rows["T999"].title, "2");
  EXPECT_EQ(rows["T1000"].title, "1");

  p.id_digits = 0;
  p.id_prefix = "";
  ASSERT_TRUE(kc::generate_master_catalog(p).ok());
  rows = read_back(p.catalog_path);
  EXPECT_EQ(rows["1"].title, "1000");
  EXPECT_EQ(rows["1000"].title, "1");
}

TEST_F(SyncTest, UnreadableCatalogIsLeftUntouched) {
  auto d = dir("one");
  touch(d / "a.mp3");
  struct Case {
    std::string name;
    std::string content;
    std::string second_line_start;
  } cases[] = {
      {"broken.xlsx", "not a zip file", "IO: 无法打开 Excel "},
      {"empty.xlsx", "", "IO: 无法打开 Excel "},  // no header row at all: nothing says it held no edits
      {"catalog.csv", "title,path\nx,y\n", "内部: 「"},
      {"catalog.txt", "anything", "内部: 不支持的曲库格式: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = paths({d});
    p.catalog_path = root_ / c.name;
    touch(p.catalog_path, c.content);
    auto report = kc::generate_master_catalog(p);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().kind(), kc::ErrorKind::Internal);
    const std::string prefix = "无法读取已有总歌单 " + kc::path_to_text(p.catalog_path) + ":\n";
    EXPECT_EQ(report.error().message().rfind(prefix + c.second_line_start, 0), 0u)
        << report.error().message();
    EXPECT_EQ(slurp(p.catalog_path), c.content);
  }
}

TEST_F(SyncTest, CellTheWriterRefusesLeavesCatalogUntouched) {
  auto d = dir("one");
  touch(d / "a.mp3");
  auto p = paths({d});
  p.catalog_path = root_ / "catalog.xlsx";
  write_catalog(p.catalog_path, {{"T001", "a", "", kc::path_to_text(d / "a.mp3"), "", "", "", "note"}});
  const std::string before = slurp(p.catalog_path);
  p.id_prefix = std::string(40000, 'n');  // every song id is longer than a cell may hold
  auto report = kc::generate_master_catalog(p);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), kc::CoreError::internal(lxw_strerror(LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED)));
  EXPECT_EQ(slurp(p.catalog_path), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 2u);  // the folder "one" and the catalog
}

// A catalog edited so that its header row (the first row that holds anything on the first sheet)
// names no song-id or no path column reads as no song at all: rewriting it would drop every hand
// edit. The sync refuses it and leaves every file as it was.
TEST_F(SyncTest, CatalogWhoseHeaderRowLacksAColumnIsLeftUntouched) {
  auto d = dir("audio");
  touch(d / "晨光.mp3");
  touch(d / "夜曲.mp3");
  auto p = paths({d});
  for (const auto& layout : kc::testing::catalog_layouts(d / "晨光.mp3", d / "夜曲.mp3")) {
    SCOPED_TRACE(layout.name);
    ASSERT_NO_FATAL_FAILURE(kc::testing::write_layout(p.catalog_path, layout));
    const auto before = kestrune::test_support::tree_below(root_);
    auto report = kc::generate_master_catalog(p);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().display(), "内部: 无法读取已有总歌单 " + kc::path_to_text(p.catalog_path) + ":\n" +
                                            kc::testing::layout_error(p.catalog_path, layout));
    EXPECT_EQ(kestrune::test_support::tree_below(root_), before);
  }
}

// A header row alone, rows without an id or a path, English headers away from A1: the sync runs
// as ever and keeps the edits of every song whose row it could read.
TEST_F(SyncTest, HeaderOnlyAndPartlyEmptyCatalogsStillSync) {
  auto d = dir("audio");
  const fs::path dawn = d / "晨光.mp3", night = d / "夜曲.mp3";
  touch(dawn);
  touch(night);
  auto p = paths({d});
  const kc::CatalogRow fresh_dawn{"T002", "晨光", "", dawn, "", "", "", ""};
  const kc::CatalogRow fresh_night{"T001", "夜曲", "", night, "", "", "", ""};
  const kc::CatalogRow kept_dawn{"T002", "晨光", "Dawn", dawn, "96", "C", "2", "慢一点"};
  const kc::CatalogRow kept_night{"T001", "夜曲", "Nocturne", night, "72", "F#m", "1", "返场"};
  const std::map<std::string, std::vector<kc::CatalogRow>> expected = {
      {"header_only", {fresh_night, fresh_dawn}},
      {"partly_empty", {fresh_night, kept_dawn}},
      {"english_headers_from_c3", {kept_night, kept_dawn}},
  };
  for (const auto& layout : kc::testing::readable_catalog_layouts(dawn, night)) {
    SCOPED_TRACE(layout.name);
    ASSERT_NO_FATAL_FAILURE(kc::testing::write_layout(p.catalog_path, layout));
    auto report = kc::generate_master_catalog(p);
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report->count, 2u);
    std::vector<kc::CatalogRow> rows;
    for (const auto& [id, row] : read_back(p.catalog_path)) rows.push_back(row);
    EXPECT_EQ(rows, expected.at(layout.name));
  }
}

// The reader skips a row whose id, trimmed of white space, begins with "#". A prefix that makes
// every id such a one is refused before anything is written; any other is taken, and its ids read.
TEST_F(SyncTest, IdPrefixThatTheReaderTakesForACommentIsRefused) {
  auto d = dir("audio");
  touch(d / "a.mp3");
  struct Case {
    std::string prefix;
    std::string shown;  // as the message quotes it; empty when the prefix is taken
  } cases[] = {
      {"#", "\"#\""},
      {" #", "\" #\""},
      {"#T", "\"#T\""},
      {"\t\n#", "\"\\t\\n#\""},
      {"\u3000#", "\"\u3000#\""},  // ideographic space: white space too
      {"\u0085 #", "\"\u0085 #\""},
      {"T#", ""},
      {"＃", ""},        // the full-width sign is another character
      {"\u200b#", ""},   // a zero-width space is no white space: the id does not begin with "#"
      {"_x0023_", ""},   // written escaped, read back as it is
      {" ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto p = paths({d});
    p.id_prefix = c.prefix;
    p.id_digits = 0;
    std::error_code ec;
    fs::remove_all(p.catalog_path.parent_path(), ec);
    const auto before = kestrune::test_support::tree_below(root_);
    auto report = kc::generate_master_catalog(p);
    if (c.shown.empty()) {
      ASSERT_TRUE(report.ok()) << report.error().display();
      auto rows = read_back(p.catalog_path);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows.begin()->second.title, "a");
      continue;
    }
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error(),
              kc::CoreError::internal("config.catalog.json 里的 id_prefix " + c.shown +
                                      " 以 # 开头（开头的空白不算）：生成的歌曲ID会以 # 开头，而总歌单把这样的行"
                                      "当作注释跳过，这些歌曲就都读不出来了。\n请在 config.catalog.json 里把 id_prefix "
                                      "改为不以 # 开头的前缀（例如 \"T\"）。"));
    EXPECT_EQ(kestrune::test_support::tree_below(root_), before);
  }
}

// The sync writes workbooks only: a catalog kept as CSV is never replaced by one under its name.
TEST_F(SyncTest, CsvCatalogIsNeverOverwritten) {
  auto d = dir("one");
  touch(d / "a.mp3");
  const std::string csv = "歌曲ID,歌名,素材路径,演出序号\nT001,a," + kc::path_to_text(d / "a.mp3") + ",3\n";
  for (const std::string name : {"catalog.csv", "Catalog.CSV", "absent.csv"}) {
    SCOPED_TRACE(name);
    auto p = paths({d});
    p.catalog_path = root_ / "csv" / name;
    if (name != "absent.csv") {
      fs::create_directories(p.catalog_path.parent_path());
      touch(p.catalog_path, csv);
    }
    auto report = kc::generate_master_catalog(p);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error(),
              kc::CoreError::internal("「" + kc::path_to_text(p.catalog_path) +
                                      "」是 CSV 文件：生成总歌单只写入 .xlsx 工作簿，不会覆盖它。\n"
                                      "请在 config.catalog.json 里把 catalog_file 改为 .xlsx 文件名。"));
    if (name == "absent.csv") {
      EXPECT_FALSE(fs::exists(p.catalog_path));
    } else {
      EXPECT_EQ(slurp(p.catalog_path), csv);
    }
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "csv")) ++entries;
  EXPECT_EQ(entries, 2u);  // the two CSV files, nothing beside them
}

TEST_F(SyncTest, CatalogPathThatIsAFolderFailsTheSave) {
  auto d = dir("one");
  touch(d / "a.mp3");
  auto p = paths({d});
  fs::create_directories(p.catalog_path / "inside");
  auto report = kc::generate_master_catalog(p);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), kc::ErrorKind::Io);
  EXPECT_EQ(report.error().message().rfind("无法写入 " + kc::path_to_text(p.catalog_path) + ": ", 0), 0u)
      << report.error().message();
  EXPECT_TRUE(fs::is_directory(p.catalog_path / "inside"));
}

TEST_F(SyncTest, ParentThatCannotBeCreated) {
  auto d = dir("one");
  auto p = paths({d});
  touch(root_ / "blocker");
  p.catalog_path = root_ / "blocker" / "cat" / "总歌单.xlsx";
  auto report = kc::generate_master_catalog(p);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), kc::ErrorKind::Io);
  EXPECT_EQ(report.error().message().rfind("无法创建目录 " + kc::path_to_text(p.catalog_path.parent_path()) + ": ", 0),
            0u)
      << report.error().message();
}

// A write that fails part-way (here: the file-size limit, which holds even for root) must leave
// the previous catalog byte for byte as it was.
TEST_F(SyncTest, FailedSaveKeepsPreviousCatalog) {
  auto d = dir("one");
  for (int i = 0; i < 50; ++i) touch(d / ("song " + std::to_string(i) + ".mp3"));
  auto p = paths({d});
  write_catalog(p.catalog_path, {{"T001", "Old", "", kc::path_to_text(d / "song 1.mp3"), "", "", "7", "keep"}});
  const std::string before = slurp(p.catalog_path);
  ASSERT_GT(before.size(), 2048u);

  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto report = kc::generate_master_catalog(p);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), kc::ErrorKind::Io);
  EXPECT_EQ(report.error().message().rfind("无法写入 " + kc::path_to_text(p.catalog_path) + ": ", 0), 0u)
      << report.error().message();
  EXPECT_EQ(slurp(p.catalog_path), before);
  // No temporary file is left beside the catalog.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(p.catalog_path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A catalog path that is (or links to) a FIFO, a device or a socket is neither read (a FIFO would
// block) nor replaced: the save fails and the node stays what it was.
TEST_F(SyncTest, CatalogThatIsAFifoDeviceOrSocketIsNeverReplaced) {
  auto d = dir("one");
  touch(d / "a.mp3");
  bool device = false;
  const auto nodes = kc::testing::make_special_nodes(root_ / "nodes", device);
  auto p = paths({d});
  const fs::path catalogs = p.catalog_path.parent_path();
  fs::create_directories(catalogs);
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.kind);
    const auto before = kc::testing::node_identity(node.path);
    const fs::path link = catalogs / (node.kind + ".xlsx");
    fs::create_symlink(node.path, link);
    for (const fs::path& target : {link, node.path}) {
      p.catalog_path = target;
      auto report = kc::generate_master_catalog(p);
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.error(), kc::CoreError::io("无法写入 " + kc::path_to_text(target) + ": 不是普通文件"));
    }
    EXPECT_EQ(kc::testing::node_identity(node.path), before);
    EXPECT_TRUE(fs::is_symlink(link));
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(catalogs)) ++entries;
  EXPECT_EQ(entries, nodes.size()) << "the links alone, no temporary file";
  entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "nodes")) ++entries;
  EXPECT_EQ(entries, nodes.size());
  if (!device) GTEST_SKIP() << "no device node: mknod needs root (FIFO and socket were checked)";
}

}  // namespace
