#include "kestrune/core/catalog/workbook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <xlsxwriter.h>

#include "kestrune/core/fs.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core {
namespace fs = std::filesystem;

namespace {

// Save over what a link points to, not over the link.
fs::path real_target(const fs::path& target) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    auto real = fs::weakly_canonical(target, ec);
    if (!ec) return real;
  }
  return target;
}

bool is_file_error(lxw_error e) {
  switch (e) {
    case LXW_ERROR_CREATING_XLSX_FILE:
    case LXW_ERROR_CREATING_TMPFILE:
    case LXW_ERROR_READING_TMPFILE:
    case LXW_ERROR_ZIP_FILE_OPERATION:
    case LXW_ERROR_ZIP_BAD_ZIP_FILE:
    case LXW_ERROR_ZIP_INTERNAL_ERROR:
    case LXW_ERROR_ZIP_FILE_ADD:
    case LXW_ERROR_ZIP_CLOSE:
      return true;
    default:
      return false;
  }
}

CoreError write_failed(const fs::path& target, const std::string& why) {
  return CoreError::io("无法写入 " + path_to_text(target) + ": " + why);
}

}  // namespace

CoreError xlsx_error_to_internal(int writer_error) {
  return CoreError::internal(lxw_strerror(static_cast<lxw_error>(writer_error)));
}

Result<Workbook> Workbook::create(const fs::path& target) {
  fs::path temp = temp_path_beside(real_target(target));
  lxw_workbook* wb = workbook_new(temp.c_str());
  if (wb == nullptr) return xlsx_error_to_internal(LXW_ERROR_MEMORY_MALLOC_FAILED);
  return Workbook(wb, std::move(temp));
}

Workbook::Workbook(Workbook&& other) noexcept
    : wb_(other.wb_), bold_(other.bold_), temp_(std::move(other.temp_)) {
  other.wb_ = nullptr;
  other.bold_ = nullptr;
}

Workbook& Workbook::operator=(Workbook&& other) noexcept {
  if (this != &other) {
    if (wb_ != nullptr) lxw_workbook_free(wb_);
    wb_ = other.wb_;
    bold_ = other.bold_;
    temp_ = std::move(other.temp_);
    other.wb_ = nullptr;
    other.bold_ = nullptr;
  }
  return *this;
}

Workbook::~Workbook() {
  if (wb_ != nullptr) lxw_workbook_free(wb_);
}

lxw_format* Workbook::format_for(CellFormat format) {
  if (format == CellFormat::Plain) return nullptr;
  if (bold_ == nullptr) {
    bold_ = workbook_add_format(wb_);
    if (bold_ != nullptr) format_set_bold(bold_);
  }
  return bold_;
}

Result<Worksheet> Workbook::add_worksheet(std::string_view name) {
  if (wb_ == nullptr) return xlsx_error_to_internal(LXW_ERROR_NULL_PARAMETER_IGNORED);
  if (name.find('\0') != std::string_view::npos) {
    return xlsx_error_to_internal(LXW_ERROR_INVALID_SHEETNAME_CHARACTER);
  }
  std::string n(name);
  if (lxw_error e = workbook_validate_sheet_name(wb_, n.c_str()); e != LXW_NO_ERROR) {
    return xlsx_error_to_internal(e);
  }
  lxw_worksheet* ws = workbook_add_worksheet(wb_, n.c_str());
  if (ws == nullptr) return xlsx_error_to_internal(LXW_ERROR_MEMORY_MALLOC_FAILED);
  return Worksheet(ws);
}

Result<void> Workbook::write_text(Worksheet sheet, std::uint32_t row, std::uint16_t col,
                                  std::string_view text, CellFormat format) {
  if (wb_ == nullptr || sheet.ws_ == nullptr) return xlsx_error_to_internal(LXW_ERROR_NULL_PARAMETER_IGNORED);
  lxw_format* fmt = format_for(format);
  if (format != CellFormat::Plain && fmt == nullptr) return xlsx_error_to_internal(LXW_ERROR_MEMORY_MALLOC_FAILED);
  std::string t(text);
  lxw_error e = worksheet_write_string(sheet.ws_, row, col, t.c_str(), fmt);
  if (e != LXW_NO_ERROR) return xlsx_error_to_internal(e);
  return {};
}

Result<void> Workbook::write_number(Worksheet sheet, std::uint32_t row, std::uint16_t col, double value,
                                    CellFormat format) {
  if (wb_ == nullptr || sheet.ws_ == nullptr) return xlsx_error_to_internal(LXW_ERROR_NULL_PARAMETER_IGNORED);
  lxw_format* fmt = format_for(format);
  if (format != CellFormat::Plain && fmt == nullptr) return xlsx_error_to_internal(LXW_ERROR_MEMORY_MALLOC_FAILED);
  lxw_error e = worksheet_write_number(sheet.ws_, row, col, value, fmt);
  if (e != LXW_NO_ERROR) return xlsx_error_to_internal(e);
  return {};
}

Result<void> save_workbook(Workbook&& workbook, const fs::path& target_in) {
  Workbook wb = std::move(workbook);
  if (wb.wb_ == nullptr) return write_failed(target_in, lxw_strerror(LXW_ERROR_NULL_PARAMETER_IGNORED));
  const fs::path target = real_target(target_in);
  const fs::path temp = wb.temp_;

  lxw_workbook* raw = wb.wb_;
  wb.wb_ = nullptr;  // workbook_close frees it whatever happens
  wb.bold_ = nullptr;
  errno = 0;
  lxw_error e = workbook_close(raw);
  int saved_errno = errno;
  if (e != LXW_NO_ERROR) {
    ::unlink(temp.c_str());
    std::string why = (is_file_error(e) && saved_errno != 0) ? std::strerror(saved_errno) : lxw_strerror(e);
    return write_failed(target_in, why);
  }

  // Make the new package durable before it replaces the old one.
  int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return write_failed(target_in, std::strerror(err));
  }
  ::close(fd);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::chmod(temp.c_str(), st.st_mode & 07777);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return write_failed(target_in, std::strerror(err));
  }
  return {};
}

}  // namespace kestrune::core
