#pragma once
// The catalog sheet of the committed workbook fixtures (fixtures/*_catalog.*), written again with
// libxlsxwriter for the readers' tests.
#include <xlsxwriter.h>

namespace kestrune::core::testing {

// Sheet 总歌单: the headers in row 3 from column C, S001 with every field, S002 with a number and
// a date (in `date`'s format) only, and a commented-out row #S003.
inline lxw_worksheet* write_fixture_catalog_sheet(lxw_workbook* wb, lxw_format* date) {
  lxw_worksheet* cat = workbook_add_worksheet(wb, "总歌单");
  const char* headers[] = {"歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"};
  for (int i = 0; i < 8; ++i) worksheet_write_string(cat, 2, static_cast<lxw_col_t>(2 + i), headers[i], nullptr);
  worksheet_write_string(cat, 3, 2, "S001", nullptr);
  worksheet_write_string(cat, 3, 3, "夜空 Night", nullptr);
  worksheet_write_string(cat, 3, 4, "Night Sky", nullptr);
  worksheet_write_string(cat, 3, 5, "/music/夜空.mp3", nullptr);
  worksheet_write_number(cat, 3, 6, 120, nullptr);
  worksheet_write_string(cat, 3, 7, "C", nullptr);
  worksheet_write_number(cat, 3, 8, 3, nullptr);
  worksheet_write_string(cat, 3, 9, "opening", nullptr);
  worksheet_write_string(cat, 4, 2, "S002", nullptr);
  worksheet_write_string(cat, 4, 5, "/music/b.wav", nullptr);
  worksheet_write_number(cat, 4, 6, 120.5, nullptr);
  lxw_datetime day{2024, 3, 15, 0, 0, 0};
  worksheet_write_datetime(cat, 4, 9, &day, date);
  worksheet_write_string(cat, 5, 2, "#S003", nullptr);
  worksheet_write_string(cat, 5, 3, "注释行", nullptr);
  worksheet_write_string(cat, 5, 5, "/music/c.mp3", nullptr);
  return cat;
}

}  // namespace kestrune::core::testing
