#pragma once
// What the workbook targets do with a package once it is on a path: open it, read every sheet
// and turn every row into text, so that each reader on the way sees the fuzzer's bytes.
#include <string>

#include "catalog/catalog_reader.hpp"
#include "catalog/xlsx_reader.hpp"

namespace kestrune::fuzz {

inline void read_whole_workbook(const std::string& path) {
  namespace xlsx = kestrune::core::xlsx;
  auto opened = xlsx::Package::open(path);
  if (!opened) return;
  for (const auto& name : opened->sheet_names()) {
    auto read = opened->read_sheet(name);
    if (read) {
      for (const auto& row : read->rows) kestrune::core::cells_to_strings(read->dense_row(row));
    }
  }
}

}  // namespace kestrune::fuzz
