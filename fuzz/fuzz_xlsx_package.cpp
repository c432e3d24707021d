// The workbook reader on arbitrary files: zip structure, relationships and parts all come from
// the fuzzer.
#include <cstdint>
#include <variant>

#include "catalog/catalog_reader.hpp"
#include "fuzz_support.hpp"
#include "catalog/xlsx_reader.hpp"

namespace xlsx = kestrune::core::xlsx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kestrune::fuzz::MemoryFile file;
  auto opened = xlsx::Workbook::open(file.hold(kestrune::fuzz::as_text(data, size)));
  auto* book = std::get_if<xlsx::Workbook>(&opened);
  if (!book) return 0;
  for (const auto& name : book->sheet_names()) {
    auto read = book->read_sheet(name);
    if (auto* range = std::get_if<xlsx::SheetRange>(&read)) {
      for (const auto& row : range->rows) kestrune::core::cells_to_strings(range->dense_row(row));
    }
  }
  return 0;
}
