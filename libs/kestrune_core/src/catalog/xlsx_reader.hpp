#pragma once
// A small reader for .xlsx/.xlsm workbooks (Office Open XML spreadsheets) on libzip and expat.
// It lists the sheets and reads the used range of one sheet as typed cells. Parts are streamed:
// what reading costs follows what is kept, not the size of the XML. Damaged or hostile files give
// an Io error whose message says what is wrong; every part's decompressed size, the cells and the
// text they hold are capped. One file per concept: the package (xlsx_package.cpp), the XML stream
// (xlsx_xml), the shared strings and cell texts (xlsx_shared_strings), the sheet (xlsx_sheet) and
// the styles (xlsx_styles).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrune/core/error.hpp"

namespace kestrune::core::xlsx {

// Limits against damaged or hostile files, set so that a whole sheet (1,048,576 rows of a
// catalog's eight columns, ordinary texts) fits. Together they bound what reading one sheet holds
// at once: the shared strings and the cells kept. Beyond them read_sheet fails, e.g. with
// "sheet 'Data' holds more than 512 MiB of cell text, the reader's limit" or, for the format's
// own limit, "cell B3: text longer than 32767 characters, the format's limit in
// xl/worksheets/sheet1.xml".
struct Limits {
  // Decompressed size of one part: the time a zip bomb costs (memory does not grow with it).
  std::size_t max_part_bytes = std::size_t{2} << 30;
  std::size_t max_cells = std::size_t{8} << 20;     // cells that hold a value, per sheet
  std::size_t max_strings = std::size_t{16} << 20;  // entries of the shared strings table
  // Text of all cells of a sheet, a shared string counted once for every cell that names it:
  // what a caller holds when it copies every text out. The shared strings table is held to it too.
  std::size_t max_text_bytes = std::size_t{512} << 20;
};

// The format's own bounds.
inline constexpr std::uint32_t kMaxRows = 1'048'576;
inline constexpr std::uint32_t kMaxColumns = 16'384;
inline constexpr std::size_t kMaxCellChars = 32'767;  // characters (code points) of one cell's text

// The text of a cell, immutable and cheap to copy: the cells that name one shared string all
// point at the same bytes (and keep the workbook's table of shared strings alive).
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // implicit: a cell's text is assigned as a string
      : owner_(std::make_shared<const std::string>(std::move(text))),
        view_(*std::static_pointer_cast<const std::string>(owner_)) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}
  // A view into bytes that `owner` keeps alive.
  SharedText(std::shared_ptr<const void> owner, std::string_view view) : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  std::string str() const { return std::string(view_); }
  operator std::string_view() const { return view_; }
  operator std::string() const { return std::string(view_); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.view_ == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view_ == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view_ == b; }
  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view_ == b.view_; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.view_; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

enum class CellKind {
  Empty,
  Integer,
  Float,
  Text,
  Boolean,
  DateTime,      // a number shown in a date or time format; `number` is its serial number
  DateTimeIso,   // ISO 8601 date/time text (t="d"), as stored
  DurationIso,   // ISO 8601 duration text (t="d" starting with P), as stored
  Error,         // `text` holds the error literal, e.g. #N/A
};

struct Cell {
  CellKind kind = CellKind::Empty;
  std::int64_t integer = 0;
  double number = 0.0;  // Float and DateTime
  bool boolean = false;
  SharedText text;      // Text, DateTimeIso, DurationIso, Error

  static Cell make_integer(std::int64_t v) { Cell c; c.kind = CellKind::Integer; c.integer = v; return c; }
  static Cell make_float(double v) { Cell c; c.kind = CellKind::Float; c.number = v; return c; }
  static Cell make_text(SharedText v) { Cell c; c.kind = CellKind::Text; c.text = std::move(v); return c; }
  static Cell make_boolean(bool v) { Cell c; c.kind = CellKind::Boolean; c.boolean = v; return c; }
  static Cell make_date_time(double v) { Cell c; c.kind = CellKind::DateTime; c.number = v; return c; }
  static Cell make_error(SharedText v) { Cell c; c.kind = CellKind::Error; c.text = std::move(v); return c; }
};

// The used range of a sheet: the smallest rectangle that holds every cell with a value. Only
// the cells with a value are stored (a far-away cell costs nothing); rows and the cells in a
// row are sorted, and rows without values are absent.
struct SheetRange {
  struct Entry {
    std::uint32_t column = 0;  // 0-based
    Cell cell;
  };
  struct Row {
    std::uint32_t index = 0;  // 0-based sheet row
    std::vector<Entry> cells;
  };

  std::uint32_t first_row = 0, last_row = 0;  // 0-based, inclusive; meaningless when empty()
  std::uint32_t first_column = 0, last_column = 0;
  std::vector<Row> rows;

  bool empty() const { return rows.empty(); }
  std::size_t width() const { return empty() ? 0 : std::size_t{last_column} - first_column + 1; }
  std::size_t height() const { return empty() ? 0 : std::size_t{last_row} - first_row + 1; }
  // The cell at a 0-based sheet position; an Empty cell where nothing is stored.
  const Cell& at(std::uint32_t row, std::uint32_t column) const;
  // One stored row as width() cells from first_column on, empty cells filled in.
  std::vector<Cell> dense_row(const Row& row) const;
};

class Package {
 public:
  struct SheetInfo {
    std::string name;
    std::string part;  // resolved part name inside the package, e.g. xl/worksheets/sheet1.xml
  };

  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  // Opens the package and reads the workbook part (found through _rels/.rels).
  static Result<Package> open(const std::filesystem::path& path, Limits limits = {});

  // Sheet names in workbook order.
  std::vector<std::string> sheet_names() const;
  const std::vector<SheetInfo>& sheets() const { return sheets_; }

  // The columns a caller takes from a sheet, chosen from its header row: the first row that holds
  // a value, read whole. Given that row (its cells in column order), the numbers of the columns
  // to keep. When cells come out of order at or above the header row, every column is kept.
  using ColumnChoice = std::function<std::vector<std::uint32_t>(const SheetRange::Row& header)>;

  // The used range of the named sheet. With a choice, the rows below the header row keep only
  // the chosen columns: a cell of another column is passed over unread (neither its type, its
  // text nor its shared string is looked at) and counts toward no limit.
  Result<SheetRange> read_sheet(std::string_view name, const ColumnChoice& choose = {});

 private:
  struct Impl;
  explicit Package(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<SheetInfo> sheets_;
};

// A conforming check that a part is one well-formed XML 1.0 document, fed a piece at a time
// (the save's verification): a character XML does not allow or a broken or missing document
// element fails it, as it fails the reader.
class XmlCheck {
 public:
  XmlCheck();
  ~XmlCheck();
  XmlCheck(const XmlCheck&) = delete;
  XmlCheck& operator=(const XmlCheck&) = delete;
  // False once the part is known not to be well-formed; `last` with the final piece.
  bool feed(const char* data, std::size_t size, bool last);
  // What is wrong, after feed gave false.
  std::string error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Helpers exposed for tests.
// Decodes _xHHHH_ escapes (UTF-16 code units, surrogate pairs joined) into UTF-8.
std::string decode_escapes(std::string_view text);
// True when the number format with this id (and custom code, empty for built-in) shows a date
// or a time.
bool is_date_format(std::uint32_t id, std::string_view code);
// "B3" to 0-based (row, column); false when malformed or out of the format's bounds.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& column);
// Resolves a relationship target against the folder of the part that owns the relationship.
std::string resolve_target(std::string_view source_part, std::string_view target);

}  // namespace kestrune::core::xlsx
