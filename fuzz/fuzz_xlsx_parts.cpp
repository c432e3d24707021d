// The workbook reader's XML parts, one at a time inside an otherwise valid package: the first
// byte chooses the part, the rest is its content. The fuzzer so spends its time in the XML
// readers rather than in the zip structure.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>

#include "fuzz_catalog.hpp"
#include "fuzz_support.hpp"
#include "fuzz_workbook.hpp"

namespace {

// The SpreadsheetML namespace, the default xmlns of the worksheet, shared strings, styles and
// workbook parts.
const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// The relationships namespace, used for r:id in the workbook and as the prefix of each
// relationship Type.
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// The namespace of both .rels parts.
const std::string kPkg = "http://schemas.openxmlformats.org/package/2006/relationships";

// One archive entry: its path inside the zip and the bytes stored under it.
struct Part {
  const char* name;
  std::string content;
};

// A minimal package that reads as valid: the sheet points at shared strings 0 and 1, uses style 1
// with the custom date format 164, and has one inline string. The order sets which part a first
// byte picks, e.g. 7 % 6 = 1 replaces the shared strings.
std::array<Part, 6> base_parts() {
  return {{
      {"xl/worksheets/sheet1.xml",
       "<worksheet xmlns=\"" + kMain + "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
       "<c r=\"B1\" t=\"s\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\" s=\"1\">"
       "<v>45000.5</v></c><c r=\"C2\" t=\"inlineStr\"><is><t>x</t></is></c></row></sheetData></worksheet>"},
      {"xl/sharedStrings.xml",
       "<sst xmlns=\"" + kMain + "\"><si><t>歌曲ID</t></si><si><r><t>素材</t></r><r><t>路径</t></r></si></sst>"},
      {"xl/styles.xml", "<styleSheet xmlns=\"" + kMain + "\"><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/>"
                        "</numFmts><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>"},
      {"xl/workbook.xml", "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
                              "\"><sheets><sheet name=\"总歌单\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"" + kPkg + "\"><Relationship Id=\"rId1\" Type=\"" + kRel +
           "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + kRel +
           "/sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" + kRel +
           "/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"_rels/.rels", "<Relationships xmlns=\"" + kPkg + "\"><Relationship Id=\"rId1\" Type=\"" + kRel +
                          "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
  }};
}

// Little-endian, as zip fields are: 0x0800 is written as the bytes 00 08.
void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A zip archive of stored (uncompressed) entries.
std::string stored_zip(const std::array<Part, 6>& parts) {
  std::string out, central;
  for (const auto& p : parts) {
    const std::string name = p.name;
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(p.content.data()), static_cast<uInt>(p.content.size())));
    const auto size = static_cast<std::uint32_t>(p.content.size());
    const auto offset = static_cast<std::uint32_t>(out.size());
    // Local file header: version 2.0, flag bit 11 (UTF-8 names), method 0 (stored), zero time and
    // date.
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0x0800), put16(out, 0), put16(out, 0), put16(out, 0);
    // Stored data means the compressed and uncompressed sizes are equal.
    put32(out, crc), put32(out, size), put32(out, size);
    put16(out, static_cast<unsigned>(name.size())), put16(out, 0);
    out += name;
    out += p.content;
    // The central entry repeats the header and adds the offset of its local header, taken before
    // that header was written.
    put32(central, 0x02014b50);
    put16(central, 20), put16(central, 20), put16(central, 0x0800), put16(central, 0), put16(central, 0),
        put16(central, 0);
    put32(central, crc), put32(central, size), put32(central, size);
    put16(central, static_cast<unsigned>(name.size())), put16(central, 0), put16(central, 0), put16(central, 0),
        put16(central, 0);
    put32(central, 0), put32(central, offset);
    central += name;
  }
  // The central directory starts right after the last entry's data.
  const auto central_at = static_cast<std::uint32_t>(out.size());
  out += central;
  // End record: disk numbers 0, entry counts for this disk and in total, then the directory's size
  // and offset.
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, static_cast<unsigned>(parts.size())),
      put16(out, static_cast<unsigned>(parts.size()));
  put32(out, static_cast<std::uint32_t>(central.size())), put32(out, central_at);
  put16(out, 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // data[0] picks the part, so an empty input has nothing to run.
  if (size == 0) return 0;
  // One memfd serves every run; hold truncates it and writes the new archive.
  static kestrune::fuzz::MemoryFile file;
  auto parts = base_parts();
  // An input of one byte leaves the chosen part empty.
  parts[data[0] % parts.size()].content.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  kestrune::fuzz::read_whole_workbook(file.hold(stored_zip(parts)));
  // The same archive, read again through a link whose .xlsx name picks the workbook form.
  kestrune::fuzz::read_as_catalog(file.named("catalog.xlsx"));
  return 0;
}
