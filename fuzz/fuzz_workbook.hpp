#pragma once
// What the workbook targets do with a package once it is on a path: open it, read every sheet
// and turn every row into text, so that each reader on the way sees the fuzzer's bytes; then
// read each sheet again as the catalog does, with a choice of columns made from its header row.
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog_reader.hpp"
#include "catalog/xlsx_reader.hpp"

namespace kestrune::fuzz {

inline void read_whole_workbook(const std::string& path) {
  namespace xlsx = kestrune::core::xlsx;
  auto opened = xlsx::Package::open(path);
  if (!opened) return;
  const auto every_other = [](const xlsx::SheetRange::Row& header) {
    std::vector<std::uint32_t> columns;
    for (const auto& e : header.cells) {
      if (e.column % 2 == 0) columns.push_back(e.column);
    }
    return columns;
  };
  for (const auto& name : opened->sheet_names()) {
    for (bool chosen : {false, true}) {
      auto read = chosen ? opened->read_sheet(name, every_other) : opened->read_sheet(name);
      if (read) {
        for (const auto& row : read->rows) kestrune::core::cells_to_strings(read->dense_row(row));
      }
    }
  }
}

}  // namespace kestrune::fuzz
