/*
 * Turns the XML events of one worksheet part into a SheetRange of typed cells. start, end and text
 * dispatch on element depth and drive start_row/end_row and start_cell/end_cell. Each ended cell
 * is typed by cell_value_of from raw_, the shared strings and the date styles, then appended to
 * the current row or, when its reference names another row, set aside in stray_. Out-of-order rows
 * or cells clear ordered_, and take_range, called after the parse, sorts and dedupes everything
 * and sets the bounds. With a column choice, the first row with values picks the kept columns, and
 * a later row or cell at or above it stops the parse for a full re-read.
 */
#include "catalog/xlsx_sheet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "catalog/xlsx_styles.hpp"

namespace kestrune::core::xlsx {
namespace {

// Bijective base 26 on a zero-based column: 0 gives A and 25 gives Z, while 26 gives n = 27, whose
// first pass yields A with n = 1 and second pass A again, so AA.
std::string column_letters(std::uint32_t column) {
  std::string out;
  std::uint32_t n = column + 1;
  while (n > 0) {
    n -= 1;
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return out;
}

// Zero-based row and column to an A1 name for messages: row 4, column 27 gives AB5.
std::string cell_name(std::uint32_t row, std::uint32_t column) {
  return column_letters(column) + std::to_string(row + 1);
}

std::string too_long_text() {
  return "text longer than " + std::to_string(kMaxCellChars) + " characters, the format's limit";
}

}  // namespace

bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& column) {
  std::size_t i = 0;
  std::uint32_t col = 0;
  // A fourth letter is still taken, so that i becomes 4 and the check below refuses the reference.
  while (i < ref.size() && i < 4) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    // Letters count from 1 to 26, so AB gives 1*26+2 = 28, returned below as column 27.
    col = col * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    ++i;
  }
  // col is one-based here, hence > rather than >= against kMaxColumns; no letters or more than
  // three also fail.
  if (i == 0 || i > 3 || col > kMaxColumns) return false;
  std::uint32_t r = 0;
  std::string_view digits = ref.substr(i);
  // Leading zeros, as in E02, name the same row (LibreOffice and openpyxl read them so).
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // The stripping keeps one digit, so A0 still reaches the r == 0 check; more than seven digits
  // are refused before from_chars.
  if (digits.empty() || digits.size() > 7) return false;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r);
  if (ec != std::errc{} || p != digits.data() + digits.size() || r == 0 || r > kMaxRows) return false;
  // The outputs are written only on success, zero-based: AB12 gives row 11, column 27.
  row = r - 1;
  column = col - 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// SheetRange

const Cell& SheetRange::at(std::uint32_t row, std::uint32_t column) const {
  // Absent cells return a reference to this one default Cell, which lives for the rest of the
  // program.
  static const Cell kEmpty;
  // Binary searches: rows must be sorted by index and each row's cells by column, as take_range
  // leaves them.
  auto r = std::lower_bound(rows.begin(), rows.end(), row, [](const Row& a, std::uint32_t v) { return a.index < v; });
  if (r == rows.end() || r->index != row) return kEmpty;
  auto c = std::lower_bound(r->cells.begin(), r->cells.end(), column,
                            [](const Entry& a, std::uint32_t v) { return a.column < v; });
  if (c == r->cells.end() || c->column != column) return kEmpty;
  return c->cell;
}

std::vector<Cell> SheetRange::dense_row(const Row& row) const {
  // Columns without an entry stay default Cells; each entry lands at its column minus
  // first_column, so entries must lie within the range's columns.
  std::vector<Cell> out(width());
  for (const auto& e : row.cells) out[e.column - first_column] = e.cell;
  return out;
}

// ---------------------------------------------------------------------------------------------
// SheetReader

SheetReader::SheetReader(std::shared_ptr<const SharedStrings> strings, const std::vector<bool>& date_styles,
                         const Limits& limits, const Package::SheetInfo& info, const Package::ColumnChoice* choose)
    : strings_(std::move(strings)), date_styles_(date_styles), limits_(limits), info_(info), choose_(choose) {
  // Text of a <v> past kMaxCellTextBytes only sets overflow, which cell_value_of turns into the
  // too-long error.
  raw_.value.bound = kMaxCellTextBytes;
}

void SheetReader::start(std::string_view name, const char** atts) {
  // depth is that of the element being started, so 2 is sheetData, 3 row, 4 c and 5 v or is.
  switch (depth) {
    case 2:
      // Only the first sheetData is read; a second is ignored.
      if (name == "sheetData" && !seen_data_) in_data_ = seen_data_ = true;
      break;
    case 3:
      if (in_data_ && name == "row") start_row(atts);
      break;
    case 4:
      if (in_row_ && name == "c") start_cell(atts);
      break;
    case 5:
      if (!in_cell_) break;
      // Only the first <v> and the first <is> of a cell are taken; repeats are ignored.
      if (name == "v" && !raw_.has_value) {
        raw_.has_value = true;
        in_value_ = true;
      } else if (name == "is" && !raw_.has_inline) {
        raw_.has_inline = true;
        in_inline_ = true;
        item_.clear();
      }
      break;
    default:
      // Elements deeper than 5 matter only inside an <is>, where item_ gathers their text.
      if (in_inline_) item_.start(name, depth);
      break;
  }
}

void SheetReader::end(std::string_view) {
  switch (depth) {
    case 2:
      in_data_ = false;
      break;
    case 3:
      if (in_row_) end_row();
      break;
    case 4:
      if (in_cell_) end_cell();
      break;
    case 5:
      if (in_inline_) {
        // The inline text is kept only when item_ stayed within its bound; otherwise the flag
        // alone reaches cell_value_of.
        raw_.inline_too_long = item_.too_long();
        if (!raw_.inline_too_long) raw_.inline_text = item_.take();
      }
      in_value_ = in_inline_ = false;
      break;
    default:
      if (in_inline_) item_.end(depth);
      break;
  }
}

void SheetReader::text(std::string_view s) {
  // Only character data directly inside <v> is kept here.
  if (in_value_ && depth == 5) {
    raw_.value.append(s);
  } else if (in_inline_) {
    item_.text(s, depth);
  }
}

void SheetReader::start_row(const char** atts) {
  in_row_ = true;
  // A row without r follows the previous one: after <row r="8">, whose row_index_ is 7, an
  // unnumbered row gets 8.
  row_index_ = next_row_;
  if (const char* r = attr(atts, "r")) {
    std::uint32_t n = 0;
    if (!parse_u32(r, n) || n == 0 || n > kMaxRows) {
      return fail(fault("row number '" + std::string(r) + "' out of range in " + info_.part));
    }
    row_index_ = n - 1;
  }
  // This catches unnumbered rows that run past kMaxRows.
  if (row_index_ >= kMaxRows) return fail(fault("more than " + std::to_string(kMaxRows) + " rows in " + info_.part));
  // Once the header row is chosen, a row at or above it could change that choice, so the parse
  // stops for a full re-read.
  if (chosen_ && row_index_ <= header_row_) return start_again();
  next_row_ = row_index_ + 1;
  // Compared with the last stored row only, since rows left empty are never stored.
  if (!range_.rows.empty() && range_.rows.back().index >= row_index_) ordered_ = false;
  row_ = SheetRange::Row{row_index_, {}};
  // Cells without r count columns from 0 in each new row.
  next_col_ = 0;
}

void SheetReader::end_row() {
  in_row_ = false;
  if (!row_.cells.empty()) {
    // The first row that holds a value is the header row; empty rows before it are dropped.
    if (choose_ && !chosen_) choose_columns();
    range_.rows.push_back(std::move(row_));
  }
  row_ = {};
}

// The header row has ended: the first row that holds a value, unless cells came out of order,
// and then every cell is read.
void SheetReader::choose_columns() {
  // Once disorder or a stray cell was seen, the first row with values may not be the header, so
  // the choice is dropped and every column is read.
  if (!ordered_ || !stray_.empty()) {
    choose_ = nullptr;
    return;
  }
  chosen_ = true;
  header_row_ = row_.index;
  // Returned columns past kMaxColumns are ignored; keep_ grows to the largest kept one, and
  // columns beyond its size count as not kept.
  for (std::uint32_t column : (*choose_)(row_)) {
    if (column >= kMaxColumns) continue;
    if (column >= keep_.size()) keep_.resize(column + 1);
    keep_[column] = true;
  }
}

void SheetReader::start_again() {
  read_again_ = true;
  // fail stops the parser; the caller tells this stop from a real error through read_again().
  fail(fault("read the part again whole"));
}

void SheetReader::start_cell(const char** atts) {
  cell_row_ = row_index_;
  // Without r a cell takes the current row and the column after the previous cell; with r both
  // come from the reference, which can name another row.
  cell_col_ = next_col_;
  if (const char* ref = attr(atts, "r")) {
    if (!parse_cell_ref(ref, cell_row_, cell_col_)) {
      return fail(fault("invalid cell reference '" + std::string(ref) + "' in " + info_.part));
    }
  } else if (cell_col_ >= kMaxColumns) {
    return fail(fault("more than " + std::to_string(kMaxColumns) + " columns in row " +
                      std::to_string(row_index_ + 1) + " of " + info_.part));
  }
  // Skipped cells still advance next_col_, so an unnumbered cell after them gets its proper
  // column.
  next_col_ = cell_col_ + 1;
  // A skipped cell leaves in_cell_ false, so its v, is and end are ignored.
  if (chosen_) {
    if (cell_row_ <= header_row_) return start_again();
    if (cell_col_ >= keep_.size() || !keep_[cell_col_]) return;  // passed over unread
  }
  in_cell_ = true;
  const char* t = attr(atts, "t");
  raw_.type = t ? t : "n";
  const char* s = attr(atts, "s");
  raw_.has_style = s != nullptr;
  raw_.style = s ? s : "";
  // raw_ is reused for every cell, so each field is reset here.
  raw_.has_value = raw_.has_inline = raw_.inline_too_long = false;
  raw_.value.clear();
  raw_.inline_text.clear();
}

void SheetReader::end_cell() {
  in_cell_ = false;
  Cell cell;
  if (auto e = cell_value(cell)) return fail(fault(e->message() + " in " + info_.part));
  // Empty cells count against neither limit and are never stored.
  if (cell.kind == CellKind::Empty) return;
  if (++count_ > limits_.max_cells) {
    return fail(fault("sheet '" + info_.name + "' holds more than " + std::to_string(limits_.max_cells) +
                      " cells with values, the reader's limit"));
  }
  text_bytes_ += cell.text.size();
  if (text_bytes_ > limits_.max_text_bytes) {
    return fail(fault("sheet '" + info_.name + "' holds more than " + size_text(limits_.max_text_bytes) +
                      " of cell text, the reader's limit"));
  }
  // take_range merges these cells from other rows in by position.
  if (cell_row_ != row_index_) {
    stray_.push_back({cell_row_, cell_col_, std::move(cell)});
    return;
  }
  // A column at or before the last one in this row, a duplicate included, forces the sort in
  // take_range.
  if (!row_.cells.empty() && row_.cells.back().column >= cell_col_) ordered_ = false;
  row_.cells.push_back({cell_col_, std::move(cell)});
}

std::optional<CoreError> SheetReader::cell_value(Cell& out) {
  if (auto e = cell_value_of(out)) return e;
  // Shared strings were measured once when the table was read.
  if (raw_.type != "s" && !out.text.empty() && characters(out.text) > kMaxCellChars) {
    return fault("cell " + cell_name(cell_row_, cell_col_) + ": " + too_long_text());
  }
  return std::nullopt;
}

std::optional<CoreError> SheetReader::cell_value_of(Cell& out) {
  RawCell& c = raw_;
  std::string_view type = c.type;
  auto where = [&] { return "cell " + cell_name(cell_row_, cell_col_) + ": "; };
  // out starts Empty, so each early return without an error leaves a cell with no value.
  out = Cell{};
  // LibreOffice reads a cell of an empty type, or of "S" for "s", as one without a value.
  if (type.empty() || type == "S") return std::nullopt;
  if (type == "inlineStr") {
    if (c.has_inline) {
      if (c.inline_too_long) return fault(where() + too_long_text());
      // An <is> wins over a <v> when a cell holds both.
      out = Cell::make_text(std::move(c.inline_text));
    } else if (c.has_value) {
      if (c.value.overflow) return fault(where() + too_long_text());
      out = Cell::make_text(decoded(std::move(c.value.bytes)));
    }
    return std::nullopt;
  }
  // For every other type, a cell without <v> has no value.
  if (!c.has_value) return std::nullopt;
  if (c.value.overflow) return fault(where() + too_long_text());
  std::string_view value = c.value.bytes;
  if (type == "s") {
    // As LibreOffice reads them: no index is no value, and +1 is index 1.
    std::string_view digits = trim_ascii(value);
    if (digits.empty()) return std::nullopt;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t index = 0;
    if (!parse_u32(digits, index)) return fault(where() + "invalid shared string index '" + std::string(value) + "'");
    // Index 5 in a table of 5 strings is out of range, as is any index into an empty table.
    if (index >= strings_->size()) {
      return fault(where() + "shared string index " + std::to_string(index) + " out of range (" +
                   std::to_string(strings_->size()) + " strings)");
    }
    if (strings_->too_long[index]) return fault(where() + too_long_text());
    out = Cell::make_text(SharedText(strings_, strings_->at(index)));
    return std::nullopt;
  } else if (type == "str") {
    out = Cell::make_text(decode_escapes(value));
  } else if (type == "b") {
    std::string_view b = trim_ascii(value);
    // Accepted after trimming: exactly 1, true, 0 or false; TRUE or 2 is an error.
    if (b == "1" || b == "true") {
      out = Cell::make_boolean(true);
    } else if (b == "0" || b == "false") {
      out = Cell::make_boolean(false);
    } else {
      return fault(where() + "invalid boolean '" + std::string(value) + "'");
    }
  } else if (type == "e") {
    // Error text is kept as written, untrimmed.
    out = Cell::make_error(std::string(value));
  } else if (type == "d") {
    std::string_view d = trim_ascii(value);
    if (d.empty()) return std::nullopt;
    // A leading P or -P marks an ISO duration such as PT1H; anything else is kept as date-time
    // text, unchecked and untrimmed.
    out.kind = (d.front() == 'P' || (d.size() > 1 && d[0] == '-' && d[1] == 'P')) ? CellKind::DurationIso
                                                                                 : CellKind::DateTimeIso;
    out.text = std::string(value);
  } else if (type == "n") {
    std::string_view n = trim_ascii(value);
    if (!n.empty() && n.front() == '+') n.remove_prefix(1);
    if (n.empty()) return std::nullopt;
    // A style index that does not parse, or lies past date_styles, counts as no date.
    bool date = is_date_style(date_styles_, c.has_style ? c.style.c_str() : nullptr);
    // Integral means an optional minus and at least one digit, nothing else: -12 qualifies; 12.0,
    // 1e3 and a lone minus do not.
    bool integral = std::all_of(n.begin() + (n.front() == '-' ? 1 : 0), n.end(),
                                [](char k) { return k >= '0' && k <= '9'; }) &&
                    n.size() > (n.front() == '-' ? 1u : 0u);
    if (integral && !date) {
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), i);
      // A value past int64, such as 12345678901234567890, fails here and falls through to the
      // double parse, becoming a float.
      if (ec == std::errc{} && p == n.data() + n.size()) {
        out = Cell::make_integer(i);
        return std::nullopt;
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), d);
    // Values past double range, such as 1e400, and the infinities or NaN that from_chars accepts
    // are refused.
    if (ec != std::errc{} || p != n.data() + n.size() || !std::isfinite(d)) {
      return fault(where() + "invalid number '" + std::string(value) + "'");
    }
    // In a date style even an integral value becomes a date-time serial: 45000 gives
    // make_date_time(45000.0).
    out = date ? Cell::make_date_time(d) : Cell::make_float(d);
  } else {
    return fault(where() + "unknown cell type '" + std::string(type) + "'");
  }
  return std::nullopt;
}

SheetRange SheetReader::take_range() {
  SheetRange& range = range_;
  // The rebuild runs only when a row or cell came out of order or a cell named another row.
  if (!ordered_ || !stray_.empty()) {
    std::vector<Placed> all;
    all.reserve(count_);
    for (auto& row : range.rows) {
      for (auto& e : row.cells) all.push_back({row.index, e.column, std::move(e.cell)});
    }
    for (auto& p : stray_) all.push_back(std::move(p));
    // stable_sort keeps equal positions in the order of all: in-row cells in reading order, then
    // strays.
    std::stable_sort(all.begin(), all.end(), [](const Placed& a, const Placed& b) {
      return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    range.rows.clear();
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Of entries at one position only the last after the sort is kept.
      if (i + 1 < all.size() && all[i + 1].row == all[i].row && all[i + 1].column == all[i].column) continue;
      if (range.rows.empty() || range.rows.back().index != all[i].row) range.rows.push_back({all[i].row, {}});
      range.rows.back().cells.push_back({all[i].column, std::move(all[i].cell)});
    }
  }
  // Every stored row holds at least one cell sorted by column, so front and back give each row's
  // column span.
  if (!range.rows.empty()) {
    range.first_row = range.rows.front().index;
    range.last_row = range.rows.back().index;
    range.first_column = range.rows.front().cells.front().column;
    range.last_column = range.first_column;
    for (const auto& row : range.rows) {
      range.first_column = std::min(range.first_column, row.cells.front().column);
      range.last_column = std::max(range.last_column, row.cells.back().column);
    }
  }
  return std::move(range);
}

}  // namespace kestrune::core::xlsx
