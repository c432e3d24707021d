#pragma once
// A catalog of two songs with hand edits in every field, and the same catalog after one ordinary
// edit in a spreadsheet program: the layouts whose header row (the first row that holds anything
// on the first sheet) names no song-id or no path column, and those that still read. Written with
// the real workbook writer; LibreOffice's tests save them again as its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrune/core/catalog/workbook.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core::testing {

using Table = std::vector<std::vector<std::string>>;

struct SheetTable {
  std::string name;
  std::uint32_t first_row = 0;  // the table's top left cell is (first_row, first_column)
  std::uint16_t first_column = 0;
  Table rows;                   // an empty text leaves its cell blank
};

struct CatalogLayout {
  std::string name;  // a file stem
  std::vector<SheetTable> sheets;
  // What the reader makes of it: the reader's own error, or the header row it took (sheet and
  // 1-based row) and the columns the message names as missing; all empty for a layout that reads.
  std::string reader_error;
  std::string sheet;
  std::uint32_t row = 0;
  std::string missing;
};

inline const std::vector<std::string> kCatalogHeaders = {"歌曲ID", "歌名", "英文名", "素材路径",
                                                          "BPM",    "调",   "演出序号", "备注"};

// The header row and one row per song, every field edited by hand.
inline Table edited_catalog(const std::filesystem::path& first, const std::filesystem::path& second) {
  return {kCatalogHeaders,
          {"T001", "晨光", "Dawn", path_to_text(first), "96", "C", "2", "慢一点"},
          {"T002", "夜曲", "Nocturne", path_to_text(second), "72", "F#m", "1", "返场"}};
}

inline Table without_column(Table table, std::size_t column) {
  for (auto& row : table) row.erase(row.begin() + static_cast<std::ptrdiff_t>(column));
  return table;
}

// The layouts of a catalog of the two files.
inline std::vector<CatalogLayout> catalog_layouts(const std::filesystem::path& first,
                                                  const std::filesystem::path& second) {
  const Table catalog = edited_catalog(first, second);
  Table titled = catalog;
  titled.insert(titled.begin(), {"2025 巡演曲库"});
  const std::string both = "「歌曲ID」列和「素材路径」列";
  return {
      {"title_row", {{"总歌单", 0, 0, titled}}, "", "总歌单", 1, both},
      {"sheet_before",
       {{"演出安排", 0, 0, {{"日期", "场地"}, {"2025-05-01", "Live House"}}}, {"总歌单", 0, 0, catalog}},
       "",
       "演出安排",
       1,
       both},
      {"empty_sheet_before", {{"Sheet1", 0, 0, {}}, {"总歌单", 0, 0, catalog}}, "内部: Excel 表头为空", "", 0, ""},
      {"empty_workbook", {{"总歌单", 0, 0, {}}}, "内部: Excel 表头为空", "", 0, ""},
      {"id_deleted", {{"总歌单", 0, 0, without_column(catalog, 0)}}, "", "总歌单", 1, "「歌曲ID」列"},
      {"path_deleted", {{"总歌单", 0, 0, without_column(catalog, 3)}}, "", "总歌单", 1, "「素材路径」列"},
      {"notes_first",
       {{"说明", 0, 0, {{"歌曲ID 每次生成总歌单都会重新编号"}}}, {"总歌单", 0, 0, catalog}},
       "",
       "说明",
       1,
       both},
      {"title_below_blank_rows", {{"总歌单", 2, 1, titled}}, "", "总歌单", 3, both},
  };
}

// Layouts that read and keep the edits of every song whose row names it.
inline std::vector<CatalogLayout> readable_catalog_layouts(const std::filesystem::path& first,
                                                           const std::filesystem::path& second) {
  const Table catalog = edited_catalog(first, second);
  // The second song's row lost its id, a row lost its path, a comment row and an id alone.
  Table partly_empty = catalog;
  partly_empty[2][0] = "";
  partly_empty.push_back({"T003", "无路径", "", "", "", "", "3", ""});
  partly_empty.push_back({"#T004", "注释", "", path_to_text(second), "", "", "4", ""});
  partly_empty.push_back({"T005"});
  Table english = catalog;
  english[0] = {"song_id", "title", "title_en", "audio_path", "bpm", "key", "show_order", "notes"};
  return {
      {"header_only", {{"总歌单", 0, 0, {kCatalogHeaders}}}, "", "", 0, ""},
      {"partly_empty", {{"总歌单", 0, 0, partly_empty}}, "", "", 0, ""},
      {"english_headers_from_c3", {{"Catalog", 2, 2, english}}, "", "", 0, ""},
  };
}

inline void write_layout(const std::filesystem::path& target, const CatalogLayout& layout) {
  std::filesystem::create_directories(target.parent_path());
  auto wb = WorkbookWriter::create(target);
  ASSERT_TRUE(wb.ok());
  for (const auto& table : layout.sheets) {
    auto sheet = wb->add_worksheet(table.name);
    ASSERT_TRUE(sheet.ok());
    for (std::uint32_t r = 0; r < table.rows.size(); ++r) {
      for (std::uint16_t c = 0; c < table.rows[r].size(); ++c) {
        ASSERT_TRUE(wb->write_text(*sheet, table.first_row + r, static_cast<std::uint16_t>(table.first_column + c),
                                   table.rows[r][c])
                        .ok());
      }
    }
  }
  ASSERT_TRUE(save_workbook(std::move(*wb), target).ok());
}

// The reason of a catalog whose header row lacks a column, as the sync and the setlist give it.
inline std::string header_reason(const std::filesystem::path& catalog, const CatalogLayout& layout) {
  return "内部: 「" + path_to_text(catalog) + "」里读不出歌曲：第一个工作表「" + layout.sheet + "」的第 " +
         std::to_string(layout.row) + " 行被当作表头行（它是这个工作表里第一个有内容的行），但其中没有" +
         layout.missing +
         "。\n请把总歌单工作表放在最前面，并把表头放在它的第一行；或把这个文件移到别处，再点「生成总歌单」重新生成。";
}

// What the sync or the setlist builder fails with on a layout that does not read.
inline std::string layout_error(const std::filesystem::path& catalog, const CatalogLayout& layout) {
  return layout.reader_error.empty() ? header_reason(catalog, layout) : layout.reader_error;
}

}  // namespace kestrune::core::testing
