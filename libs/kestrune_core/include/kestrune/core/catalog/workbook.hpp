#pragma once
// Building and saving .xlsx workbooks (on libxlsxwriter).
//
//   auto wb = Workbook::create(target);            // nothing is written yet
//   if (!wb) return std::move(wb).error();
//   auto sheet = wb->add_worksheet("总歌单");       // Internal with the writer's text on refusal
//   if (!sheet) return std::move(sheet).error();
//   if (auto r = wb->write_text(*sheet, 0, 0, "歌曲ID", CellFormat::Bold); !r) return r;
//   if (auto r = wb->write_number(*sheet, 1, 0, 1); !r) return r;
//   return save_workbook(std::move(*wb), target);  // Io "无法写入 {}: {}" on failure
//
// The workbook is assembled under a hidden temporary name in the target's folder and renamed
// over the target only when it is complete, so a failed save leaves a previous workbook as it
// was. A workbook dropped without saving writes nothing.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "kestrune/core/error.hpp"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace kestrune::core {

enum class CellFormat { Plain, Bold };

// A worksheet of a Workbook; valid while that workbook lives.
class Worksheet {
 public:
  Worksheet() = default;

 private:
  friend class Workbook;
  explicit Worksheet(lxw_worksheet* ws) : ws_(ws) {}
  lxw_worksheet* ws_ = nullptr;
};

class Workbook {
 public:
  // Prepares a workbook that save_workbook will write to `target`. Touches no file.
  static Result<Workbook> create(const std::filesystem::path& target);

  Workbook(Workbook&& other) noexcept;
  Workbook& operator=(Workbook&& other) noexcept;
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;
  ~Workbook();  // discards an unsaved workbook

  // Adds a worksheet with this name; a name the writer refuses is Internal with its text.
  Result<Worksheet> add_worksheet(std::string_view name);

  // Row and column count from 0. An empty plain text leaves the cell blank.
  // A text over 32,767 characters, or a cell outside the sheet, is Internal with the writer's text.
  Result<void> write_text(Worksheet sheet, std::uint32_t row, std::uint16_t col,
                          std::string_view text, CellFormat format = CellFormat::Plain);
  Result<void> write_number(Worksheet sheet, std::uint32_t row, std::uint16_t col, double value,
                            CellFormat format = CellFormat::Plain);

  // The temporary file the workbook is assembled in (for tests).
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  friend Result<void> save_workbook(Workbook&& workbook, const std::filesystem::path& target);
  Workbook(lxw_workbook* wb, std::filesystem::path temp) : wb_(wb), temp_(std::move(temp)) {}
  lxw_format* format_for(CellFormat format);

  lxw_workbook* wb_ = nullptr;
  lxw_format* bold_ = nullptr;
  std::filesystem::path temp_;
};

// Writes the workbook to `target`, creating it or replacing its content. Any failure is
// Io "无法写入 {path}: {writer's or system's text}"; the target then keeps its previous
// content. Creates no folders. The workbook is consumed either way.
Result<void> save_workbook(Workbook&& workbook, const std::filesystem::path& target);

// A failure the writer reports while a workbook is built (an lxw_error value): Internal with
// the writer's error text, unchanged.
CoreError xlsx_error_to_internal(int writer_error);

}  // namespace kestrune::core
