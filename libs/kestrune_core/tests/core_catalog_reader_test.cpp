// load_catalog and its pieces: both file forms, Chinese and English headers, every failure text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_reader.hpp"
#include "fixture_catalog_sheet.hpp"
#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/test_support/scoped_env.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kestrune::core;

namespace {

// Fixture workbooks are read from the source tree through KESTRUNE_SOURCE_DIR, a macro supplied by
// the build rather than defined here.
const fs::path kFixtures = fs::path(KESTRUNE_SOURCE_DIR) / "libs/kestrune_core/tests/fixtures";

class CatalogTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder with a home folder inside it, and HOME points there so
  // "~/" paths expand to a known place.
  void SetUp() override {
    dir = kestrune::test_support::make_temp_dir("kestrune-catalog");
    home = dir / "home";
    fs::create_directories(home);
    env.set("HOME", home.string());
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Binary mode writes the bytes exactly, so CRLF endings, BOMs and invalid UTF-8 reach the file
  // unchanged.
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // A workbook written with libxlsxwriter: one sheet per entry, each a list of rows of texts
  // (an empty text leaves the cell unwritten); `origin` moves every sheet's cells.
  using Sheet = std::vector<std::vector<std::string>>;
  // row0 and col0 shift every written cell. For example, book(..., 1, 1) puts the header row at
  // B2, which tests that the reader finds headers away from A1.
  fs::path book(const std::string& name, const std::vector<Sheet>& sheets, int row0 = 0, int col0 = 0) {
    fs::path p = dir / name;
    lxw_workbook* wb = workbook_new(p.c_str());
    int n = 0;
    for (const auto& sheet : sheets) {
      // Sheets are named S1, S2 and so on in order; the failure tests show that only the first
      // sheet is read.
      lxw_worksheet* ws = workbook_add_worksheet(wb, ("S" + std::to_string(++n)).c_str());
      for (std::size_t r = 0; r < sheet.size(); ++r) {
        for (std::size_t c = 0; c < sheet[r].size(); ++c) {
          // Skipping an empty text leaves the cell absent rather than holding an empty string.
          if (sheet[r][c].empty()) continue;
          worksheet_write_string(ws, static_cast<lxw_row_t>(row0 + static_cast<int>(r)),
                                 static_cast<lxw_col_t>(col0 + static_cast<int>(c)), sheet[r][c].c_str(), nullptr);
        }
      }
    }
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a path.
    EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
    return p;
  }

  fs::path dir, home;
  kestrune::test_support::ScopedEnv env;
};

// On failure this reports the error and returns an empty map, so the caller's own size checks
// still run and fail visibly.
CatalogMap load_ok(const fs::path& p) {
  auto r = load_catalog(p);
  if (!r.ok()) {
    ADD_FAILURE() << p << ": " << r.error().display();
    return {};
  }
  return std::move(r).value();
}

// Success is turned into "<ok: N rows>", so one string comparison covers both outcomes.
std::string load_error(const fs::path& p) {
  auto r = load_catalog(p);
  return r.ok() ? "<ok: " + std::to_string(r.value().size()) + " rows>" : r.error().display();
}

// Builds a hand-made package from name and content pairs, for archives libxlsxwriter would never
// write.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& parts) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : parts) {
    // A freep of 0 tells libzip not to free the buffer, which must stay alive until zip_close;
    // parts outlives the call, so it does.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, 0), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Root relationships that point the package at xl/workbook.xml, shared by every hand-made workbook
// below.
const std::string kRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";

// ---------------------------------------------------------------------------------------------

TEST(CatalogHeaders, NormalizeAndCanonical) {
  // Leading and trailing whitespace is stripped and inner spaces dropped.
  EXPECT_EQ(normalize_header("\xE3\x80\x80 歌曲 ID \t"), "歌曲ID");
  // An inner tab survives while the inner space goes: "a\tb c" becomes "a\tbc".
  EXPECT_EQ(normalize_header("a\tb c"), "a\tbc");
  // canonical_column matches the normalised header exactly. English aliases must be lower case
  // ("Bpm" and "Title" fail), "show order" normalises to "showorder" and misses, and an inner tab
  // blocks a match while a trailing one is stripped.
  struct Case {
    const char* header;
    std::optional<std::string_view> key;
  } cases[] = {
      {"歌曲ID", kColSongId},      {"song_id", kColSongId},       {" 歌曲 ID ", kColSongId},
      {"歌名", kColTitle},         {"title", kColTitle},          {"英文名", kColTitleEn},
      {"title_en", kColTitleEn},   {"素材路径", kColPath},        {"audio_path", kColPath},
      {"project_path", kColPath},  {"Logic工程路径", kColPath},   {"Logic 工程路径", kColPath},
      {"BPM", kColBpm},            {"bpm", kColBpm},              {"调", kColKey},
      {"key", kColKey},            {"演出序号", kColShowOrder},   {"show_order", kColShowOrder},
      {"备注", kColNotes},         {"notes", kColNotes},          {"Bpm", std::nullopt},
      {"Title", std::nullopt},     {"path", std::nullopt},        {"show order", std::nullopt},
      {"歌曲ID\t", kColSongId},    {"歌曲\tID", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_column(c.header), c.key) << c.header;
}

// Integral floats drop their fraction. Floats beyond the int64 range clamp to its limits (1e21
// gives 9223372036854775807). 1e-7 prints without an exponent, and -0.0 gives "0". Text is
// trimmed, booleans are lower case and date serials print as numbers. ISO date text keeps its
// spaces, while errors and empty cells give "".
TEST(CatalogCells, CellsToStrings) {
  using xlsx::Cell;
  Cell iso;
  iso.kind = xlsx::CellKind::DateTimeIso;
  iso.text = " 2024-03-15T18:00:00 ";
  std::vector<Cell> cells = {
      Cell::make_integer(-42),           Cell::make_float(120.0),       Cell::make_float(120.5),
      Cell::make_float(0.1),             Cell::make_float(1e21),        Cell::make_float(-1e30),
      Cell::make_float(1e-7),            Cell::make_float(-0.0),        Cell::make_text("  夜空 \xE3\x80\x80"),
      Cell::make_boolean(true),          Cell::make_boolean(false),     Cell::make_date_time(45366),
      Cell::make_date_time(45366.75),    iso,                           Cell::make_error("#N/A"),
      Cell{},
  };
  EXPECT_EQ(cells_to_strings(cells),
            (std::vector<std::string>{"-42", "120", "120.5", "0.1", "9223372036854775807", "-9223372036854775808",
                                      "0.0000001", "0", "夜空", "true", "false", "45366", "45366.75",
                                      " 2024-03-15T18:00:00 ", "", ""}));
}

TEST_F(CatalogTest, RowRules) {
  // row_to_catalog_row returns ok with no value for a skipped row and an error only for a rejected
  // one.
  auto row = [](ColumnMap m) { return row_to_catalog_row(m); };
  // Skipped rows.
  for (const ColumnMap& m : std::vector<ColumnMap>{
           {},
           {{"song_id", ""}, {"path", "a.mp3"}},
           {{"song_id", "#S1"}, {"path", "a.mp3"}},
           {{"song_id", "S1"}},
           {{"song_id", "S1"}, {"path", ""}},
           {{"song_id", ""}, {"path", "x.logicx"}},
       }) {
    // A row is skipped when it is empty, has a blank id or one starting with '#', or lacks a path.
    // A blank id skips even a Logic project path, so skipping is decided before the path is
    // checked.
    auto r = row(m);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_FALSE(r.value().has_value());
  }
  // Values are copied as text: "fast" passes as a bpm and the notes keep their spaces.
  auto full = row({{"song_id", "S1"}, {"title", "夜空"}, {"title_en", "Night"}, {"path", "/m/a.mp3"},
                   {"bpm", "fast"}, {"key", "C"}, {"show_order", "x"}, {"notes", " n "}});
  ASSERT_TRUE(full.ok() && full.value());
  EXPECT_EQ(*full.value(), (CatalogRow{"S1", "夜空", "Night", "/m/a.mp3", "fast", "C", "x", " n "}));

  // An empty title falls back to the song id, and absent columns become empty strings.
  auto untitled = row({{"song_id", "S2"}, {"title", ""}, {"path", "rel/b.wav"}});
  ASSERT_TRUE(untitled.ok() && untitled.value());
  EXPECT_EQ(untitled.value()->title, "S2");
  EXPECT_EQ(untitled.value()->path, fs::path("rel/b.wav"));
  EXPECT_EQ(untitled.value()->bpm, "");

  // Leading "~" characters before a slash expand to home, so "~~//Music" gives home/Music. A
  // backslash after "~" is kept as part of the name, "a~/" is not expanded, and an upper-case
  // ".LOGICX" is not rejected.
  struct PathCase {
    const char* text;
    fs::path expect;
  } paths[] = {
      {"~/Music/a.mp3", home / "Music/a.mp3"},
      {"~~//Music/a.mp3", home / "Music/a.mp3"},
      {"~\\Music\\a.mp3", home / "\\Music\\a.mp3"},
      {"a~/b.mp3", "a~/b.mp3"},
      {"/abs/b.LOGICX", "/abs/b.LOGICX"},
  };
  for (const auto& c : paths) {
    auto r = row({{"song_id", "S"}, {"path", c.text}});
    ASSERT_TRUE(r.ok() && r.value()) << c.text;
    EXPECT_EQ(r.value()->path, c.expect) << c.text;
  }

  // A Logic project path fails the row with an internal error naming the already expanded path.
  auto logic = row({{"song_id", "S3"}, {"path", "~/Projects/Song.logicx"}});
  ASSERT_FALSE(logic.ok());
  EXPECT_EQ(logic.error(), CoreError::internal("「" + (home / "Projects/Song.logicx").string() +
                                               "」是 Logic 工程；桌面标准版仅支持 MP3/WAV"));
  // A trailing slash after the project name is still rejected.
  EXPECT_FALSE(row({{"song_id", "S3"}, {"path", "/p/Song.logicx/"}}).ok());
}

// The home folder comes from HOME, then USERPROFILE, and with neither set "~/a.mp3" becomes
// "./a.mp3".
TEST_F(CatalogTest, HomeFallsBackToUserProfileAndThenTheWorkingFolder) {
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/profile", 1);
  auto r = row_to_catalog_row({{"song_id", "S"}, {"path", "~/a.mp3"}});
  EXPECT_EQ(r.value()->path, fs::path("/profile/a.mp3"));
  ::unsetenv("USERPROFILE");
  r = row_to_catalog_row({{"song_id", "S"}, {"path", "~/a.mp3"}});
  EXPECT_EQ(r.value()->path, fs::path("./a.mp3"));
}

// A variable that is not valid UTF-8 counts as absent, like an unset one.
TEST_F(CatalogTest, HomeThatIsNotValidUnicodeCountsAsAbsent) {
  // Each case sets both variables, then checks which one "~/" uses. A non-UTF-8 value is passed
  // over like an unset one, while an empty HOME is used as is and yields a relative "a.mp3".
  struct Case {
    std::optional<std::string> home, profile;
    fs::path expect;
  } cases[] = {
      {"\xff", "/profile", "/profile/a.mp3"},
      {"/h\xc3", std::nullopt, "./a.mp3"},
      {"\xff", "/p\xed\xa0\x80", "./a.mp3"},  // an encoded surrogate is no valid UTF-8 either
      {"/家", "/profile", "/家/a.mp3"},
      {"", "/profile", "a.mp3"},  // set but empty: still the home folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>") + " " + c.profile.value_or("<unset>"));
    // setenv and unsetenv are called directly here instead of through env.
    c.home ? ::setenv("HOME", c.home->c_str(), 1) : ::unsetenv("HOME");
    c.profile ? ::setenv("USERPROFILE", c.profile->c_str(), 1) : ::unsetenv("USERPROFILE");
    auto r = row_to_catalog_row({{"song_id", "S"}, {"path", "~/a.mp3"}});
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ(r.value()->path, c.expect);
  }
  ::unsetenv("USERPROFILE");
}

// ---------------------------------------------------------------------------------------------
// The form follows the extension

TEST_F(CatalogTest, UnsupportedExtensionsFailBeforeTheFileIsOpened) {
  // Names without one of the accepted extensions are refused from the name alone, before any open.
  // This includes a trailing dot, a leading-dot name and "x.csv/..".
  for (const char* name : {"songs.xls", "songs.txt", "songs", ".csv", "songs.", "x.csv/..", "/"}) {
    fs::path p = dir / name;
    if (std::string(name) == "/") p = "/";
    EXPECT_EQ(load_error(p), "内部: 不支持的曲库格式: " + p.string()) << name;
  }
}

// Extensions are compared without regard to case for all three readers.
TEST_F(CatalogTest, ExtensionLetterCaseIsIgnored) {
  write("songs.CSV", "歌曲ID,素材路径\nS1,a.mp3\n");
  fs::copy_file(kFixtures / "lo_catalog.xlsm", dir / "songs.XLSM");
  fs::copy_file(kFixtures / "exceljs_catalog.xlsx", dir / "songs.Xlsx");
  EXPECT_EQ(load_ok(dir / "songs.CSV").size(), 1u);
  EXPECT_EQ(load_ok(dir / "songs.XLSM").size(), 2u);
  EXPECT_EQ(load_ok(dir / "songs.Xlsx").size(), 2u);
  // file_extension returns only the last extension as written, nothing for a dot-file, and nothing
  // when the extension is not valid UTF-8.
  EXPECT_EQ(file_extension("a/b.tar.GZ"), std::optional<std::string>("GZ"));
  EXPECT_EQ(file_extension("a/.hidden"), std::nullopt);
  EXPECT_EQ(file_extension(fs::path("a/b.\xFF")), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Workbooks

class CatalogWriters : public CatalogTest, public ::testing::WithParamInterface<const char*> {};

// Runs the same expectations over workbooks from several writers. The "libxlsxwriter" case builds
// its workbook here through write_fixture_catalog_sheet, then adds a later sheet named "Other"
// holding another header.
TEST_P(CatalogWriters, ReadsTheCatalogSheet) {
  std::string name = GetParam();
  fs::path p = kFixtures / name;
  // Only the fixtures whose names start with "lo_" carry the longer notes text.
  std::string notes = name.rfind("lo_", 0) == 0 ? "开场 loud 版" : "opening";
  if (name == "libxlsxwriter") {
    lxw_workbook* wb = workbook_new((dir / "lxw.xlsx").c_str());
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "yyyy-mm-dd");
    kestrune::core::testing::write_fixture_catalog_sheet(wb, date);
    lxw_worksheet* other = workbook_add_worksheet(wb, "Other");
    worksheet_write_string(other, 0, 0, "歌曲ID", nullptr);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
    p = dir / "lxw.xlsx";
  }
  CatalogMap m = load_ok(p);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("S001"), (CatalogRow{"S001", "夜空 Night", "Night Sky", "/music/夜空.mp3", "120", "C", "3", notes}));
  // A number read from a cell keeps its fraction ("120.5"), and a date-formatted cell reads back
  // as its serial "45366".
  EXPECT_EQ(m.at("S002"), (CatalogRow{"S002", "S002", "", "/music/b.wav", "120.5", "", "", "45366"}));
}

INSTANTIATE_TEST_SUITE_P(All, CatalogWriters,
                         ::testing::Values("libxlsxwriter", "lo_catalog.xlsx", "lo_catalog.xlsm",
                                           "exceljs_catalog.xlsx", "sheetjs_catalog.xlsx"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so dots and
                           // other characters become '_'.
                           std::string n = info.param;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// The header row sits at B2. The later 素材路径 column wins for "path", so S2's empty value there
// skips it despite "/b.mp3". The second S1 replaces the first, the blank row is skipped and the
// space-only id is skipped, leaving one row.
TEST_F(CatalogTest, WorkbookRowsAndColumns) {
  // English headers, columns in any order, a stray unknown column, duplicate ids (the later
  // wins), a path column that appears twice (the right one wins, even when empty).
  fs::path p = book("en.xlsx", {{
                                    {"notes", "audio_path", "song_id", "misc", "title", "素材路径"},
                                    {"n1", "/a.mp3", "S1", "x", "", "/right.mp3"},
                                    {"n2", "/b.mp3", "S2", "x", "Two", ""},
                                    {"", "", "", "", "", ""},
                                    {"n3", "/c.mp3", "S1", "", "Again", "/later.mp3"},
                                    {"", "", " ", "", "", "/blank-id.mp3"},
                                }},
                    1, 1);
  CatalogMap m = load_ok(p);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("S1"), (CatalogRow{"S1", "Again", "", "/later.mp3", "", "", "", "n3"}));

  // No accepted header, or no path column: nothing to read, and no error.
  EXPECT_TRUE(load_ok(book("misspelt.xlsx", {{{"Song_ID", "Path"}, {"S1", "/a.mp3"}}})).empty());
  // A sheet with an id column but no path column reads as empty rather than failing.
  EXPECT_TRUE(load_ok(book("nopath.xlsx", {{{"歌曲ID", "歌名"}, {"S1", "x"}}})).empty());
  // Only the header row.
  EXPECT_TRUE(load_ok(book("headers.xlsx", {{{"歌曲ID", "素材路径"}}})).empty());
  // A stray value above the headers makes its own row the header row.
  EXPECT_TRUE(load_ok(book("stray.xlsx", {{{"", "", "", "note"}, {"歌曲ID", "素材路径"}, {"S1", "/a.mp3"}}})).empty());
}

TEST_F(CatalogTest, WorkbookFailures) {
  std::string shown = (dir / "x").string();
  // The first sheet is read even when empty, and its missing header row is an error although the
  // second sheet has data.
  EXPECT_EQ(load_error(book("first-empty.xlsx", {{}, {{"歌曲ID", "素材路径"}, {"S1", "/a.mp3"}}})), "内部: Excel 表头为空");

  // One Logic project row fails the whole load, not only that row.
  fs::path logic = book("logic.xlsx", {{{"歌曲ID", "素材路径"}, {"S1", "/a.mp3"}, {"S2", "/p/Song.logicx"}}});
  EXPECT_EQ(load_error(logic), "内部: 「/p/Song.logicx」是 Logic 工程；桌面标准版仅支持 MP3/WAV");

  // A CSV saved under .xlsx fails at the zip open, and libzip's reason is appended.
  fs::path not_zip = write("text.xlsx", "歌曲ID,素材路径\n");
  EXPECT_EQ(load_error(not_zip), "IO: 无法打开 Excel " + not_zip.string() + ": not a zip archive");
  EXPECT_EQ(load_error(dir / "missing.xlsm"),
            "IO: 无法打开 Excel " + (dir / "missing.xlsm").string() + ": No such file or directory");

  // A valid package whose workbook lists no sheets.
  write_zip(dir / "nosheets.xlsx", {{"_rels/.rels", kRels},
                                    {"xl/workbook.xml",
                                     "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                                     "<sheets/></workbook>"}});
  EXPECT_EQ(load_error(dir / "nosheets.xlsx"), "内部: Excel 无工作表");

  // The workbook names a sheet whose part is absent from the archive, so the failure comes from
  // reading the sheet.
  write_zip(dir / "nopart.xlsx",
            {{"_rels/.rels", kRels},
             {"xl/workbook.xml",
              "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
              "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
              "<sheets><sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
             {"xl/_rels/workbook.xml.rels",
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
              "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
              "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"}});
  EXPECT_EQ(load_error(dir / "nopart.xlsx"), "IO: 无法读取工作表: missing part xl/worksheets/sheet1.xml");
}

// ---------------------------------------------------------------------------------------------
// CSV

TEST_F(CatalogTest, CsvCatalogs) {
  // This CSV covers a BOM, spaced headers, CRLF endings, a quoted comma and doubled quotes. It
  // also has blank and whitespace-only lines, a '#' id, a blank id, extra trailing fields, short
  // rows and a repeated id whose later row wins. Only S1, S2 and S4 survive.
  fs::path zh = write("zh.csv",
                      "\xEF\xBB\xBF歌曲ID, 歌名 ,英文名,素材路径,BPM,调,演出序号,备注\r\n"
                      "S1, 夜空 ,Night,\"/music/a, b.mp3\",120,C,2,\"say \"\"hi\"\"\"\r\n"
                      "\r\n"
                      "S2,,,~/b.wav\r\n"
                      "#S3,注释,,/c.mp3\r\n"
                      ",x,,/d.mp3\r\n"
                      "   \r\n"
                      "S4,四,,/e.mp3,1,2,3,4,extra,fields\r\n"
                      "S1,重复,,/f.mp3\r\n");
  CatalogMap m = load_ok(zh);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("S1"), (CatalogRow{"S1", "重复", "", "/f.mp3", "", "", "", ""}));
  // A "~/" path in CSV expands against the test's home folder.
  EXPECT_EQ(m.at("S2"), (CatalogRow{"S2", "S2", "", home / "b.wav", "", "", "", ""}));
  EXPECT_EQ(m.at("S4"), (CatalogRow{"S4", "四", "", "/e.mp3", "1", "2", "3", "4"}));

  fs::path quoted = write("q.csv", "歌曲ID,素材路径,备注\nS1,\"/music/a, b.mp3\",\"say \"\"hi\"\"\"\n");
  EXPECT_EQ(load_ok(quoted).at("S1").notes, "say \"hi\"");
  EXPECT_EQ(load_ok(quoted).at("S1").path, fs::path("/music/a, b.mp3"));

  // Once 歌曲ID is there, the English headers are read too; the later id column wins.
  fs::path en = write("en.csv", " 歌曲 ID ,song_id,title,audio_path,show_order\nA,B,Title,/x.mp3,7\n");
  // Both id headers map to the same column; the later one supplies the id, so the row is keyed B,
  // not A.
  m = load_ok(en);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("B"), (CatalogRow{"B", "Title", "", "/x.mp3", "", "", "7", ""}));

  // A header with only blank lines after it reads as an empty catalog.
  EXPECT_TRUE(load_ok(write("headers.csv", "歌曲ID,素材路径\n\n\n")).empty());
}

// Wide header rows cost one pass: a million empty headers over a million records (and a
// workbook header row of every column of the sheet) read in linear time.
TEST_F(CatalogTest, WideHeaderRowsReadInLinearTime) {
  {
    // The path header sits after a million empty headers, and the million id-only rows have no
    // path, so only the final S1 row counts. No timer is checked; a quadratic header pass would
    // show as a test that takes far too long.
    std::ofstream out(dir / "wide.csv", std::ios::binary);
    out << "歌曲ID," << std::string(1'000'000, ',') << "素材路径\n";
    for (int i = 0; i < 1'000'000; ++i) out << "S" << i << "\n";
    out << "S1," << std::string(1'000'000, ',') << "/a.mp3\n";
  }
  CatalogMap m = load_ok(dir / "wide.csv");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("S1").path, fs::path("/a.mp3"));

  // 16383 inline "x" headers followed by 歌曲ID fill row 1 out to column XFD, the sheet's last
  // column. Rows 2 to 100000 each hold one number in XFD.
  std::string head = "<row>", rows;
  for (int c = 0; c < 16383; ++c) head += "<c t=\"inlineStr\"><is><t>x</t></is></c>";
  head += "<c t=\"inlineStr\"><is><t>歌曲ID</t></is></c></row>";
  for (int r = 2; r <= 100'000; ++r) rows += "<row><c r=\"XFD" + std::to_string(r) + "\"><v>" + std::to_string(r) + "</v></c></row>";
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  write_zip(dir / "wide.xlsx",
            {{"_rels/.rels", kRels},
             {"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                                     "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
             {"xl/_rels/workbook.xml.rels",
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
              "Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
             {"xl/worksheets/sheet1.xml",
              "<worksheet xmlns=\"" + main + "\"><sheetData>" + head + rows + "</sheetData></worksheet>"}});
  // Rows without a path are no songs: what matters is the answer.
  EXPECT_EQ(load_error(dir / "wide.xlsx"), "<ok: 0 rows>");
}

// Two message builders: one for a CSV without a 歌曲ID header, one for a setlist CSV mistaken for
// the catalog.
TEST_F(CatalogTest, CsvFailures) {
  auto missing_id = [](const fs::path& p) {
    return "内部: 「" + p.string() + "」不是总歌单 CSV（缺少「歌曲ID」列）。\n请使用 catalogs/总歌单.xlsx，或先点「生成总歌单」。";
  };
  auto setlist = [](const fs::path& p) {
    return "内部: 「" + p.string() +
           "」是本场演出 CSV，不是总歌单。\n请编辑 catalogs/总歌单.xlsx 填写「演出序号」，或先点「生成总歌单」。";
  };
  // An empty file, one with English headers only and one with blank lines all lack 歌曲ID, since
  // English headers are accepted only once 歌曲ID is present.
  fs::path empty = write("empty.csv", "");
  fs::path english = write("english.csv", "song_id,title,audio_path\nS1,a,/a.mp3\n");
  fs::path blank = write("blank.csv", "\n \n\t\n");
  EXPECT_EQ(load_error(empty), missing_id(empty));
  EXPECT_EQ(load_error(english), missing_id(english));
  EXPECT_EQ(load_error(blank), missing_id(blank));

  // A first line starting with 场次名称, after a BOM, marks a setlist.
  fs::path show1 = write("show1.csv", "\xEF\xBB\xBF场次名称,第一场\n歌曲ID,素材路径\n");
  // Leading blank lines, two BOMs and spaces before 场次名称 still mark a setlist.
  fs::path show2 = write("show2.csv", "\r\n  \n\xEF\xBB\xBF\xEF\xBB\xBF 场次名称\n");
  EXPECT_EQ(load_error(show1), setlist(show1));
  EXPECT_EQ(load_error(show2), setlist(show2));
  // The word elsewhere is no setlist.
  EXPECT_EQ(load_error(write("notshow.csv", "歌曲ID,场次名称\n")), "<ok: 0 rows>");

  // A missing file, invalid UTF-8 and a folder all fail as IO errors carrying the path and the
  // reader's reason.
  fs::path gone = dir / "gone.csv";
  EXPECT_EQ(load_error(gone), "IO: 无法读取 CSV " + gone.string() + ": No such file or directory");
  fs::path latin1 = write("latin1.csv", "歌曲ID,素材路径\nS1,caf\xE9.mp3\n");
  EXPECT_EQ(load_error(latin1), "IO: 无法读取 CSV " + latin1.string() + ": stream did not contain valid UTF-8");
  fs::path folder = dir / "folder.csv";
  fs::create_directories(folder);
  EXPECT_EQ(load_error(folder).rfind("IO: 无法读取 CSV " + folder.string() + ": ", 0), 0u) << load_error(folder);

  // An unclosed quote fails the load and reports the line where the quoted field began.
  fs::path open_quote = write("quote.csv", "歌曲ID,素材路径\nS1,\"/a.mp3\n");
  EXPECT_EQ(load_error(open_quote),
            "IO: CSV " + open_quote.string() + ": unterminated quoted field starting on line 2");
  fs::path open_header = write("quote2.csv", "歌曲ID,\"素材路径\n");
  EXPECT_EQ(load_error(open_header),
            "IO: CSV " + open_header.string() + ": unterminated quoted field starting on line 1");

  // A CSV Logic project path fails after "~/" expansion, so the message names the home-based path.
  fs::path logic = write("logic.csv", "歌曲ID,素材路径\nS1,/a.mp3\nS2,~/Song.logicx\n");
  EXPECT_EQ(load_error(logic), "内部: 「" + (home / "Song.logicx").string() + "」是 Logic 工程；桌面标准版仅支持 MP3/WAV");
}

}  // namespace
