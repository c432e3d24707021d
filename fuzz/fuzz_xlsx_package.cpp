// The workbook reader on arbitrary files: zip structure, relationships and parts all come from
// the fuzzer.
#include <cstdint>

#include "fuzz_catalog.hpp"
#include "fuzz_support.hpp"
#include "fuzz_workbook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kestrune::fuzz::MemoryFile file;
  kestrune::fuzz::read_whole_workbook(file.hold(kestrune::fuzz::as_text(data, size)));
  kestrune::fuzz::read_as_catalog(file.named("catalog.xlsx"));
  return 0;
}
