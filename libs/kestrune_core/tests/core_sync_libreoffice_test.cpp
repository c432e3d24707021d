// The catalog and the setlist we write, opened by a spreadsheet program musicians really use:
// LibreOffice converts both workbooks to CSV, whose cells must be what we wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/core/catalog/catalog_sync.hpp"
#include "kestrune/core/catalog/setlist.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/core/catalog/workbook.hpp"
#include "catalog/xlsx_reader.hpp"
#include "core_test_env.hpp"
#include "fixture_catalog_layouts.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"

#include <zip.h>

namespace kc = kestrune::core;
namespace fs = std::filesystem;

namespace {

using Table = std::vector<std::vector<std::string>>;

// Runs the program with its arguments (no shell); kills it after the time limit.
int run(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  const pid_t pid = kestrune::test_support::spawn(argv);
  if (pid < 0) return -1;
  const auto status = kestrune::test_support::wait_within(pid, limit);
  if (!status) return -2;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -3;
}

// RFC 4180 records, every field kept as written (a CR inside quotes stays).
Table parse_csv_exact(const std::string& text) {
  Table rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

// RFC 4180 records; trailing empty fields are dropped so that column padding does not matter.
Table parse_csv(const std::string& text) {
  Table rows = parse_csv_exact(text);
  for (auto& row : rows) {
    while (!row.empty() && row.back().empty()) row.pop_back();
  }
  return rows;
}

using kestrune::test_support::read_file;

// The catalog and the setlist of the audio folder, in its catalogs/ and setlists/.
kc::CatalogPaths paths_below(const fs::path& root, const fs::path& audio) {
  kc::CatalogPaths paths;
  paths.base_dir = root;
  paths.root_dir = audio;
  paths.audio_dirs = {audio};
  paths.catalog_path = audio / "catalogs" / "总歌单.xlsx";
  paths.show_path = audio / "setlists" / "本场演出.xlsx";
  return paths;
}

// LibreOffice converts both workbooks to CSV in one run; returns its exit status.
int convert_to_csv(const kc::CatalogPaths& paths, const fs::path& out, const fs::path& profile) {
  fs::create_directories(out);
  return run({"soffice", "-env:UserInstallation=file://" + profile.string(), "--headless", "--norestore",
              "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1",
              "--outdir", out.string(), paths.catalog_path.string(), paths.show_path.string()},
             std::chrono::seconds(180));
}

using kestrune::core::testing::today;

TEST(LibreOfficeReadsOurWorkbooks, CatalogAndSetlist) {
  const fs::path root = kestrune::test_support::make_temp_dir("kestrune-lo");
  const fs::path audio = root / "总歌单";
  fs::create_directories(audio);
  for (auto name : {"夜曲 2.mp3", "Intro.WAV", "星空, \"live\".mp3"}) std::ofstream(audio / kc::path_from_text(name)) << "x";

  kc::CatalogPaths paths = paths_below(root, audio);
  paths.id_prefix = "T";
  paths.id_digits = 3;

  // Hand-edited fields of an earlier catalog, matched by path.
  {
    fs::create_directories(paths.catalog_path.parent_path());
    auto wb = kc::WorkbookWriter::create(paths.catalog_path);
    ASSERT_TRUE(wb.ok());
    auto sheet = wb->add_worksheet("总歌单");
    ASSERT_TRUE(sheet.ok());
    const std::vector<std::vector<std::string>> cells = {
        {"歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"},
        {"X1", "夜曲", "Nocturne", kc::path_to_text(audio / "夜曲 2.mp3"), "72", "F#m", "2", "慢一点"},
        {"X2", "Intro", "", kc::path_to_text(audio / "Intro.WAV"), "", "", "1", ""},
    };
    for (std::uint32_t r = 0; r < cells.size(); ++r) {
      for (std::uint16_t c = 0; c < cells[r].size(); ++c) ASSERT_TRUE(wb->write_text(*sheet, r, c, cells[r][c]).ok());
    }
    ASSERT_TRUE(kc::save_workbook(std::move(*wb), paths.catalog_path).ok());
  }

  auto report = kc::generate_master_catalog(paths);
  ASSERT_TRUE(report.ok()) << report.error().display();
  auto show = kc::generate_show_setlist(paths);
  ASSERT_TRUE(show.ok()) << show.error().display();

  const fs::path out = root / "csv";
  int rc = convert_to_csv(paths, out, root / "lo-profile");
  ASSERT_EQ(rc, 0) << "soffice failed";

  // With the last option -1 every sheet goes to its own file named after the sheet.
  const Table catalog = parse_csv(read_file(out / "总歌单-总歌单.csv"));
  const Table expected_catalog = {
      {"歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"},
      {"T001", "Intro", "", kc::path_to_text(audio / "Intro.WAV"), "", "", "1"},
      {"T002", "星空, \"live\"", "", kc::path_to_text(audio / "星空, \"live\".mp3")},
      {"T003", "夜曲", "Nocturne", kc::path_to_text(audio / "夜曲 2.mp3"), "72", "F#m", "2", "慢一点"},
  };
  EXPECT_EQ(catalog, expected_catalog);

  const std::string date = today();
  const Table setlist = parse_csv(read_file(out / "本场演出-节目单.csv"));
  const Table expected_setlist = {
      {"场次名称", "本场_" + date},
      {"演出日期", date},
      {},
      {},
      {"序号", "歌曲ID", "歌名(可留空自动查表)", "本场备注"},
      {"1", "T001"},
      {"2", "T003"},
  };
  EXPECT_EQ(setlist, expected_setlist);

  std::error_code ec;
  fs::remove_all(root, ec);
}

// The catalog after one ordinary edit, saved by LibreOffice as its own .xlsx: the layouts whose
// header row names no song-id or no path column stop both the sync and the setlist with the cause,
// every file left as it was; a header row alone and a partly empty catalog still sync.
TEST(LibreOfficeEditedCatalogs, HeaderRowThatLacksAColumnStopsSyncAndBuild) {
  const fs::path root = kestrune::test_support::make_temp_dir("kestrune-lo-layouts");
  const fs::path audio = root / "总歌单";
  fs::create_directories(audio);
  const fs::path dawn = audio / "晨光.mp3", night = audio / "夜曲.mp3";
  std::ofstream(dawn) << "x";
  std::ofstream(night) << "x";
  kc::CatalogPaths paths = paths_below(root, audio);
  paths.id_prefix = "T";
  paths.id_digits = 3;

  const auto refused = kc::testing::catalog_layouts(dawn, night);
  const auto readable = kc::testing::readable_catalog_layouts(dawn, night);
  std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + (root / "lo-profile").string(),
                                   "--headless", "--norestore", "--convert-to", "xlsx:Calc MS Excel 2007 XML",
                                   "--outdir", (root / "lo").string()};
  for (const auto* layouts : {&refused, &readable}) {
    for (const auto& layout : *layouts) {
      const fs::path ours = root / "ours" / (layout.name + ".xlsx");
      ASSERT_NO_FATAL_FAILURE(kc::testing::write_layout(ours, layout));
      argv.push_back(ours.string());
    }
  }
  ASSERT_EQ(run(argv, std::chrono::seconds(300)), 0) << "soffice failed";
  fs::remove_all(root / "lo-profile");

  const fs::path outside = root / "lo";
  for (const auto* layouts : {&refused, &readable}) {
    for (const auto& layout : *layouts) {
      EXPECT_NE(read_file(outside / (layout.name + ".xlsx")), read_file(root / "ours" / (layout.name + ".xlsx")))
          << layout.name << ": LibreOffice's own package";
    }
  }
  for (const auto& layout : refused) {
    SCOPED_TRACE(layout.name);
    fs::create_directories(paths.catalog_path.parent_path());
    fs::copy_file(outside / (layout.name + ".xlsx"), paths.catalog_path, fs::copy_options::overwrite_existing);
    const auto before = kestrune::test_support::tree_below(root);
    auto report = kc::generate_master_catalog(paths);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().display(), "内部: 无法读取已有总歌单 " + kc::path_to_text(paths.catalog_path) + ":\n" +
                                            kc::testing::layout_error(paths.catalog_path, layout));
    auto show = kc::generate_show_setlist(paths);
    ASSERT_FALSE(show.ok());
    EXPECT_EQ(show.error().display(), kc::testing::layout_error(paths.catalog_path, layout));
    EXPECT_EQ(kestrune::test_support::tree_below(root), before);
  }

  const std::map<std::string, std::vector<std::string>> kept_notes = {
      // the notes of T001 (夜曲) and T002 (晨光) after the sync
      {"header_only", {"", ""}},
      {"partly_empty", {"", "慢一点"}},
      {"english_headers_from_c3", {"返场", "慢一点"}},
  };
  for (const auto& layout : readable) {
    SCOPED_TRACE(layout.name);
    fs::copy_file(outside / (layout.name + ".xlsx"), paths.catalog_path, fs::copy_options::overwrite_existing);
    auto report = kc::generate_master_catalog(paths);
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report->count, 2u);
    auto rows = kc::load_catalog(paths.catalog_path);
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at("T001").path, night);
    EXPECT_EQ(rows->at("T002").path, dawn);
    EXPECT_EQ((std::vector<std::string>{rows->at("T001").notes, rows->at("T002").notes}), kept_notes.at(layout.name));
  }

  std::error_code ec;
  fs::remove_all(root, ec);
}

// LibreOffice keeps every line break of a cell as LF, whether CR, CRLF or LF was stored.
// The catalog's header row in row 0, as the program writes it.
void write_catalog_head(kc::WorkbookWriter& wb, kc::Worksheet sheet) {
  const std::vector<std::string> head = {"歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"};
  for (std::uint16_t c = 0; c < head.size(); ++c) ASSERT_TRUE(wb.write_text(sheet, 0, c, head[c]).ok());
}

std::string row_breaks(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Texts that a writer must escape to be read back as they are: in file names (so in titles and
// paths), in the id prefix (so in every song id) and in the hand-edited fields.
TEST(LibreOfficeReadsOurWorkbooks, EveryTextExactly) {
  const fs::path root = kestrune::test_support::make_temp_dir("kestrune-lo");
  const fs::path audio = root / "audio";
  fs::create_directories(audio);
  const std::vector<std::string> stems = {"_x0041_", "Live_x2024_", "_X0041_", "__x0041__", "_x005F_",
                                          "_x00_", "_x4_", "ctl\x01\x1f", "😀𝄞", "\xEF\xBF\xBD",
                                          "\xEF\xBF\xBE", "a\xEF\xBF\xBF_xFFFE_",
                                          "nc\xEF\xB7\x90\xF0\x9F\xBF\xBE\x7F"};
  for (const auto& stem : stems) std::ofstream(audio / kc::path_from_text(stem + ".mp3")) << "x";

  kc::CatalogPaths paths = paths_below(root, audio);
  paths.id_prefix = "中_x0042_";
  paths.id_digits = 5;
  paths.dedupe_by_title = false;  // _x0041_ and _X0041_ differ in letter case only

  // The hand-edited fields of each song, matched by path.
  std::string long_note;
  for (int i = 0; i < 32767; ++i) long_note += i % 2 ? "😀" : "n";
  const std::vector<std::array<std::string, 5>> fields = {
      // title_en, bpm, key, show_order, notes
      {"_x0041_", "_x0031_20", "_xD83D__xDE00_", "1", "a\r\nb\rc\nd"},
      {"x\x02y", "120", "C", "2", long_note},
      {"", "", "", "3 _x0033_", std::string(32767, 'z')},
      {"𠀋", "", "", "", "tab\tinside"},
  };
  {
    fs::create_directories(paths.catalog_path.parent_path());
    auto wb = kc::WorkbookWriter::create(paths.catalog_path);
    ASSERT_TRUE(wb.ok());
    auto sheet = wb->add_worksheet("总歌单");
    ASSERT_TRUE(sheet.ok());
    ASSERT_NO_FATAL_FAILURE(write_catalog_head(*wb, *sheet));
    for (std::uint32_t r = 0; r < fields.size(); ++r) {
      const auto& f = fields[r];
      const std::vector<std::string> row = {"old" + std::to_string(r), stems[r], f[0],
                                            kc::path_to_text(audio / kc::path_from_text(stems[r] + ".mp3")),
                                            f[1], f[2], f[3], f[4]};
      for (std::uint16_t c = 0; c < row.size(); ++c) ASSERT_TRUE(wb->write_text(*sheet, r + 1, c, row[c]).ok());
    }
    ASSERT_TRUE(kc::save_workbook(std::move(*wb), paths.catalog_path).ok());
  }

  auto report = kc::generate_master_catalog(paths);
  ASSERT_TRUE(report.ok()) << report.error().display();
  ASSERT_EQ(report->count, stems.size());

  // What the sync wrote, read back by our reader: one row per file, every text as it was.
  auto rows = kc::load_catalog(paths.catalog_path);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), stems.size());
  std::map<std::string, const kc::CatalogRow*> by_title;
  for (const auto& [id, row] : *rows) {
    EXPECT_TRUE(id.starts_with("中_x0042_000")) << id;
    by_title[row.title] = &row;
  }
  for (std::size_t i = 0; i < stems.size(); ++i) {
    SCOPED_TRACE(stems[i]);
    ASSERT_EQ(by_title.count(stems[i]), 1u);
    const kc::CatalogRow& row = *by_title.at(stems[i]);
    EXPECT_EQ(row.path, audio / kc::path_from_text(stems[i] + ".mp3"));
    const std::array<std::string, 5> none{};
    const auto& f = i < fields.size() ? fields[i] : none;
    EXPECT_EQ((std::array<std::string, 5>{row.title_en, row.bpm, row.key, row.show_order, row.notes}), f);
  }

  // The setlist of the songs with a show number names them by their exact ids.
  auto show = kc::generate_show_setlist(paths);
  ASSERT_TRUE(show.ok()) << show.error().display();
  ASSERT_EQ(show->items.size(), 3u);
  {
    auto opened = kc::xlsx::Package::open(paths.show_path);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto range = opened->read_sheet("节目单");
    ASSERT_TRUE(range.ok()) << range.error().message();
    for (std::uint32_t k = 0; k < 3; ++k) {
      EXPECT_EQ(range->at(5 + k, 1).text, show->items[k].song_id);
    }
  }

  // And by LibreOffice, in one conversion of both workbooks.
  const fs::path out = root / "csv";
  int rc = convert_to_csv(paths, out, root / "lo-profile");
  ASSERT_EQ(rc, 0) << "soffice failed";
  const Table catalog = parse_csv_exact(read_file(out / "总歌单-总歌单.csv"));
  ASSERT_EQ(catalog.size(), stems.size() + 1);
  std::size_t checked = 0;
  for (std::size_t r = 1; r < catalog.size(); ++r) {
    const auto& cells = catalog[r];
    ASSERT_EQ(cells.size(), 8u) << r;
    const kc::CatalogRow& row = rows->at(cells[0]);  // the id LibreOffice read is the one we wrote
    EXPECT_EQ(cells, (std::vector<std::string>{row.song_id, row.title, row.title_en, kc::path_to_text(row.path),
                                               row.bpm, row.key, row_breaks(row.show_order), row_breaks(row.notes)}));
    ++checked;
  }
  EXPECT_EQ(checked, stems.size());
  const Table setlist = parse_csv_exact(read_file(out / "本场演出-节目单.csv"));
  ASSERT_GE(setlist.size(), 8u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(setlist[5 + k].at(1), show->items[k].song_id);

  std::error_code ec;
  fs::remove_all(root, ec);
}

// openpyxl (read-only, as scripts load catalogs) opens a workbook whose texts hold U+FFFE and
// U+FFFF and reads every row; it shows the stored escape, since it decodes none.
TEST(OtherReadersReadOurWorkbooks, OpenpyxlReadsTextsThatAreNoXmlCharacters) {
  const char* python = "/usr/bin/python3";
  if (run({python, "-c", "import openpyxl"}, std::chrono::seconds(60)) != 0) {
    GTEST_SKIP() << "python3-openpyxl is not installed";
  }
  const fs::path root = kestrune::test_support::make_temp_dir("kestrune-openpyxl");
  const std::vector<std::pair<std::string, std::string>> texts = {
      // written, shown by openpyxl
      {"夜曲 Nocturne", "夜曲 Nocturne"},
      {"a\xEF\xBF\xBE" "b", "a_xFFFE_b"},
      {"\xEF\xBF\xBF", "_xFFFF_"},
      {"after 中文 text", "after 中文 text"},
  };
  const fs::path book = root / "总歌单.xlsx";
  {
    auto wb = kc::WorkbookWriter::create(book);
    ASSERT_TRUE(wb.ok());
    auto sheet = wb->add_worksheet("总歌单");
    ASSERT_TRUE(sheet.ok());
    for (std::uint32_t r = 0; r < texts.size(); ++r) ASSERT_TRUE(wb->write_text(*sheet, r, 0, texts[r].first).ok());
    ASSERT_TRUE(kc::save_workbook(std::move(*wb), book).ok());
  }
  const fs::path out = root / "cells.txt";
  const std::string script =
      "import sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
      "with open(sys.argv[2], 'w', encoding='utf-8', errors='surrogatepass') as f:\n"
      "    for row in wb.worksheets[0].iter_rows(values_only=True):\n"
      "        f.write((row[0] or '') + '\\n')\n";
  ASSERT_EQ(run({python, "-c", script, book.string(), out.string()}, std::chrono::seconds(120)), 0)
      << "openpyxl refused the workbook";
  std::vector<std::string> shown;
  std::istringstream lines(read_file(out));
  for (std::string line; std::getline(lines, line);) shown.push_back(line);
  std::vector<std::string> expected;
  for (const auto& t : texts) expected.push_back(t.second);
  EXPECT_EQ(shown, expected);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A catalog that LibreOffice saved: it stores every text mixing Chinese and Latin letters as
// rich-text runs with fonts, many times the text's size. At 25,000 songs it once went beyond
// the reader's limits; sync and build read it now.
TEST(LibreOfficeReadsOurWorkbooks, CatalogResavedByLibreOfficeReadsForSyncAndBuild) {
  constexpr int kSongs = 25'000;
  const fs::path root = kestrune::test_support::make_temp_dir("kestrune-lo-big");
  const fs::path audio = root / "总歌单";
  fs::create_directories(audio);
  kc::CatalogPaths paths = paths_below(root, audio);
  paths.id_prefix = "T";
  paths.id_digits = 5;
  for (int i = 0; i < kSongs; ++i) std::ofstream(audio / ("第" + std::to_string(i) + "首 Song " + std::to_string(i) + ".mp3"));
  auto first = kc::generate_master_catalog(paths);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // Hand edits in every column, mixed scripts, then LibreOffice saves the catalog as its own.
  {
    auto rows = kc::load_catalog(paths.catalog_path);
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    auto wb = kc::WorkbookWriter::create(paths.catalog_path);
    ASSERT_TRUE(wb.ok());
    auto sheet = wb->add_worksheet("总歌单");
    ASSERT_TRUE(sheet.ok());
    ASSERT_NO_FATAL_FAILURE(write_catalog_head(*wb, *sheet));
    std::uint32_t r = 1;
    for (const auto& [id, row] : *rows) {
      const std::string n = std::to_string(r);
      const std::vector<std::string> cells = {id, row.title, "Night Song " + n, kc::path_to_text(row.path), "", "Am",
                                              r % 2 ? n : "", "现场 live 加长 intro " + n};
      for (std::uint16_t c = 0; c < cells.size(); ++c) {
        if (c == 4) {
          ASSERT_TRUE(wb->write_number(*sheet, r, c, 60 + r % 100).ok());
        } else {
          ASSERT_TRUE(wb->write_text(*sheet, r, c, cells[c]).ok());
        }
      }
      ++r;
    }
    ASSERT_TRUE(kc::save_workbook(std::move(*wb), paths.catalog_path).ok());
  }
  const fs::path converted = root / "lo";
  ASSERT_EQ(run({"soffice", "-env:UserInstallation=file://" + (root / "lo-profile").string(), "--headless",
                 "--norestore", "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", converted.string(),
                 paths.catalog_path.string()},
                std::chrono::seconds(300)),
            0)
      << "soffice failed";
  fs::copy_file(converted / "总歌单.xlsx", paths.catalog_path, fs::copy_options::overwrite_existing);
  {
    // LibreOffice's own: rich-text runs in the shared strings.
    auto opened = kc::xlsx::Package::open(paths.catalog_path);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
  }
  int err = 0;
  zip_t* z = zip_open(paths.catalog_path.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, "xl/sharedStrings.xml", 0, &st), 0);
  zip_file_t* f = zip_fopen(z, "xl/sharedStrings.xml", 0);
  std::string head(4096, '\0');
  head.resize(static_cast<std::size_t>(zip_fread(f, head.data(), head.size())));
  zip_fclose(f);
  zip_discard(z);
  EXPECT_NE(head.find("<r><rPr>"), std::string::npos) << head.substr(0, 400);

  auto rows = kc::load_catalog(paths.catalog_path);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), std::size_t{kSongs});
  const kc::CatalogRow& one = rows->begin()->second;
  EXPECT_TRUE(one.notes.starts_with("现场 live 加长 intro ")) << one.notes;
  EXPECT_TRUE(one.title_en.starts_with("Night Song ")) << one.title_en;
  // Sync reads it, keeps every hand edit and writes its own again; build reads that.
  auto synced = kc::generate_master_catalog(paths);
  ASSERT_TRUE(synced.ok()) << synced.error().display();
  EXPECT_EQ(synced->count, std::uint64_t{kSongs});
  auto again = kc::load_catalog(paths.catalog_path);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(again->at(one.song_id), one);
  auto show = kc::generate_show_setlist(paths);
  ASSERT_TRUE(show.ok()) << show.error().display();
  EXPECT_EQ(show->items.size(), std::size_t{kSongs / 2});
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

