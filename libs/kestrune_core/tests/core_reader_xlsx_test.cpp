// The .xlsx reader on workbooks of four writers and on damaged and hostile packages.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_reader.hpp"
#include "catalog/xlsx_reader.hpp"
#include "core_test_env.hpp"
#include "fixture_catalog_sheet.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kestrune::core;
using xlsx::CellKind;

namespace {

// The committed fixture workbooks are found through KESTRUNE_SOURCE_DIR, which is defined at build
// time and points into the source tree.
const fs::path kFixtures = fs::path(KESTRUNE_SOURCE_DIR) / "libs/kestrune_core/tests/fixtures";

using kestrune::test_support::TempDir;

using Parts = std::vector<std::pair<std::string, std::string>>;

// Writes the parts in order as a libzip archive. When store is true, each entry is kept
// uncompressed, so its bytes appear verbatim in the file. The ASSERTs here return only from this
// helper, and the calling test carries on.
void write_zip(const fs::path& path, const Parts& parts, bool store = false) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : parts) {
    // The buffer source borrows the part's bytes (freep 0), and libzip reads them at zip_close. So
    // parts must outlive the close, which holds because the close happens in this same call.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_NE(src, nullptr);
    // Names are flagged as UTF-8, so non-ASCII part names are stored as given.
    zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    if (store) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Wraps relationship elements in a package Relationships document.
std::string rels(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         body + "</Relationships>";
}
// The Type is the officeDocument relationships namespace plus a short type, e.g. "worksheet" or
// "sharedStrings".
std::string rel(const std::string& id, const std::string& type, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kRel + "/" + type + "\" Target=\"" + target + "\"/>";
}
// Puts the given rows into sheetData of a worksheet in the default main namespace.
std::string sheet_xml(const std::string& data) {
  return "<worksheet xmlns=\"" + kMain + "\"><sheetData>" + data + "</sheetData></worksheet>";
}

// A one-sheet package; the sheet, shared strings and styles are given as XML (empty: absent).
Parts package(const std::string& sheet, const std::string& shared = "", const std::string& styles = "") {
  // Shared strings and styles are named in the workbook rels only when that part is given, so an
  // absent part is also unreferenced.
  std::string wb_rels = rel("rId1", "worksheet", "worksheets/sheet1.xml");
  if (!shared.empty()) wb_rels += rel("rId2", "sharedStrings", "sharedStrings.xml");
  if (!styles.empty()) wb_rels += rel("rId3", "styles", "styles.xml");
  // Tests rely on this order: parts[1] is the workbook, parts[2] its rels and parts[3] the sheet.
  Parts p{
      {"_rels/.rels", rels(rel("rId1", "officeDocument", "xl/workbook.xml"))},
      {"xl/workbook.xml", "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
                              "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", rels(wb_rels)},
      {"xl/worksheets/sheet1.xml", sheet},
  };
  if (!shared.empty()) p.push_back({"xl/sharedStrings.xml", shared});
  if (!styles.empty()) p.push_back({"xl/styles.xml", styles});
  return p;
}

// On failure it records a test failure and throws, so the test stops instead of going on with a
// Package that does not exist.
xlsx::Package open_ok(const fs::path& path, xlsx::Limits limits = {}) {
  auto r = xlsx::Package::open(path, limits);
  if (!r) {
    ADD_FAILURE() << "open " << path << ": " << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  // Moving out of the result hands the opened Package to the caller.
  return std::move(r).value();
}

xlsx::SheetRange read_ok(xlsx::Package& wb, const std::string& name) {
  auto r = wb.read_sheet(name);
  if (!r) {
    ADD_FAILURE() << "read " << name << ": " << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  return std::move(r).value();
}

// Gives the open error's message, or "<opened>" when the package opens.
std::string open_error(const fs::path& path, xlsx::Limits limits = {}) {
  auto r = xlsx::Package::open(path, limits);
  if (!r) return r.error().message();
  return "<opened>";
}

// Opens the package and reads the first listed sheet. An open failure is prefixed "open: " and
// success is "<read>", so one string tells all three outcomes apart. The package must list at
// least one sheet, because front() is called.
std::string read_error(const fs::path& path, xlsx::Limits limits = {}) {
  auto r = xlsx::Package::open(path, limits);
  if (!r) return "open: " + r.error().message();
  auto& wb = *r;
  auto s = wb.read_sheet(wb.sheets().front().name);
  if (!s) return s.error().message();
  return "<read>";
}

// The workbook of the four sheets that the committed fixtures hold, written with libxlsxwriter.
void write_libxlsxwriter_book(const fs::path& path) {
  // The formats belong to the workbook, and cells below use them. Nothing reaches disk until
  // workbook_close.
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "yyyy-mm-dd");
  lxw_format* date_time = workbook_add_format(wb);
  format_set_num_format(date_time, "yyyy-mm-dd hh:mm");
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);

  // The catalog sheet comes from the shared fixture helper. A bold blank A1 then gives it a styled
  // cell with no value, which UsedRangeStartsAtTheFirstValue checks.
  lxw_worksheet* cat = kestrune::core::testing::write_fixture_catalog_sheet(wb, date);
  worksheet_write_blank(cat, 0, 0, bold);
  lxw_datetime day{2024, 3, 15, 0, 0, 0};

  lxw_worksheet* types = workbook_add_worksheet(wb, "Types");
  const char* labels[] = {"int", "float", "tenth", "negative", "bool", "date", "datetime", "rich", "spaced", "formula"};
  // Column A holds one label per row. ReadsTypedCells finds each value in column B through the
  // label beside it.
  for (int i = 0; i < 10; ++i) worksheet_write_string(types, static_cast<lxw_row_t>(i), 0, labels[i], nullptr);
  worksheet_write_number(types, 0, 1, 120, nullptr);
  worksheet_write_number(types, 1, 1, 120.5, nullptr);
  worksheet_write_number(types, 2, 1, 0.1, nullptr);
  worksheet_write_number(types, 3, 1, -7, nullptr);
  worksheet_write_boolean(types, 4, 1, 1, nullptr);
  worksheet_write_datetime(types, 5, 1, &day, date);
  // 18:00 is 18/24 = 0.75 of a day, so this serial ends in .75, as ReadsTypedCells expects.
  lxw_datetime evening{2024, 3, 15, 18, 0, 0};
  worksheet_write_datetime(types, 6, 1, &evening, date_time);
  // The three runs are plain, bold and plain, and the reader joins them into one text. The casts
  // are needed because the tuple's field is a non-const char*.
  lxw_rich_string_tuple a{nullptr, const_cast<char*>("Hello ")}, b{bold, const_cast<char*>("世界")},
      c{nullptr, const_cast<char*>("!")};
  lxw_rich_string_tuple* runs[] = {&a, &b, &c, nullptr};
  worksheet_write_rich_string(types, 7, 1, runs, nullptr);
  worksheet_write_string(types, 8, 1, "  padded ", nullptr);
  // The formula is stored with its cached result "abcd", which is what the reader reports.
  worksheet_write_formula_str(types, 9, 1, "=\"ab\"&\"cd\"", nullptr, "abcd");

  // "Empty" gets no cells at all, and "HeaderOnly" gets a single row.
  workbook_add_worksheet(wb, "Empty");
  lxw_worksheet* only = workbook_add_worksheet(wb, "HeaderOnly");
  worksheet_write_string(only, 0, 0, "song_id", nullptr);
  worksheet_write_string(only, 0, 1, "title", nullptr);
  worksheet_write_string(only, 0, 2, "audio_path", nullptr);
  // workbook_close writes the file. The ASSERT stops this helper, not the caller, when writing
  // fails.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

// ---------------------------------------------------------------------------------------------

TEST(XlsxHelpers, CellReferences) {
  // Each case gives a reference, whether parse_cell_ref accepts it, and the expected 0-based row
  // and column. Letters count in base 26 with A = 1, so AA is 26 + 1 = 27, giving column 26; XFD
  // is 24·676 + 6·26 + 4 = 16384, giving 16383. The cases show that lower case is accepted, that
  // row digits may have leading zeros unless their value is zero, and that XFE, row 1048577 or
  // four letters are refused.
  struct Case {
    const char* ref;
    bool ok;
    std::uint32_t row, col;
  } cases[] = {
      {"A1", true, 0, 0},          {"B3", true, 2, 1},         {"Z9", true, 8, 25},
      {"AA10", true, 9, 26},       {"XFD1048576", true, 1048575, 16383},
      {"xfd1", true, 0, 16383},    {"XFE1", false, 0, 0},      {"A1048577", false, 0, 0},
      {"A0", false, 0, 0},         {"A00", false, 0, 0},       {"1A", false, 0, 0},
      {"A01", true, 0, 0},         {"E02", true, 1, 4},        {"B0000003", true, 2, 1},
      {"A01048577", false, 0, 0},
      {"A", false, 0, 0},          {"", false, 0, 0},          {"AAAA1", false, 0, 0},
      {"A1B", false, 0, 0},
  };
  for (const auto& c : cases) {
    // Preset to 99, so an accepted reference that left them unset would fail the comparison.
    std::uint32_t row = 99, col = 99;
    EXPECT_EQ(xlsx::parse_cell_ref(c.ref, row, col), c.ok) << c.ref;
    if (c.ok) {
      EXPECT_EQ(row, c.row) << c.ref;
      EXPECT_EQ(col, c.col) << c.ref;
    }
  }
}

// decode_escapes turns each _xHHHH_ escape into the UTF-8 of that code unit and leaves the other
// text as it is.
TEST(XlsxHelpers, EscapesDecodeToUtf8) {
  EXPECT_EQ(xlsx::decode_escapes("plain"), "plain");
  EXPECT_EQ(xlsx::decode_escapes("a_x000D__x000A_b"), "a\r\nb");
  EXPECT_EQ(xlsx::decode_escapes("_x6B4C_"), "歌");
  EXPECT_EQ(xlsx::decode_escapes("_xD83C__xDFB5_"), "\xF0\x9F\x8E\xB5");  // surrogate pair
  // A leading surrogate with no partner is replaced by the three bytes shown, and the text after
  // it is kept.
  EXPECT_EQ(xlsx::decode_escapes("_xD83C_x"), "\xEF\xBF\xBD" "x");          // lone surrogate
  EXPECT_EQ(xlsx::decode_escapes("_x005F_x0041_"), "_x0041_");              // escaped underscore, one pass
  // Text that does not match _xHHHH_ exactly stays verbatim: a non-hex digit, only two digits, or
  // no leading underscore.
  EXPECT_EQ(xlsx::decode_escapes("_x00G1_ _x41_ x0041_"), "_x00G1_ _x41_ x0041_");
}

// The built-in ids probe each side of the date ranges 14–22, 27–36, 45–47 and 50–58. Id 164 with
// no format code is not a date.
TEST(XlsxHelpers, DateFormats) {
  for (std::uint32_t id : {14u, 17u, 22u, 27u, 36u, 45u, 47u, 50u, 58u}) EXPECT_TRUE(xlsx::is_date_format(id, "")) << id;
  for (std::uint32_t id : {0u, 1u, 2u, 9u, 13u, 23u, 26u, 37u, 44u, 48u, 49u, 59u, 164u}) {
    EXPECT_FALSE(xlsx::is_date_format(id, "")) << id;
  }
  // The cases show that a custom code is a date when date or time letters stand outside quotes,
  // backslash escapes and bracketed tags such as [Red] or [$-804]; the elapsed-hours bracket [h]
  // still counts.
  EXPECT_TRUE(xlsx::is_date_format(164, "yyyy\\-mm\\-dd"));
  EXPECT_TRUE(xlsx::is_date_format(164, "[$-804]yyyy\"年\"m\"月\"d\"日\""));
  EXPECT_TRUE(xlsx::is_date_format(164, "[h]:mm:ss"));
  EXPECT_TRUE(xlsx::is_date_format(164, "[h]"));
  EXPECT_FALSE(xlsx::is_date_format(164, "General"));
  EXPECT_FALSE(xlsx::is_date_format(164, "0.00\"days\""));
  EXPECT_FALSE(xlsx::is_date_format(164, "#,##0;[Red]-#,##0"));
  EXPECT_FALSE(xlsx::is_date_format(164, "0.0\\h"));
  EXPECT_FALSE(xlsx::is_date_format(164, "0.00E+00"));
  EXPECT_FALSE(xlsx::is_date_format(164, "_(* #,##0_)"));
  // A custom code for a built-in date id replaces it.
  EXPECT_FALSE(xlsx::is_date_format(14, "0.00"));
}

// An empty source means the package root, and a leading slash makes the target absolute; otherwise
// the target is resolved against the source's folder. Percent escapes are decoded, "." and ".."
// are folded, and ".." past the root stops at the root.
TEST(XlsxHelpers, RelationshipTargets) {
  EXPECT_EQ(xlsx::resolve_target("", "xl/workbook.xml"), "xl/workbook.xml");
  EXPECT_EQ(xlsx::resolve_target("", "/xl/workbook.xml"), "xl/workbook.xml");
  EXPECT_EQ(xlsx::resolve_target("xl/workbook.xml", "worksheets/sheet1.xml"), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(xlsx::resolve_target("xl/workbook.xml", "/xl/worksheets/sheet1.xml"), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(xlsx::resolve_target("xl/workbook.xml", "../data/./sheet%201.xml"), "data/sheet 1.xml");
  EXPECT_EQ(xlsx::resolve_target("xl/workbook.xml", "../../../x.xml"), "x.xml");
}

// ---------------------------------------------------------------------------------------------
// Real workbooks

struct Writer {
  // Either "libxlsxwriter", meaning a book written at test time, or the file name of a committed
  // fixture.
  std::string name;
  bool booleans_as_numbers;  // LibreOffice writes TRUE as the number 1
  // The text stored for the error cell, compared against the cell's raw text.
  std::string error_literal;
  // Whether the Types sheet has an "error" row; the generated book has none.
  bool has_error_cell;
};

// Runs every test on the same four-sheet workbook as each writer produced it.
class XlsxWriters : public ::testing::TestWithParam<Writer> {
 protected:
  // The generated book is written into this test's TempDir, so each test gets a fresh copy.
  fs::path workbook() {
    const auto& w = GetParam();
    if (w.name == "libxlsxwriter") {
      fs::path p = tmp / "book.xlsx";
      write_libxlsxwriter_book(p);
      return p;
    }
    return kFixtures / w.name;
  }
  TempDir tmp;
};

// The names come back in the workbook's listing order, non-ASCII names included.
TEST_P(XlsxWriters, ListsSheetsInWorkbookOrder) {
  auto wb = open_ok(workbook());
  EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"总歌单", "Types", "Empty", "HeaderOnly"}));
}

// Reads the Types sheet written by write_libxlsxwriter_book: a label in column A and its value in
// column B.
TEST_P(XlsxWriters, ReadsTypedCells) {
  const auto& w = GetParam();
  auto wb = open_ok(workbook());
  auto range = read_ok(wb, "Types");
  // Only columns A and B hold values, so the used range starts at column 0 and is two columns
  // wide.
  ASSERT_EQ(range.first_column, 0u);
  ASSERT_EQ(range.width(), 2u);
  // The pointers into range stay valid because range is not changed while by_label is in use.
  std::map<std::string, const xlsx::Cell*> by_label;
  for (const auto& row : range.rows) {
    // at() takes absolute 0-based sheet coordinates, not offsets into the used range.
    by_label[range.at(row.index, 0).text] = &range.at(row.index, 1);
  }
  struct Expect {
    const char* label;
    CellKind kind;
    const char* text;  // as the catalog reads it
  };
  // Dates stay numbers: their kind comes from the number format, and cell_to_string prints the
  // serial. "spaced" prints trimmed, while the raw text keeps its blanks (see below).
  std::vector<Expect> expect = {
      {"int", CellKind::Integer, "120"},
      {"float", CellKind::Float, "120.5"},
      {"tenth", CellKind::Float, "0.1"},
      {"negative", CellKind::Integer, "-7"},
      {"date", CellKind::DateTime, "45366"},
      {"datetime", CellKind::DateTime, "45366.75"},
      {"rich", CellKind::Text, "Hello 世界!"},
      {"spaced", CellKind::Text, "padded"},
      {"formula", CellKind::Text, "abcd"},
  };
  // Writers that store TRUE as the number 1 give an Integer cell that prints as "1".
  expect.push_back(w.booleans_as_numbers ? Expect{"bool", CellKind::Integer, "1"}
                                         : Expect{"bool", CellKind::Boolean, "true"});
  // Error cells print as an empty string through cell_to_string. Their literal is checked
  // separately below.
  if (w.has_error_cell) expect.push_back({"error", CellKind::Error, ""});
  for (const auto& e : expect) {
    ASSERT_TRUE(by_label.count(e.label)) << e.label;
    const xlsx::Cell& c = *by_label[e.label];
    EXPECT_EQ(c.kind, e.kind) << e.label;
    EXPECT_EQ(cell_to_string(c), e.text) << e.label;
  }
  EXPECT_EQ(by_label["spaced"]->text, "  padded ");  // the reader keeps the spaces
  if (w.has_error_cell) {
    EXPECT_EQ(by_label["error"]->text, w.error_literal);
  }
}

// Checks that the used range begins at the first cell holding a value, not at the first styled
// cell.
TEST_P(XlsxWriters, UsedRangeStartsAtTheFirstValue) {
  auto wb = open_ok(workbook());
  auto range = read_ok(wb, "总歌单");
  // A formatted empty cell in A1 holds no value; the headers stand in row 3 from column C
  // (row 2 from column B for LibreOffice).
  bool lo = GetParam().name.rfind("lo_", 0) == 0;
  // Indices are 0-based: 2 is row 3 and column C.
  EXPECT_EQ(range.first_row, lo ? 1u : 2u);
  EXPECT_EQ(range.first_column, lo ? 1u : 2u);
  EXPECT_EQ(range.width(), 8u);
  EXPECT_EQ(range.height(), 4u);
  // dense_row fills the range's width from first_column on, with empty cells where none is stored.
  // So index i is column first_column + i, and all 8 headers line up.
  EXPECT_EQ(cells_to_strings(range.dense_row(range.rows.front())),
            (std::vector<std::string>{"歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"}));
  // rows[0] is the header row, so rows[2] is the second song. Its missing title prints as "" and
  // its date column prints as the serial.
  auto second = cells_to_strings(range.dense_row(range.rows[2]));
  EXPECT_EQ(second[0], "S002");
  EXPECT_EQ(second[1], "");
  EXPECT_EQ(second[4], "120.5");
  EXPECT_EQ(second[7], "45366");
}

// A sheet without cells reads as an empty range, not as an error.
TEST_P(XlsxWriters, EmptyAndHeaderOnlySheets) {
  auto wb = open_ok(workbook());
  EXPECT_TRUE(read_ok(wb, "Empty").empty());
  auto only = read_ok(wb, "HeaderOnly");
  ASSERT_EQ(only.rows.size(), 1u);
  EXPECT_EQ(cells_to_strings(only.dense_row(only.rows[0])),
            (std::vector<std::string>{"song_id", "title", "audio_path"}));
}

// Each Writer row gives the file, how it stores booleans, its error literal and whether it has an
// error cell.
INSTANTIATE_TEST_SUITE_P(All, XlsxWriters,
                         ::testing::Values(Writer{"libxlsxwriter", false, "", false},
                                           Writer{"lo_catalog.xlsx", true, "#DIV/0!", true},
                                           Writer{"lo_catalog.xlsm", true, "#DIV/0!", true},
                                           Writer{"exceljs_catalog.xlsx", false, "#N/A", true},
                                           Writer{"sheetjs_catalog.xlsx", false, "#N/A", true}),
                         [](const auto& info) {
                           // Characters that are not letters or digits become '_', because gtest
                           // parameter names allow nothing else. For example, "lo_catalog.xlsx"
                           // becomes "lo_catalog_xlsx".
                           std::string n = info.param.name;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// The first option turns on libxlsxwriter's constant-memory mode, which writes strings inline
// instead of as shared strings, so this covers inlineStr cells.
TEST(XlsxReader, InlineStringsFromConstantMemoryWriter) {
  TempDir tmp;
  fs::path p = tmp / "inline.xlsx";
  lxw_workbook_options opt{LXW_TRUE, nullptr, LXW_FALSE};
  lxw_workbook* wb = workbook_new_opt(p.c_str(), &opt);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Inline");
  worksheet_write_string(ws, 0, 0, "歌曲ID", nullptr);
  worksheet_write_string(ws, 0, 1, " 素材路径 ", nullptr);
  worksheet_write_number(ws, 1, 0, 7, nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

  auto book = open_ok(p);
  auto range = read_ok(book, "Inline");
  EXPECT_EQ(range.at(0, 0).kind, CellKind::Text);
  EXPECT_EQ(range.at(0, 0).text, "歌曲ID");
  // Inline text keeps its leading and trailing blanks.
  EXPECT_EQ(range.at(0, 1).text, " 素材路径 ");
  EXPECT_EQ(range.at(1, 0).integer, 7);
}

// ---------------------------------------------------------------------------------------------
// Hand-made packages: what writers may do that the ones above do not

TEST(XlsxReader, RowsAndCellsWithoutReferencesAndPrefixedElements) {
  // Rows without r follow the previous row, and cells without r follow the previous cell. Elements
  // carry an "x:" prefix bound to the main namespace, which must read like unprefixed ones.
  TempDir tmp;
  fs::path p = tmp / "norefs.xlsx";
  std::string sheet =
      "<x:worksheet xmlns:x=\"" + kMain + "\"><x:sheetData>"
      "<x:row><x:c t=\"inlineStr\"><x:is><x:t>a</x:t></x:is></x:c><x:c><x:v>2</x:v></x:c></x:row>"
      "<x:row r=\"4\"><x:c r=\"C4\"><x:v>3</x:v></x:c><x:c><x:v>4.25</x:v></x:c></x:row>"
      "<x:row><x:c><x:v>5</x:v></x:c></x:row>"
      "</x:sheetData></x:worksheet>";
  write_zip(p, package(sheet));
  auto wb = open_ok(p);
  auto r = read_ok(wb, "Data");
  EXPECT_EQ(r.at(0, 0).text, "a");
  // The unreferenced cell after A1 is B1, column 1.
  EXPECT_EQ(r.at(0, 1).integer, 2);
  EXPECT_EQ(r.at(3, 2).integer, 3);
  // The unreferenced cell after C4 is D4. It is a Float, read through number.
  EXPECT_EQ(r.at(3, 3).number, 4.25);
  EXPECT_EQ(r.at(4, 0).integer, 5);  // the row after row 4
  EXPECT_EQ(r.first_row, 0u);
  EXPECT_EQ(r.last_row, 4u);
  // The width spans columns A to D.
  EXPECT_EQ(r.width(), 4u);
}

// Row elements come in the order 3, 1, 2, and cells within a row are out of order too. A cell's
// own reference decides its place: C2 sits in row 1's element but lands in row 2.
TEST(XlsxReader, CellsOutOfOrderAreSortedAndTheLastDuplicateWins) {
  TempDir tmp;
  fs::path p = tmp / "order.xlsx";
  std::string sheet = sheet_xml(
      "<row r=\"3\"><c r=\"B3\"><v>32</v></c><c r=\"A3\"><v>31</v></c></row>"
      "<row r=\"1\"><c r=\"A1\"><v>11</v></c><c r=\"C2\"><v>23</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>21</v></c><c r=\"A2\"><v>22</v></c></row>");
  write_zip(p, package(sheet));
  auto wb = open_ok(p);
  auto r = read_ok(wb, "Data");
  ASSERT_EQ(r.rows.size(), 3u);
  std::vector<std::pair<std::uint32_t, std::vector<std::int64_t>>> got;
  for (const auto& row : r.rows) {
    std::vector<std::int64_t> values;
    for (const auto& e : row.cells) values.push_back(e.cell.integer);
    got.push_back({row.index, values});
  }
  // Row 2 keeps 22, the later of its two A2 cells, followed by C2's 23.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::vector<std::int64_t>>>{
                     {0, {11}}, {1, {22, 23}}, {2, {31, 32}}}));
  EXPECT_EQ(r.first_column, 0u);
  EXPECT_EQ(r.last_column, 2u);
}

// A shared string may be split into runs, which are joined in order; the rPh phonetic text is left
// out. _xHHHH_ escapes are decoded in shared, formula and inline text alike.
TEST(XlsxReader, SharedStringsRunsPhoneticsAndEscapes) {
  TempDir tmp;
  fs::path p = tmp / "sst.xlsx";
  std::string shared =
      "<sst xmlns=\"" + kMain + "\">"
      "<si><t>歌曲ID</t></si>"
      "<si><r><rPr><b/></rPr><t>夜</t></r><r><t xml:space=\"preserve\"> </t></r><r><t>空</t></r>"
      "<rPh sb=\"0\" eb=\"1\"><t>よる</t></rPh></si>"
      "<si><t>line_x000A_two</t></si>"
      "<si><t xml:space=\"preserve\"> </t></si>"
      "</sst>";
  std::string sheet = sheet_xml(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
      "<c r=\"C1\" t=\"s\"><v>2</v></c><c r=\"D1\" t=\"s\"><v>3</v></c>"
      "<c r=\"E1\" t=\"str\"><v>x_x0041_</v></c><c r=\"F1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c></row>");
  write_zip(p, package(sheet, shared));
  auto wb = open_ok(p);
  auto r = read_ok(wb, "Data");
  EXPECT_EQ(r.at(0, 0).text, "歌曲ID");
  // The joined runs give "夜", the preserved blank and "空". The phonetic "よる" does not appear.
  EXPECT_EQ(r.at(0, 1).text, "夜 空");
  EXPECT_EQ(r.at(0, 2).text, "line\ntwo");
  // A shared string that is one preserved blank keeps that blank.
  EXPECT_EQ(r.at(0, 3).text, " ");
  EXPECT_EQ(r.at(0, 4).text, "xA");
  EXPECT_EQ(r.at(0, 5).text, "inline");
}

// A cell's s attribute picks an entry of cellXfs, and that entry's numFmtId decides whether a
// number is a date. Here s=1 is custom format 164, s=2 is built-in 22 and s=3 is 14, which the
// styles redefine as "0.00".
TEST(XlsxReader, NumbersStylesAndIsoCells) {
  TempDir tmp;
  fs::path p = tmp / "kinds.xlsx";
  std::string styles =
      "<styleSheet xmlns=\"" + kMain + "\"><numFmts count=\"2\">"
      "<numFmt numFmtId=\"164\" formatCode=\"yyyy&quot;年&quot;m&quot;月&quot;\"/>"
      "<numFmt numFmtId=\"14\" formatCode=\"0.00\"/></numFmts>"
      "<cellXfs count=\"4\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"22\"/><xf numFmtId=\"14\"/></cellXfs>"
      "</styleSheet>";
  std::string sheet = sheet_xml(
      "<row r=\"1\">"
      "<c r=\"A1\" s=\"1\"><v>45366</v></c>"
      "<c r=\"B1\" s=\"2\"><v>45366.5</v></c>"
      "<c r=\"C1\" s=\"3\"><v>45366</v></c>"                     // id 14 redefined as 0.00
      "<c r=\"D1\" s=\"9\"><v>1</v></c>"                         // style index out of range
      "<c r=\"E1\" t=\"d\"><v>2024-03-15T18:00:00</v></c>"
      "<c r=\"F1\" t=\"d\"><v>PT1H30M</v></c>"
      "<c r=\"G1\"><v>1.5E+3</v></c>"
      "<c r=\"H1\"><v>99999999999999999999</v></c>"
      "<c r=\"I1\" t=\"n\"><v></v></c>"                          // no value: not part of the range
      "<c r=\"J1\" t=\"b\"><v>0</v></c>"
      "<c r=\"K1\" t=\"e\"><v>#REF!</v></c>"
      "<c r=\"Z1\" s=\"1\"/>"
      "</row>");
  write_zip(p, package(sheet, "", styles));
  auto wb = open_ok(p);
  auto r = read_ok(wb, "Data");
  // Custom format 164 holds a year and a month, so A1 is a DateTime that still prints as its
  // serial.
  EXPECT_EQ(r.at(0, 0).kind, CellKind::DateTime);
  EXPECT_EQ(cell_to_string(r.at(0, 0)), "45366");
  EXPECT_EQ(r.at(0, 1).kind, CellKind::DateTime);
  EXPECT_EQ(cell_to_string(r.at(0, 1)), "45366.5");
  // Built-in id 14 would be a date, but its redefinition as "0.00" wins, so C1 is a plain Integer.
  EXPECT_EQ(r.at(0, 2).kind, CellKind::Integer);
  // s=9 points past the four cellXfs entries, and the value reads as an unformatted number instead
  // of failing.
  EXPECT_EQ(r.at(0, 3).kind, CellKind::Integer);
  // t="d" cells keep their ISO text unchanged; a duration such as PT1H30M gets its own kind.
  EXPECT_EQ(r.at(0, 4).kind, CellKind::DateTimeIso);
  EXPECT_EQ(r.at(0, 4).text, "2024-03-15T18:00:00");
  EXPECT_EQ(r.at(0, 5).kind, CellKind::DurationIso);
  // 1.5E+3 is whole, so it prints as the integer 1500.
  EXPECT_EQ(cell_to_string(r.at(0, 6)), "1500");
  EXPECT_EQ(r.at(0, 7).kind, CellKind::Float);  // beyond int64
  // It prints as the int64 maximum rather than the float's full digits.
  EXPECT_EQ(cell_to_string(r.at(0, 7)), "9223372036854775807");
  // An empty <v> leaves the cell Empty, and it does not widen the used range.
  EXPECT_EQ(r.at(0, 8).kind, CellKind::Empty);
  // A boolean 0 prints as "false".
  EXPECT_EQ(cell_to_string(r.at(0, 9)), "false");
  EXPECT_EQ(r.at(0, 10).text, "#REF!");
  EXPECT_EQ(r.last_column, 10u);  // Z1 carries only a style
}

// One cell at XFD1048576 stretches the range over the whole sheet, but rows keeps only the two
// rows that hold cells. An unstored position reads as Empty.
TEST(XlsxReader, OneFarAwayCellCostsNothing) {
  TempDir tmp;
  fs::path p = tmp / "far.xlsx";
  std::string sheet = sheet_xml(
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>歌曲ID</t></is></c></row>"
      "<row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row>");
  write_zip(p, package(sheet));
  auto wb = open_ok(p);
  auto r = read_ok(wb, "Data");
  EXPECT_EQ(r.width(), 16384u);
  EXPECT_EQ(r.height(), 1048576u);
  EXPECT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.at(1048575, 16383).integer, 1);
  EXPECT_EQ(r.at(5000, 5000).kind, CellKind::Empty);
}

TEST(XlsxReader, RelationshipsDecideThePartNames) {
  TempDir tmp;
  fs::path p = tmp / "odd.xlsx";
  // The workbook lives in a folder of its own, the sheet is reached with "..", the rels list is
  // in another order and the sheets' ids do not start at rId1.
  Parts parts{
      {"_rels/.rels", rels(rel("rId7", "officeDocument", "/book/main.xml"))},
      {"book/main.xml", "<workbook xmlns=\"" + kMain + "\" xmlns:rel=\"" + kRel +
                            "\"><sheets><sheet name=\"Second_x0020_Name\" sheetId=\"2\" rel:id=\"rId9\"/>"
                            "<sheet name=\"Third\" sheetId=\"3\" rel:id=\"rId4\"/></sheets></workbook>"},
      {"book/_rels/main.xml.rels", rels(rel("rId4", "worksheet", "../data/s3.xml") +
                                        rel("rId9", "worksheet", "/data/s2.xml") +
                                        rel("rId5", "sharedStrings", "../data/strings.xml"))},
      {"data/s2.xml", sheet_xml("<row><c t=\"s\"><v>0</v></c></row>")},
      {"data/s3.xml", sheet_xml("<row><c><v>3</v></c></row>")},
      {"data/strings.xml", "<sst xmlns=\"" + kMain + "\"><si><t>hello</t></si></sst>"},
  };
  write_zip(p, parts, true);
  auto wb = open_ok(p);
  // The sheets are listed in workbook order, not rels order, and _x0020_ in a sheet name is
  // decoded to a blank.
  EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"Second Name", "Third"}));
  // Shared strings are found through the workbook's rels (rId5) and not by a fixed part name.
  EXPECT_EQ(read_ok(wb, "Second Name").at(0, 0).text, "hello");
  EXPECT_EQ(read_ok(wb, "Third").at(0, 0).integer, 3);
}

// ---------------------------------------------------------------------------------------------
// Damaged and hostile files

TEST(XlsxReader, FilesThatAreNoWorkbook) {
  // Each of these files fails at open, and each failure is told by its message.
  TempDir tmp;
  std::ofstream(tmp / "text.xlsx") << "歌曲ID,素材路径\nS1,a.mp3\n";
  // A zero-length file; the test only requires its message to contain "not a".
  std::ofstream(tmp / "empty.xlsx");
  write_zip(tmp / "plain.zip", {{"readme.txt", "hi"}});
  write_zip(tmp / "norel.xlsx", {{"_rels/.rels", rels(rel("rId1", "extended-properties", "docProps/app.xml"))}});
  write_zip(tmp / "nobook.xlsx", {{"_rels/.rels", rels(rel("rId1", "officeDocument", "xl/workbook.xml"))}});
  write_zip(tmp / "badxml.xlsx", {{"_rels/.rels", rels(rel("rId1", "officeDocument", "xl/workbook.xml"))},
                                  {"xl/workbook.xml", "<workbook><sheets></workbook>"}});

  EXPECT_EQ(open_error(tmp / "text.xlsx"), "not a zip archive");
  EXPECT_NE(open_error(tmp / "empty.xlsx").find("not a"), std::string::npos) << open_error(tmp / "empty.xlsx");
  // A missing file and a directory give the system's error text.
  EXPECT_EQ(open_error(tmp / "missing.xlsx"), "No such file or directory");
  EXPECT_EQ(open_error(tmp / "."), "Is a directory");
  // A zip that is no package lacks its root relationships part.
  EXPECT_EQ(open_error(tmp / "plain.zip"), "missing part _rels/.rels");
  EXPECT_EQ(open_error(tmp / "norel.xlsx"), "not a workbook: _rels/.rels names no workbook part");
  EXPECT_EQ(open_error(tmp / "nobook.xlsx"), "missing part xl/workbook.xml");
  std::string bad = open_error(tmp / "badxml.xlsx");
  // An XML error names the part and ends with the parser's byte offset.
  EXPECT_EQ(bad.rfind("XML error in xl/workbook.xml: ", 0), 0u) << bad;
  EXPECT_NE(bad.find(" at offset "), std::string::npos) << bad;
}

// The catalog reader checks the path first, but a FIFO swapped in after that check must not
// block the reader's own open.
TEST(XlsxReader, SpecialFilesAreRefusedWithoutWaiting) {
  // make_special_nodes creates a FIFO and, where permitted, a device node; device_made says
  // whether the device node was made. Every node gets the reader's "not a regular file" message.
  TempDir tmp;
  bool device_made = false;
  for (const auto& node : kestrune::core::testing::make_special_nodes(tmp / "nodes", device_made)) {
    SCOPED_TRACE(node.kind);
    EXPECT_EQ(open_error(node.path), "不是普通文件");
  }
  // The skip comes after the loop, so the FIFO case has already been checked.
  if (!device_made) GTEST_SKIP() << "mknod needs root: the device case was not tried";
}

// A zip's central directory sits at its end, so each cut (half the file, all but 30 bytes, or 100
// bytes) loses it, and open refuses the file as no zip archive.
TEST(XlsxReader, TruncatedFiles) {
  TempDir tmp;
  fs::path full = tmp / "full.xlsx";
  write_libxlsxwriter_book(full);
  std::string bytes;
  {
    std::ifstream in(full, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (std::size_t keep : {bytes.size() / 2, bytes.size() - 30, std::size_t{100}}) {
    fs::path cut = tmp / ("cut" + std::to_string(keep) + ".xlsx");
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, keep);
    EXPECT_EQ(open_error(cut), "not a zip archive") << keep;
  }
  // Damage inside a part: the data no longer inflates or fails its check sum.
  std::string damaged = bytes;
  // The first occurrence of the name is in the entry's local header, and the entry's compressed
  // data follows it.
  auto at = damaged.find("xl/worksheets/sheet1.xml");
  ASSERT_NE(at, std::string::npos);
  // Bytes 40 to 199 past that occurrence are flipped with 0x5A. Whichever step fails, open or
  // read, the message must name the sheet part.
  for (std::size_t i = at + 40; i < at + 200 && i < damaged.size(); ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
  std::ofstream(tmp / "damaged.xlsx", std::ios::binary) << damaged;
  std::string e = read_error(tmp / "damaged.xlsx");
  EXPECT_NE(e.find("xl/worksheets/sheet1.xml"), std::string::npos) << e;
}

// Each case is a sheet and its shared strings. The reader's error must begin with the expected
// text. Cells without r are named by their position, such as A1.
TEST(XlsxReader, BrokenSheetContents) {
  TempDir tmp;
  struct Case {
    std::string sheet, shared, expect;
  } cases[] = {
      {sheet_xml("<row><c t=\"s\"><v>3</v></c></row>"), "<sst xmlns=\"" + kMain + "\"><si><t>a</t></si></sst>",
       "cell A1: shared string index 3 out of range (1 strings) in xl/worksheets/sheet1.xml"},
      {sheet_xml("<row><c t=\"s\"><v>-1</v></c></row>"), "<sst/>",
       "cell A1: invalid shared string index '-1' in xl/worksheets/sheet1.xml"},
      {sheet_xml("<row r=\"2\"><c r=\"B2\"><v>abc</v></c></row>"), "",
       "cell B2: invalid number 'abc' in xl/worksheets/sheet1.xml"},
      {sheet_xml("<row><c><v>nan</v></c></row>"), "", "cell A1: invalid number 'nan' in xl/worksheets/sheet1.xml"},
      {sheet_xml("<row><c t=\"b\"><v>yes</v></c></row>"), "", "cell A1: invalid boolean 'yes' in xl/worksheets/sheet1.xml"},
      {sheet_xml("<row><c t=\"q\"><v>1</v></c></row>"), "", "cell A1: unknown cell type 'q' in xl/worksheets/sheet1.xml"},
      {sheet_xml("<row><c r=\"XFE1\"><v>1</v></c></row>"), "", "invalid cell reference 'XFE1' in xl/worksheets/sheet1.xml"},
      {sheet_xml("<row r=\"1048577\"><c><v>1</v></c></row>"), "",
       "row number '1048577' out of range in xl/worksheets/sheet1.xml"},
      {sheet_xml("<row><c r=\"XFD1\"><v>1</v></c><c><v>2</v></c></row>"), "",
       "more than 16384 columns in row 1 of xl/worksheets/sheet1.xml"},
      {sheet_xml("<row><c><v>1</v></c>"), "", "XML error in xl/worksheets/sheet1.xml: "},
      {sheet_xml(""), "<sst><si>", "XML error in xl/sharedStrings.xml: "},
  };
  // n numbers the files, so every case is written to a file of its own.
  int n = 0;
  for (const auto& c : cases) {
    fs::path p = tmp / ("case" + std::to_string(n++) + ".xlsx");
    write_zip(p, package(c.sheet, c.shared));
    std::string e = read_error(p);
    // Only the prefix is compared, so the XML cases need not spell out the parser's detail and
    // offset.
    EXPECT_EQ(e.substr(0, c.expect.size()), c.expect) << e;
  }
  // A sheet whose part is missing from the package.
  Parts parts = package(sheet_xml(""));
  // Index 3 is the sheet part in package()'s order. The workbook rels still name it, so reading
  // the sheet finds no part.
  parts.erase(parts.begin() + 3);
  write_zip(tmp / "nosheet.xlsx", parts);
  EXPECT_EQ(read_error(tmp / "nosheet.xlsx"), "missing part xl/worksheets/sheet1.xml");
}

// Checks one limit at a time: part size, then cell count, then shared text. Each file also reads
// under the default limits.
TEST(XlsxReader, HostileSizesAreRefused) {
  TempDir tmp;
  // A part that inflates beyond the limit: its declared size is checked before any reading.
  std::string huge = sheet_xml("<row><c><v>1</v></c></row>") + std::string(3u << 20, ' ');
  write_zip(tmp / "bomb.xlsx", package(huge));
  xlsx::Limits small;
  small.max_part_bytes = 2u << 20;
  EXPECT_EQ(read_error(tmp / "bomb.xlsx", small),
            "part xl/worksheets/sheet1.xml declares " + std::to_string(huge.size()) +
                " bytes, more than the limit of 2 MiB");
  EXPECT_EQ(read_error(tmp / "bomb.xlsx"), "<read>");  // within the default limit

  // Too many cells.
  std::string rows;
  // 101 rows of one valued cell each, one more than the limit of 100 set below.
  for (int i = 0; i < 101; ++i) rows += "<row><c><v>" + std::to_string(i) + "</v></c></row>";
  write_zip(tmp / "many.xlsx", package(sheet_xml(rows)));
  xlsx::Limits few;
  few.max_cells = 100;
  EXPECT_EQ(read_error(tmp / "many.xlsx", few), "sheet 'Data' holds more than 100 cells with values, the reader's limit");
  EXPECT_EQ(read_error(tmp / "many.xlsx"), "<read>");

  // Shared strings beyond the text limit, though each is within the format's.
  std::string items;
  // 40 strings of 30,000 bytes come to 1,200,000 bytes, over the 1 MiB (1,048,576 bytes) limit.
  // Each string is still under 32,767 characters.
  for (int i = 0; i < 40; ++i) items += "<si><t>" + std::string(30000, static_cast<char>('a' + i % 26)) + "</t></si>";
  write_zip(tmp / "text.xlsx", package(sheet_xml(""), "<sst xmlns=\"" + kMain + "\">" + items + "</sst>"));
  xlsx::Limits little;
  little.max_text_bytes = 1u << 20;
  EXPECT_EQ(read_error(tmp / "text.xlsx", little),
            "part xl/sharedStrings.xml holds more than 1 MiB of text, the reader's limit");
  EXPECT_EQ(read_error(tmp / "text.xlsx"), "<read>");
}

// The sheet really inflates to over 300,000 bytes, but its headers declare 1000. That passes the
// 200,000-byte check on declared size, so the read must fail while inflating instead.
TEST(XlsxReader, LyingDeclaredSizeIsCaughtWhileInflating) {
  TempDir tmp;
  fs::path p = tmp / "liar.xlsx";
  std::string body = sheet_xml("<row><c><v>1</v></c></row>") + std::string(300000, ' ');
  write_zip(p, package(body));
  // Rewrite the declared uncompressed size of the sheet entry (local and central headers) to 1000.
  std::string bytes;
  {
    std::ifstream in(p, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string name = "xl/worksheets/sheet1.xml";
  int patched = 0;
  // Every occurrence of the name is checked. Only one directly after a local (PK\3\4) or central
  // (PK\1\2) header signature gets patched.
  for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    // Local header: name at +30, size at +22. Central header: name at +46, size at +24.
    std::size_t size_at = 0;
    if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0) size_at = at - 30 + 22;
    if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0) size_at = at - 46 + 24;
    // An occurrence not preceded by either signature is not a header name and is skipped.
    if (!size_at) continue;
    // 1000 is 0x000003E8, written little-endian as E8 03 00 00.
    bytes[size_at] = static_cast<char>(0xE8);
    bytes[size_at + 1] = 0x03;
    bytes[size_at + 2] = 0;
    bytes[size_at + 3] = 0;
    ++patched;
  }
  // Exactly one local header and one central header must have been patched, or the fixture does
  // not test what it claims.
  ASSERT_EQ(patched, 2);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  xlsx::Limits small;
  small.max_part_bytes = 200000;
  std::string e = read_error(p, small);
  EXPECT_NE(e.find("xl/worksheets/sheet1.xml"), std::string::npos) << e;
  // The read must fail; "<read>" would mean the whole sheet was taken in.
  EXPECT_EQ(e.find("<read>"), std::string::npos);
}

// Small files that once grew to gigabytes: each gets its error, within a generous cap on the
// address space, so that a regression fails here instead of exhausting a shared machine. Under
// AddressSanitizer, which reserves terabytes of address space, there is no cap.
#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_UNDER_ASAN 1
#endif
#endif
// For its lifetime it lowers the soft RLIMIT_AS to the given size, but never above the hard limit,
// and restores the saved limits when destroyed. active_ is set only when setrlimit succeeded, so
// only a cap that was set is lifted.
class MemoryCap {
 public:
  explicit MemoryCap(rlim_t bytes) {
#if !defined(KESTRUNE_UNDER_ASAN)
    ::getrlimit(RLIMIT_AS, &old_);
    rlimit cap = old_;
    // The soft limit may not exceed the hard limit, so the request is clamped to rlim_max.
    cap.rlim_cur = std::min<rlim_t>(old_.rlim_max, bytes);
    active_ = ::setrlimit(RLIMIT_AS, &cap) == 0;
#else
    (void)bytes;
#endif
  }
  ~MemoryCap() {
    if (active_) ::setrlimit(RLIMIT_AS, &old_);
  }

 private:
  rlimit old_{};
  bool active_ = false;
};

// Returns unit repeated n times, reserving the full size first so the string grows once.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Wraps si items in an sst document in the main namespace.
std::string sst(const std::string& items) { return "<sst xmlns=\"" + kMain + "\">" + items + "</sst>"; }


TEST(XlsxReader, SmallHostileFilesGetTheirErrorInBoundedMemory) {
  TempDir tmp;
  const std::string sheet = "xl/worksheets/sheet1.xml";
  // A cell naming shared string 0.
  const std::string names_string_0 = "<c t=\"s\"><v>0</v></c>";
  struct Case {
    const char* name;
    Parts parts;
    std::string expect;
  };
  // The numbers chosen: 170 rows of 100 cells each name a 32,000-byte string, which is 544,000,000
  // bytes, above 512 MiB (536,870,912). 16 M empty cells fill one row far past 16,384 columns. (16
  // << 20) + 1 strings is one past 16,777,216. The parts are all built here, before any cap,
  // because together they hold hundreds of MiB.
  const Case cases[] = {
      // One 16 MiB shared string named by 2,000 cells.
      {"amplified", package(sheet_xml("<row>" + repeat(names_string_0, 2000) + "</row>"),
                            sst("<si><t>" + std::string(16u << 20, 'x') + "</t></si>")),
       "cell A1: text longer than 32767 characters, the format's limit in " + sheet},
      // Texts within the format's limit, named so often that copying them out would take 544 MB.
      {"text budget", package(sheet_xml(repeat("<row>" + repeat(names_string_0, 100) + "</row>", 170)),
                              sst("<si><t>" + std::string(32000, 'x') + "</t></si>")),
       "sheet 'Data' holds more than 512 MiB of cell text, the reader's limit"},
      // 16 M empty cells in one row, 13 M empty shared strings, 12 M attributes: parts streamed,
      // each holds only what it keeps.
      {"cell flood", package(sheet_xml("<row>" + repeat("<c/>", 16'000'000) + "</row>")),
       "more than 16384 columns in row 1 of " + sheet},
      {"string flood", package(sheet_xml(""), sst(repeat("<si/>", 13'000'000))), "<read>"},
      {"attribute flood", package(sheet_xml("<row><c" + repeat(" a=\"\"", 12'000'000) + "/></row>")),
       "XML error in " + sheet + ": a tag or comment longer than 8 MiB at offset 93"},
      {"vast comment", package(sheet_xml("<!--" + std::string(60u << 20, 'x') + "-->")),
       "XML error in " + sheet + ": a tag or comment longer than 8 MiB at offset 88"},
      // A part that inflates a thousandfold to 100 MiB, streamed through.
      {"bomb", package(sheet_xml("") + std::string(100u << 20, ' ')), "<read>"},
      // More shared strings than the reader's limit.
      {"string count", package(sheet_xml(""), sst(repeat("<si/>", (16u << 20) + 1))),
       "part xl/sharedStrings.xml holds more than 16777216 shared strings, the reader's limit"},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp / (std::string(c.name) + ".xlsx");
    write_zip(p, c.parts);
    // The contents compress well, so each archive stays under 1 MiB while its parts inflate far
    // beyond that.
    ASSERT_LT(fs::file_size(p), 1u << 20) << c.name << ": the fixture itself is small";
    // A 2 GiB cap on address space during this read only; it is lifted at the end of the
    // iteration.
    MemoryCap cap(rlim_t{2} << 30);
    EXPECT_EQ(read_error(p), c.expect) << c.name;
  }
}

// The format's limit is 32,767 characters per cell, however the cell holds its text; a character
// outside the BMP counts once, as our writer counts it, so whatever we write reads back.
TEST(XlsxReader, CellTextIsHeldToTheFormatsLimit) {
  // The limit counts characters, not bytes. 32,767 Chinese characters (three bytes each) pass, and
  // so do 32,767 four-byte characters. One more character in either case is refused.
  TempDir tmp;
  const std::string note = "\xF0\x9F\x8E\xB5";  // outside the BMP: four bytes, one character
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"ascii at the limit", std::string(32767, 'x'), true},
      {"ascii beyond", std::string(32768, 'x'), false},
      {"Chinese at the limit", repeat("歌", 32767), true},
      {"outside the BMP at the limit", repeat(note, 32767), true},
      {"outside the BMP beyond", repeat(note, 32767) + "x", false},
  };
  for (const auto& c : cases) {
    const std::string inline_cell = "<c t=\"inlineStr\"><is><t>" + c.text + "</t></is></c>";
    const std::string formula_cell = "<c t=\"str\"><v>" + c.text + "</v></c>";
    const std::string shared_cell = "<c t=\"s\"><v>0</v></c>";
    // The same text is tried as an inline string, as a formula string and as shared string 0. The
    // sst holds the text each time, but only the shared cell names it.
    for (const auto& cell : {inline_cell, formula_cell, shared_cell}) {
      // The same path is reused. write_zip truncates the file, and the previous workbook was
      // closed when the last iteration ended.
      const fs::path p = tmp / "limit.xlsx";
      write_zip(p, package(sheet_xml("<row>" + cell + "</row>"), sst("<si><t>" + c.text + "</t></si>")));
      auto wb = open_ok(p);
      auto r = wb.read_sheet("Data");
      if (c.ok) {
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->at(0, 0).text, c.text) << c.name;
      } else {
        ASSERT_FALSE(r.ok()) << c.name << " " << cell.substr(0, 20);
        EXPECT_EQ(r.error().message(),
                  "cell A1: text longer than 32767 characters, the format's limit in xl/worksheets/sheet1.xml")
            << c.name;
      }
    }
  }
}

// Cells naming one shared string share its bytes instead of each holding a copy.
TEST(XlsxReader, CellsNamingOneSharedStringShareItsBytes) {
  TempDir tmp;
  const fs::path p = tmp / "shared.xlsx";
  write_zip(p, package(sheet_xml("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>"),
                       sst("<si><t>夜空</t></si><si><t>星</t></si>")));
  auto wb = open_ok(p);
  auto range = read_ok(wb, "Data");
  // References into the range, valid while range lives.
  const auto& a = range.at(0, 0).text;
  const auto& b = range.at(0, 1).text;
  EXPECT_EQ(a, "夜空");
  EXPECT_EQ(range.at(0, 2).text, "星");
  // Both cells view the same bytes, not two equal copies.
  EXPECT_EQ(a.view().data(), b.view().data());
  // The text outlives the workbook and the range it came from.
  xlsx::SharedText kept = a;
  // Assigning an empty range and reopening the workbook release both earlier objects; kept must
  // still hold the text by itself.
  range = {};
  wb = open_ok(p);
  EXPECT_EQ(kept, "夜空");
  EXPECT_EQ(std::string(kept), "夜空");
}

// Two entries of one name (letter case aside, as the package format compares names): programs
// differ in which they read, so the package is refused.
TEST(XlsxReader, DuplicateEntriesAreRefused) {
  TempDir tmp;
  const std::string first = sheet_xml("<row><c><v>1</v></c></row>");
  const std::string second = sheet_xml("<row><c><v>2</v></c></row>");
  struct Case {
    const char* name;
    std::string duplicate;
  } cases[] = {{"same", "xl/worksheets/sheet1.xml"}, {"case", "XL/Worksheets/Sheet1.XML"}};
  for (const auto& c : cases) {
    // libzip refuses to add a second entry of one name, so it is renamed in the written bytes.
    const std::string stand_in = "xl/worksheets/sheetZ.xml";
    const fs::path p = tmp / (std::string(c.name) + ".xlsx");
    Parts parts = package(first);
    parts.push_back({stand_in, second});
    write_zip(p, parts);
    std::string bytes;
    {
      std::ifstream in(p, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    int renamed = 0;
    for (std::size_t at = bytes.find(stand_in); at != std::string::npos; at = bytes.find(stand_in, at + 1)) {
      bytes.replace(at, stand_in.size(), c.duplicate);
      ++renamed;
    }
    ASSERT_EQ(renamed, 2);  // local and central header
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(open_error(p), "damaged package: it holds more than one entry named " + c.duplicate +
                                 " (letter case aside)")
        << c.name;
  }
}

// A conforming parser: a character XML does not allow, an undefined entity or a document type
// (which could only declare entities) make the part an error, as in other spreadsheet programs.
TEST(XlsxReader, PartsThatAreNoXmlAreRefused) {
  TempDir tmp;
  const std::string sheet = sheet_xml("<row><c t=\"s\"><v>0</v></c></row>");
  const std::string at = "XML error in xl/sharedStrings.xml: ";
  struct Case {
    const char* name;
    std::string shared, expect;
  } cases[] = {
      {"U+FFFE", sst("<si><t>a\xEF\xBF\xBE</t></si>"), at + "not well-formed (invalid token) at offset"},
      {"U+FFFF", sst("<si><t>a\xEF\xBF\xBF</t></si>"), at + "not well-formed (invalid token) at offset"},
      {"control", sst("<si><t>a\x01</t></si>"), at + "not well-formed (invalid token) at offset"},
      {"reference", sst("<si><t>a&#xFFFE;</t></si>"), at + "reference to invalid character number at offset"},
      {"entity", sst("<si><t>&nosuch;</t></si>"), at + "undefined entity at offset"},
      {"doctype", "<!DOCTYPE sst [<!ENTITY a \"aaaa\">]>" + sst("<si><t>&a;</t></si>"),
       at + "a document type declaration with an internal subset, which workbook parts never hold"},
      {"escaped", sst("<si><t>a_xFFFE__xFFFF_</t></si>"), "<read>"},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp / (std::string(c.name) + ".xlsx");
    write_zip(p, package(sheet, c.shared));
    EXPECT_EQ(read_error(p).substr(0, c.expect.size()), c.expect) << c.name;
  }
  auto wb = open_ok(tmp / "escaped.xlsx");
  // The decoded text holds the two code points that were refused when written raw.
  EXPECT_EQ(read_ok(wb, "Data").at(0, 0).text, "a\xEF\xBF\xBE\xEF\xBF\xBF");

  // The save's verification parses with the same parser, a piece at a time.
  const std::string part = sst("<si><t>a\xEF\xBF\xBE</t></si>");
  xlsx::XmlCheck check;
  bool ok = true;
  // Feeds the part 7 bytes at a time with final false and stops at the first chunk that fails.
  for (std::size_t i = 0; i < part.size() && ok; i += 7) ok = check.feed(part.data() + i, std::min<std::size_t>(7, part.size() - i), false);
  // Either some chunk failed, or the closing empty chunk with final true must fail.
  EXPECT_FALSE(ok && check.feed(nullptr, 0, true));
  EXPECT_EQ(check.error().rfind("not well-formed (invalid token)", 0), 0u) << check.error();
  xlsx::XmlCheck whole;
  // A well-formed sheet passes in a single final call.
  EXPECT_TRUE(whole.feed(sheet.data(), sheet.size(), true)) << whole.error();
  xlsx::XmlCheck empty;
  // Empty input with final true fails, because a document needs a root element.
  EXPECT_FALSE(empty.feed("", 0, true));
}

// A workbook that lists 200,000 sheets: listed in linear time, and the first one read.
TEST(XlsxReader, ManySheetsAreListedAndTheFirstRead) {
  TempDir tmp;
  constexpr int kSheets = 200'000;
  std::string list, wb_rels;
  // Every one of the 200,000 sheets gets its own rId, and all of them point to the same sheet
  // part.
  for (int i = 1; i <= kSheets; ++i) {
    const std::string n = std::to_string(i);
    list += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    wb_rels += rel("rId" + n, "worksheet", "worksheets/sheet1.xml");
  }
  Parts parts = package(sheet_xml("<row><c t=\"inlineStr\"><is><t>歌曲ID</t></is></c></row>"));
  // parts[1] and parts[2] are the workbook and its rels in package()'s order, replaced by the long
  // lists.
  parts[1].second = "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel + "\"><sheets>" + list + "</sheets></workbook>";
  parts[2].second = rels(wb_rels);
  write_zip(tmp / "many.xlsx", parts);
  auto wb = open_ok(tmp / "many.xlsx");
  ASSERT_EQ(wb.sheets().size(), std::size_t{kSheets});
  EXPECT_EQ(wb.sheets().back().name, "S200000");
  EXPECT_EQ(wb.sheets().back().part, "xl/worksheets/sheet1.xml");
  // Reading the first sheet works, and the last sheet's name and part resolve.
  EXPECT_EQ(read_ok(wb, "S1").at(0, 0).text, "歌曲ID");
}

// ---------------------------------------------------------------------------------------------
// Cells the catalog does not use, and cells other programs read more leniently

std::string text_cell(const std::string& ref, const std::string& text) {
  // An inline-string cell at the given reference.
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// The songs of a catalog as "id|title|path|notes" lines, in id order.
std::vector<std::string> song_lines(const CatalogMap& map) {
  std::vector<std::string> out;
  // Lines are sorted, so comparisons do not depend on the map's iteration order.
  for (const auto& [id, row] : map) out.push_back(id + "|" + row.title + "|" + row.path.string() + "|" + row.notes);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> loaded_songs(const fs::path& path) {
  auto loaded = load_catalog(path);
  // A load error becomes a single "error: " line, so it shows up in the comparison.
  if (!loaded) return {"error: " + loaded.error().message()};
  return song_lines(*loaded);
}

// What openpyxl reads from each workbook, as song_lines gives it; its header row is the first
// row that holds a value. Empty when openpyxl is not installed.
std::map<std::string, std::vector<std::string>> openpyxl_songs(const std::vector<fs::path>& books) {
  const std::string python = "/usr/bin/python3";
  // When openpyxl cannot be imported, the empty map tells the caller to skip the comparison.
  if (kestrune::test_support::run({python, "-c", "import openpyxl"}).status != 0) return {};
  // The script takes the first row holding any value as the header. It picks the four catalog
  // columns by header text and puts in the id when the title is empty, then prints the path, a tab
  // and the song's fields joined by '|'.
  const std::string script =
      "import sys, openpyxl\n"
      "keys = ['歌曲ID', '歌名', '素材路径', '备注']\n"
      "for path in sys.argv[1:]:\n"
      "    rows = openpyxl.load_workbook(path).worksheets[0].iter_rows(values_only=True)\n"
      "    rows = [r for r in rows if any(v is not None for v in r)]\n"
      "    at = {h: i for i, h in enumerate(rows[0]) if h in keys}\n"
      "    for r in rows[1:]:\n"
      "        cells = ['' if k not in at or r[at[k]] is None else str(r[at[k]]) for k in keys]\n"
      "        if cells[1] == '': cells[1] = cells[0]\n"
      "        print(path + '\\t' + '|'.join(cells))\n";
  std::vector<std::string> argv{python, "-c", script};
  for (const auto& b : books) argv.push_back(b.string());
  // One interpreter run reads every book, with a limit of 120 seconds.
  auto ran = kestrune::test_support::run(argv, {.limit = std::chrono::seconds(120)});
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::map<std::string, std::vector<std::string>> out;
  // Every book gets an entry, even when it prints no songs, so at() in the caller finds it.
  for (const auto& b : books) out[b.string()];
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    // The path is what comes before the first tab.
    out[line.substr(0, tab)].push_back(line.substr(tab + 1));
  }
  for (auto& [book, songs] : out) std::sort(songs.begin(), songs.end());
  return out;
}

// 歌词 is the fifth header and is no catalog column, so its cells are what the catalog should pass
// over.
const std::vector<std::string> kCatalogHeaders = {"歌曲ID", "歌名", "素材路径", "备注", "歌词"};

// The headers as shared strings 0 to 4, then `extra`.
std::string catalog_shared_strings(const std::vector<std::string>& extra = {}) {
  std::string items;
  for (const auto& t : kCatalogHeaders) items += "<si><t>" + t + "</t></si>";
  for (const auto& t : extra) items += "<si><t>" + t + "</t></si>";
  return sst(items);
}

// The header cells of one row from column `first` on.
std::string header_cells(char first, int row) {
  std::string out;
  for (std::size_t c = 0; c < kCatalogHeaders.size(); ++c) {
    // Column letters count up from `first`, so 'A' gives A to E. Only single letters are formed.
    out += "<c r=\"" + std::string(1, static_cast<char>(first + c)) + std::to_string(row) + "\" t=\"s\"><v>" +
           std::to_string(c) + "</v></c>";
  }
  return out;
}

// The package with the content types that openpyxl and LibreOffice find the parts by.
Parts with_content_types(Parts parts) {
  const std::string type = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  // The content types part is appended last, so the parts keep the positions package() gives them.
  parts.push_back({"[Content_Types].xml",
                   "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                   "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                   "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" + type + "sheet.main+xml\"/>"
                   "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + type + "worksheet+xml\"/>"
                   "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" + type + "sharedStrings+xml\"/>"
                   "</Types>"});
  return parts;
}

// A three-song catalog whose fifth column, 歌词, is no catalog column. `lyrics` are the cells of
// that column in the songs' rows (their XML, empty for none); `prolog` stands before the sheet's
// document element. Shared string 5 is 40,000 characters long.
Parts lyrics_catalog(const std::vector<std::string>& lyrics, const std::string& prolog = "") {
  const std::vector<std::vector<std::string>> songs = {
      {"S1", "夜曲", "night.mp3", "slow"}, {"S2", "星空", "stars.mp3", "live"}, {"S3", "Intro", "intro.wav", "开场"}};
  std::string rows = "<row r=\"1\">" + header_cells('A', 1) + "</row>";
  for (std::size_t s = 0; s < songs.size(); ++s) {
    const std::string r = std::to_string(s + 2);
    rows += "<row r=\"" + r + "\">";
    for (std::size_t c = 0; c < songs[s].size(); ++c) {
      rows += text_cell(std::string(1, static_cast<char>('A' + c)) + r, songs[s][c]);
    }
    rows += (s < lyrics.size() ? lyrics[s] : "") + "</row>";
  }
  // Shared string 5 is longer than the format's 32,767-character limit, so a cell that names it
  // would be refused if it were read.
  return with_content_types(package(prolog + sheet_xml(rows), catalog_shared_strings({repeat("啦", 40'000)})));
}

// A column whose header names no catalog column is passed over, whatever its cells hold: each
// of these once made the whole catalog unreadable, while openpyxl and LibreOffice read them.
TEST(CatalogWorkbook, CellsOfColumnsTheCatalogIgnoresAreNotRead) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::string> lyrics;
    std::string prolog;
  } cases[] = {
      {"40,000 characters", {"<c r=\"E2\" t=\"s\"><v>5</v></c>", text_cell("E3", repeat("啦", 40'000))}, ""},
      {"t empty", {"<c r=\"E2\" t=\"\"><v>la la la</v></c>"}, ""},
      {"t S", {"<c r=\"E2\" t=\"S\"><v>1</v></c>"}, ""},
      {"empty shared string index", {"<c r=\"E2\" t=\"s\"><v></v></c>"}, ""},
      {"index +1", {"<c r=\"E2\" t=\"s\"><v>+1</v></c>"}, ""},
      {"reference E02", {"<c r=\"E02\" t=\"s\"><v>1</v></c>"}, ""},
      {"plain DOCTYPE", {"<c r=\"E2\" t=\"s\"><v>1</v></c>"}, "<?xml version=\"1.0\"?><!DOCTYPE worksheet>"},
  };
  const std::vector<std::string> songs = {"S1|夜曲|night.mp3|slow", "S2|星空|stars.mp3|live", "S3|Intro|intro.wav|开场"};
  std::vector<fs::path> books;
  for (const auto& c : cases) {
    books.push_back(tmp / ("case" + std::to_string(books.size()) + ".xlsx"));
    write_zip(books.back(), lyrics_catalog(c.lyrics, c.prolog));
    EXPECT_EQ(loaded_songs(books.back()), songs) << c.name;
  }
  const auto theirs = openpyxl_songs(books);
  // The skip comes after the catalog's own checks, which have already run.
  if (theirs.empty()) GTEST_SKIP() << "python3-openpyxl is not installed: not compared with its reading";
  for (std::size_t i = 0; i < books.size(); ++i) {
    EXPECT_EQ(loaded_songs(books[i]), theirs.at(books[i].string())) << cases[i].name;
  }
}

// The header row is the first row that holds a value, and every cell of it is read: only then
// are the catalog's columns known. Rows that come out of order are read whole.
TEST(CatalogWorkbook, TheHeaderRowIsReadWhole) {
  // Each case gives the rows of one sheet and the songs expected from it. Column F holds a cell
  // that names the over-long shared string 5.
  TempDir tmp;
  const std::string long_lyrics = "<c r=\"F3\" t=\"s\"><v>5</v></c>";
  struct Case {
    const char* name;
    std::string rows;
    std::vector<std::string> songs;
  } cases[] = {
      {"below a row without values, from column B",
       "<row r=\"1\"><c r=\"A1\" t=\"s\"><v></v></c><c r=\"B1\" s=\"0\"/></row>"
       "<row r=\"2\">" + header_cells('B', 2) + "</row>"
       "<row r=\"3\">" + text_cell("B3", "S1") + text_cell("D3", "night.mp3") + long_lyrics + "</row>",
       {"S1|S1|night.mp3|"}},
      {"a stray value above the headers",
       "<row r=\"1\">" + text_cell("F1", "歌词见下") + "</row>"
       "<row r=\"2\">" + header_cells('B', 2) + "</row>"
       "<row r=\"3\">" + text_cell("B3", "S1") + text_cell("D3", "night.mp3") + long_lyrics + "</row>",
       {}},
      {"data before the header row",
       "<row r=\"3\">" + text_cell("A3", "S2") + text_cell("C3", "stars.mp3") + "<c r=\"E3\" t=\"S\"><v>1</v></c></row>"
       "<row r=\"1\">" + header_cells('A', 1) + "</row>"
       "<row r=\"2\">" + text_cell("A2", "S1") + text_cell("C2", "night.mp3") + "</row>",
       {"S1|S1|night.mp3|", "S2|S2|stars.mp3|"}},
      {"a header in a later row's element",
       "<row r=\"1\">" + text_cell("A1", "歌曲ID") + text_cell("C1", "素材路径") + "</row>"
       "<row r=\"2\">" + text_cell("A2", "S1") + text_cell("C2", "night.mp3") + text_cell("E1", "备注") +
           text_cell("E2", "slow") + "</row>",
       {"S1|S1|night.mp3|slow"}},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp / "header.xlsx";
    write_zip(p, package(sheet_xml(c.rows), catalog_shared_strings({repeat("啦", 40'000)})));
    EXPECT_EQ(loaded_songs(p), c.songs) << c.name;
  }
}

// In the catalog's own columns, cells that LibreOffice reads leniently are read as it reads
// them: the notes below are what LibreOffice 7.4 shows for this sheet converted to CSV.
TEST(CatalogWorkbook, LenientCellsInCatalogColumnsReadAsLibreOfficeReadsThem) {
  // Each case adds one song row with a deviant 备注 cell in column D. The expected notes come from
  // the catalog shared strings, 0 歌曲ID to 4 歌词.
  TempDir tmp;
  struct Case {
    const char* name;
    std::string notes_cell;  // the 备注 cell of the song's row; {r} stands for the row number
    std::string notes;
  } cases[] = {
      {"t empty", "<c r=\"D{r}\" t=\"\"><v>5</v></c>", ""},
      {"t S", "<c r=\"D{r}\" t=\"S\"><v>1</v></c>", ""},
      {"empty shared string index", "<c r=\"D{r}\" t=\"s\"><v></v></c>", ""},
      {"index +1", "<c r=\"D{r}\" t=\"s\"><v>+1</v></c>", "歌名"},
      {"reference D0{r}", "<c r=\"D0{r}\" t=\"s\"><v>2</v></c>", "素材路径"},
  };
  std::string rows = "<row r=\"1\">" + header_cells('A', 1) + "</row>";
  std::vector<std::string> expect;
  int r = 2;
  for (const auto& c : cases) {
    const std::string n = std::to_string(r++);
    std::string cell = c.notes_cell;
    // Every {r} is replaced, and each search starts from the beginning because the replaced text
    // no longer matches.
    for (auto at = cell.find("{r}"); at != std::string::npos; at = cell.find("{r}")) cell.replace(at, 3, n);
    const std::string id = "S" + n;
    rows += "<row r=\"" + n + "\">" + text_cell("A" + n, id) + text_cell("C" + n, id + ".mp3") + cell + "</row>";
    // The title cell is left out, so the expected title is the id.
    expect.push_back(id + "|" + id + "|" + id + ".mp3|" + c.notes);
  }
  const fs::path p = tmp / "lenient.xlsx";
  write_zip(p, with_content_types(package(sheet_xml(rows), catalog_shared_strings())));
  EXPECT_EQ(loaded_songs(p), expect);
  // The first three hold no value, so they do not widen the used range either.
  auto wb = open_ok(p);
  auto range = read_ok(wb, "Data");
  // At 0-based rows 1 to 3, column 3 (D) holds the first three cases' cells. None holds a value,
  // so each reads as Empty.
  for (std::uint32_t row = 1; row <= 3; ++row) EXPECT_EQ(range.at(row, 3).kind, CellKind::Empty) << cases[row - 1].name;
}

// A DOCTYPE without an internal subset declares nothing and is read; an internal subset stays
// refused, and so does an external one, which is never read and would let an undefined entity
// pass unseen, unless the document stands alone (and then such an entity is an error).
TEST(XlsxReader, DocumentTypesWithoutDeclarationsAreRead) {
  // Each case puts a DOCTYPE form before the shared strings. The three outcomes are read, refused
  // for an internal subset, or an error from the parser.
  TempDir tmp;
  const std::string sheet = sheet_xml("<row><c t=\"s\"><v>0</v></c></row>");
  const std::string at = "XML error in xl/sharedStrings.xml: ";
  const std::string subset = at + "a document type declaration with an internal subset, which workbook parts never hold";
  const std::string standalone = "<?xml version=\"1.0\" standalone=\"yes\"?>";
  struct Case {
    const char* name;
    std::string shared, expect;
  } cases[] = {
      {"plain", "<!DOCTYPE sst>" + sst("<si><t>a</t></si>"), "<read>"},
      {"after the declaration", "<?xml version=\"1.0\"?>\n<!DOCTYPE sst>\n" + sst("<si><t>a</t></si>"), "<read>"},
      {"empty internal subset", "<!DOCTYPE sst []>" + sst("<si><t>a</t></si>"), subset},
      {"entity", "<!DOCTYPE sst [<!ENTITY a \"aaaa\">]>" + sst("<si><t>&a;</t></si>"), subset},
      {"external", "<!DOCTYPE sst SYSTEM \"x.dtd\">" + sst("<si><t>&a;</t></si>"),
       at + "document is not standalone at offset"},
      {"external, standalone", standalone + "<!DOCTYPE sst SYSTEM \"x.dtd\">" + sst("<si><t>a</t></si>"), "<read>"},
      {"external, standalone, entity", standalone + "<!DOCTYPE sst SYSTEM \"x.dtd\">" + sst("<si><t>&a;</t></si>"),
       at + "undefined entity at offset"},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp / "doctype.xlsx";
    write_zip(p, package(sheet, c.shared));
    EXPECT_EQ(read_error(p).substr(0, c.expect.size()), c.expect) << c.name;
  }
}

// With a choice of columns, the header row is read whole and handed to the choice once; below
// it the other columns' cells are not read: they are absent from the range and count toward no
// limit, while the kept cells still do.
TEST(XlsxReader, ChosenColumnsKeepOnlyTheirCells) {
  // Column B's data cells have the unknown type "q". Without a column choice, the first of them
  // fails the read at B2.
  TempDir tmp;
  std::string rows = "<row>" + text_cell("A1", "id") + text_cell("B1", "junk") + text_cell("C1", "kept") + "</row>";
  for (int r = 2; r <= 101; ++r) {
    const std::string n = std::to_string(r);
    rows += "<row><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n + "\" t=\"q\"><v>?</v></c><c r=\"C" + n +
            "\"><v>1</v></c></row>";
  }
  const fs::path p = tmp / "chosen.xlsx";
  write_zip(p, package(sheet_xml(rows)));
  EXPECT_EQ(read_error(p), "cell B2: unknown cell type 'q' in xl/worksheets/sheet1.xml");

  std::vector<std::vector<std::uint32_t>> headers_seen;
  // The choice sees the header row, records which columns it holds, and keeps columns 0 and 2.
  const xlsx::Package::ColumnChoice choose = [&](const xlsx::SheetRange::Row& header) {
    std::vector<std::uint32_t> columns;
    for (const auto& e : header.cells) columns.push_back(e.column);
    headers_seen.push_back(columns);
    return std::vector<std::uint32_t>{0, 2};
  };
  xlsx::Limits limits;
  limits.max_cells = 203;  // the header row and two cells in each later row
  auto wb = open_ok(p, limits);
  auto range = wb.read_sheet("Data", choose);
  ASSERT_TRUE(range.ok()) << range.error().message();
  // It is called exactly once, and with all three header columns.
  EXPECT_EQ(headers_seen, (std::vector<std::vector<std::uint32_t>>{{0, 1, 2}}));
  ASSERT_EQ(range->rows.size(), 101u);
  // The header row keeps column B, since it is read whole.
  EXPECT_EQ(range->at(0, 1).text, "junk");
  for (const auto& row : range->rows) {
    if (row.index == 0) continue;
    ASSERT_EQ(row.cells.size(), 2u) << row.index;
    // 0-based row index i holds row i + 1, whose column A value is that row number.
    EXPECT_EQ(row.cells[0].cell.integer, row.index + 1);
    EXPECT_EQ(row.cells[1].column, 2u);
  }
  // One below 203, so the kept cells alone go over the limit.
  limits.max_cells = 202;
  auto few = open_ok(p, limits);
  auto over = few.read_sheet("Data", choose);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "sheet 'Data' holds more than 202 cells with values, the reader's limit");
}

}  // namespace
