#pragma once
// What the workbook targets do with a package once it is on a path: open it, read every sheet
// and turn every row into text, so that each reader on the way sees the fuzzer's bytes.
#include <string>
#include <variant>

#include "catalog/catalog_reader.hpp"
#include "catalog/xlsx_reader.hpp"

namespace kestrune::fuzz {

inline void read_whole_workbook(const std::string& path) {
  namespace xlsx = kestrune::core::xlsx;
  auto opened = xlsx::Package::open(path);
  auto* book = std::get_if<xlsx::Package>(&opened);
  if (!book) return;
  for (const auto& name : book->sheet_names()) {
    auto read = book->read_sheet(name);
    if (auto* range = std::get_if<xlsx::SheetRange>(&read)) {
      for (const auto& row : range->rows) kestrune::core::cells_to_strings(range->dense_row(row));
    }
  }
}

}  // namespace kestrune::fuzz
