// The CSV reader over arbitrary text: every record, every field trimmed; then the same text
// loaded as a catalog.
#include <cstdint>

#include "catalog/csv_reader.hpp"
#include "fuzz_catalog.hpp"
#include "fuzz_support.hpp"

namespace csv = kestrune::core::csv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  csv::Reader reader(kestrune::fuzz::as_text(data, size));
  if (reader.read_headers() == csv::Reader::Step::Failed) return 0;
  csv::Record record;
  while (reader.read_record(record) == csv::Reader::Step::Record) {
    for (auto& field : record) csv::trim_field(std::move(field));
  }
  static kestrune::fuzz::MemoryFile file;
  file.hold(kestrune::fuzz::as_text(data, size));
  kestrune::fuzz::read_as_catalog(file.named("catalog.csv"));
  return 0;
}
