#pragma once
// A sheet part read into its used range: worksheet > sheetData > row > c > (v | is), each cell
// typed by its t attribute, its shared string and its style.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/xlsx_reader.hpp"
#include "catalog/xlsx_shared_strings.hpp"
#include "catalog/xlsx_xml.hpp"

namespace kestrune::core::xlsx {

// One <c> as the sheet reader saw it.
struct RawCell {
  std::string type;       // the t attribute, "n" when absent
  std::string style;      // the s attribute
  bool has_style = false;
  bool has_value = false;  // a <v>
  TextBuffer value;
  bool has_inline = false;  // an <is>
  std::string inline_text;
  bool inline_too_long = false;
};

// Rows and cells are placed as they come: writers emit them in order, and the range is built in
// place. Cells out of order (or whose reference names another row) are set aside and everything
// is sorted at the end, the last of duplicate cells winning.
// With a choice of columns, every cell is read until the header row has ended; after it, a cell
// of another column is passed over once its reference is known. A row or cell that then comes at
// or above the header row puts the choice in doubt: the part is to be read again whole.
class SheetReader : public XmlHandler {
 public:
  SheetReader(std::shared_ptr<const SharedStrings> strings, const std::vector<bool>& date_styles,
              const Limits& limits, const Package::SheetInfo& info, const Package::ColumnChoice* choose);

  void start(std::string_view name, const char** atts) override;
  void end(std::string_view) override;
  void text(std::string_view s) override;

  // The parse was stopped to read the part again with every column.
  bool read_again() const { return read_again_; }
  // The used range, once the whole part has been read.
  SheetRange take_range();

 private:
  struct Placed {
    std::uint32_t row, column;
    Cell cell;
  };

  void start_row(const char** atts);
  void end_row();
  void choose_columns();
  void start_again();
  void start_cell(const char** atts);
  void end_cell();
  // The value of the cell just ended; an Empty cell when it holds none.
  std::optional<CoreError> cell_value(Cell& out);
  std::optional<CoreError> cell_value_of(Cell& out);

  std::shared_ptr<const SharedStrings> strings_;
  const std::vector<bool>& date_styles_;  // per cellXfs index
  const Limits& limits_;
  const Package::SheetInfo& info_;
  const Package::ColumnChoice* choose_;  // none: every column
  bool chosen_ = false;                  // the header row has ended, and keep_ is known
  std::uint32_t header_row_ = 0;
  std::vector<bool> keep_;               // by column
  bool read_again_ = false;

  SheetRange range_;
  std::vector<Placed> stray_;
  bool ordered_ = true;
  std::size_t count_ = 0;
  bool in_data_ = false, seen_data_ = false, in_row_ = false, in_cell_ = false;
  bool in_value_ = false, in_inline_ = false;
  std::uint32_t next_row_ = 0, row_index_ = 0, next_col_ = 0, cell_row_ = 0, cell_col_ = 0;
  SheetRange::Row row_;
  RawCell raw_;
  StringItem item_{5};
  std::size_t text_bytes_ = 0;
};

}  // namespace kestrune::core::xlsx
