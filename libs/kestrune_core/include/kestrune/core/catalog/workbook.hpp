#pragma once
// Building and saving .xlsx workbooks (on libxlsxwriter).
//
//   auto wb = WorkbookWriter::create(target);      // nothing is written yet
//   if (!wb) return std::move(wb).error();
//   auto sheet = wb->add_worksheet("总歌单");       // Internal with the writer's text on refusal
//   if (!sheet) return std::move(sheet).error();
//   if (auto r = wb->write_text(*sheet, 0, 0, "歌曲ID", CellFormat::Bold); !r) return r;
//   if (auto r = wb->write_number(*sheet, 1, 0, 1); !r) return r;
//   return save_workbook(std::move(*wb), target);  // Io "无法写入 {}: {}" on failure
//
// The workbook is assembled under a hidden temporary name in the target's folder (the writer's
// own scratch files go to that folder too, never to the system's temp folder), read back and
// compared with what was written, and renamed over the target only when it is complete, so a
// failed save leaves a previous workbook as it was. A workbook dropped without saving writes
// nothing. Every text reads back byte for byte: a literal "_xHHHH_" in a text is stored with
// its "_" escaped, as the format requires.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/core/error.hpp"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace kestrune::core {

enum class CellFormat { Plain, Bold };

// A worksheet of a WorkbookWriter; valid while that workbook lives.
class Worksheet {
 public:
  Worksheet() = default;

 private:
  friend class WorkbookWriter;
  Worksheet(lxw_worksheet* ws, std::size_t index) : ws_(ws), index_(index) {}
  lxw_worksheet* ws_ = nullptr;
  std::size_t index_ = 0;
};

class WorkbookWriter {
 public:
  // Prepares a workbook that save_workbook will write to `target`. Touches no file. A target whose
  // link cannot be examined (save_target_of in fs.hpp) is Io "无法写入 {path}: {system text}".
  static Result<WorkbookWriter> create(const std::filesystem::path& target);

  WorkbookWriter(WorkbookWriter&& other) noexcept;
  WorkbookWriter& operator=(WorkbookWriter&& other) noexcept;
  WorkbookWriter(const WorkbookWriter&) = delete;
  WorkbookWriter& operator=(const WorkbookWriter&) = delete;
  ~WorkbookWriter();  // discards an unsaved workbook

  // Adds a worksheet with this name; a name the writer refuses is Internal with its text.
  Result<Worksheet> add_worksheet(std::string_view name);

  // Row and column count from 0; each cell is written once. An empty plain text leaves the cell
  // blank. A text over 32,767 characters (counted as stored: each escaped "_" or NUL takes 7),
  // or a cell outside the sheet, is Internal with the writer's text.
  Result<void> write_text(Worksheet sheet, std::uint32_t row, std::uint16_t col,
                          std::string_view text, CellFormat format = CellFormat::Plain);
  Result<void> write_number(Worksheet sheet, std::uint32_t row, std::uint16_t col, double value,
                            CellFormat format = CellFormat::Plain);

 private:
  friend Result<void> save_workbook(WorkbookWriter&& workbook, const std::filesystem::path& target);
  WorkbookWriter(lxw_workbook* wb, std::filesystem::path temp) : wb_(wb), temp_(std::move(temp)) {}
  lxw_format* format_for(CellFormat format);

 public:
  // What was written to one sheet, to compare the saved package with.
  struct Written {
    std::string name;
    std::uint64_t cells = 0;  // cells that hold a value
    std::uint32_t first_row = 0, last_row = 0;
    std::uint32_t first_column = 0, last_column = 0;
    std::uint64_t digest = 0;  // order-free sum of the cells' hashes
  };

 private:
  void note(Worksheet sheet, std::uint32_t row, std::uint16_t col, std::uint64_t cell_hash);

  lxw_workbook* wb_ = nullptr;
  lxw_format* bold_ = nullptr;
  std::filesystem::path temp_;
  std::vector<Written> written_;
};

// The hash of one cell as verification compares it: a text by its bytes, a number by its value
// to 15 significant digits (for tests and the verifier).
std::uint64_t text_cell_hash(std::uint32_t row, std::uint32_t col, std::string_view text);
std::uint64_t number_cell_hash(std::uint32_t row, std::uint32_t col, double value);

// A text as the package stores it: the "_" that starts a literal "_xHHHH_" ("x" or "X", one to
// four hex digits of any case, since some readers decode the short forms too) becomes "_x005F_"
// and NUL, U+FFFE and U+FFFF, which XML does not allow, become "_x0000_", "_xFFFE_" and
// "_xFFFF_"; the writer escapes the other control characters itself. Readers decode it back to
// the text.
std::string escape_xlsx_text(std::string_view text);

// Writes the workbook to `target`, creating it or replacing its content, through the core's
// save steps (begin_save, commit_temp in fs.hpp) with the package read back in between. Any
// failure is Io "无法写入 {path}: {cause}"; the target then keeps its previous content and no
// temporary file is left. A target (links followed) that is a FIFO, device or socket is never
// replaced: the cause is then "不是普通文件". Otherwise the cause is the writer's or the system's
// text, "临时文件写入失败: {system text}" when the package came out incomplete after a failed
// write (a full disk, a size limit), or "写入的文件不完整: {what differs}". The writer's scratch
// files go to a folder of ours beside the temporary package (its name plus ".d"), removed when
// the save ends. Before writing, removes the temporary files and scratch folders that a save to
// this same target in a process which no longer runs left behind (remove_stale_temps); nothing
// else. Creates no folders but that scratch folder. The workbook is consumed either way.
Result<void> save_workbook(WorkbookWriter&& workbook, const std::filesystem::path& target);

// A failure the writer reports while a workbook is built (an lxw_error value): Internal with
// the writer's error text, unchanged.
CoreError xlsx_error_to_internal(int writer_error);

}  // namespace kestrune::core
