/*
 * Writes xlsx workbooks through libxlsxwriter and checks each file before it replaces its target.
 * For each sheet, WorkbookWriter records the range, the count and an order-independent digest of
 * the non-empty cells written. save_workbook closes the workbook into a temporary file beside the
 * target. check_parts then inflates every zip entry and parses its XML, and check_cells reopens
 * the file with the package reader and compares sheet names, ranges, counts and digests. Only when
 * both checks pass is the temporary file committed over the target; otherwise it is removed, and
 * the error names the likeliest cause.
 */
#include "kestrune/core/catalog/workbook.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <xlsxwriter.h>

#include "kestrune/core/fs.hpp"
#include "kestrune/core/text.hpp"
#include "catalog/xlsx_reader.hpp"

namespace kestrune::core {
namespace fs = std::filesystem;

namespace {

// These are the errors from file or zip work, for which the errno the writer leaves may say more
// than the writer's own text.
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

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "_x" or "_X", one to four hex digits, "_": the format's escape has four digits, but
// LibreOffice also decodes shorter ones (it reads "_x00_" as NUL).
bool starts_escape(std::string_view s) {
  // Example: "_x41_" passes, with two hex digits and then '_'. "_x_" fails, and so does
  // "_x12345_", because at most four hex digits are read before a '_' must come.
  if (s.size() < 4 || s[0] != '_' || (s[1] != 'x' && s[1] != 'X')) return false;
  std::size_t k = 2;
  while (k < s.size() && k < 6 && is_hex(s[k])) ++k;
  return k > 2 && k < s.size() && s[k] == '_';
}

// Scrambles x with shifts and multiplies, so that a small change in the input spreads over all 64
// bits.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Hashes the bytes, then mixes in the row, the column and a kind letter, so the same text in
// another cell or as another kind gives another hash. Digests are sums of these hashes, so the
// order of the cells does not matter.
std::uint64_t cell_hash(std::uint32_t row, std::uint32_t col, char kind, std::string_view bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return mix(h ^ mix((std::uint64_t{row} << 20) ^ (std::uint64_t{col} << 4) ^ static_cast<unsigned char>(kind)));
}

// Write failures that leave a part short without the writer noticing.
bool is_write_errno(int e) { return e == ENOSPC || e == EFBIG || e == EDQUOT || e == EIO || e == EROFS; }

// Why a part came out short. The writer clears errno between parts, so when it no longer
// holds the failed write's error, look at what makes writes fail: a size limit that the largest
// part reached, or a folder whose file system has no room left for it.
int write_failure_cause(int saved_errno, const fs::path& folder, std::size_t largest_part) {
  // The saved errno is used when it is one of the write failures; otherwise the limits and the
  // free space are examined.
  if (is_write_errno(saved_errno)) return saved_errno;
  rlimit lim{};
  // Example: with a file size limit of 1 MiB and a largest part of 1 MiB or more, the cause given
  // is EFBIG.
  if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && largest_part >= lim.rlim_cur) {
    return EFBIG;
  }
  struct statvfs vfs {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &vfs) == 0 &&
      static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < std::max<std::size_t>(largest_part, 64 * 1024)) {
    return ENOSPC;
  }
  return 0;
}

// Every part inflates with a good checksum, and every XML part is a whole document. Returns
// what is wrong, and the largest part's size.
std::optional<std::string> check_parts(const fs::path& file, std::size_t& largest) {
  int err = 0;
  // ZIP_CHECKCONS asks libzip for stricter consistency checks of the archive when it opens it.
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (z == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return "zip: " + why;
  }
  std::optional<std::string> problem;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n && !problem; ++i) {
    const char* name_c = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    std::string name = name_c ? name_c : "?";
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) {
      problem = name + ": " + zip_strerror(z);
      break;
    }
    // Parts are checked as they inflate, with the parser the reader uses: never held whole.
    const bool xml = name.ends_with(".xml") || name.ends_with(".rels");
    std::optional<xlsx::XmlCheck> check;
    if (xml) check.emplace();
    std::size_t size = 0;
    char buf[65536];
    zip_int64_t got = 0;
    // When an XML check fails, reading stops early with got still positive, and the check below
    // reports the parser's error.
    while ((got = zip_fread(f, buf, sizeof buf)) > 0) {
      size += static_cast<std::size_t>(got);
      if (check && !check->feed(buf, static_cast<std::size_t>(got), false)) break;
    }
    // A read error from libzip ends the check with that part's name and libzip's text.
    if (got < 0) problem = name + ": " + zip_file_strerror(f);
    zip_fclose(f);
    if (problem) break;
    largest = std::max(largest, size);
    // Feeding zero bytes with the final flag ends the document, so a part cut short inside an
    // element fails here.
    if (check && (got > 0 || !check->feed(buf, 0, true))) problem = name + ": " + check->error();
  }
  zip_discard(z);
  return problem;
}

// The package holds exactly the sheets and cells that were written.
std::optional<std::string> check_cells(const fs::path& file, const std::vector<WorkbookWriter::Written>& sheets,
                                       std::size_t largest_part) {
  // The package is our own: the limits that guard against hostile files must not refuse it.
  xlsx::Limits limits;
  // The limits are raised to the largest part measured and to the cell counts written, so only a
  // mismatch, and not a size, can fail this check.
  limits.max_part_bytes = std::max(limits.max_part_bytes, largest_part);
  limits.max_text_bytes = std::numeric_limits<std::size_t>::max();
  limits.max_strings = std::numeric_limits<std::size_t>::max();
  for (const auto& w : sheets) {
    limits.max_cells = std::max<std::size_t>(limits.max_cells, static_cast<std::size_t>(w.cells));
  }
  auto opened = xlsx::Package::open(file, limits);
  if (!opened) return opened.error().message();
  auto& book = *opened;
  std::vector<std::string> names;
  for (const auto& w : sheets) names.push_back(w.name);
  // Names are compared in order, so a missing, extra or reordered sheet fails.
  if (book.sheet_names() != names) return std::string("the sheets differ");
  for (const auto& w : sheets) {
    auto range = book.read_sheet(w.name);
    if (!range) return w.name + ": " + range.error().message();
    const auto& r = *range;
    std::uint64_t cells = 0;
    std::uint64_t digest = 0;
    for (const auto& row : r.rows) {
      for (const auto& entry : row.cells) {
        const auto& c = entry.cell;
        switch (c.kind) {
          case xlsx::CellKind::Empty:
            continue;
          case xlsx::CellKind::Text:
            // Cells are hashed the same way as when written. Integers are converted to double, as
            // write_number took them, so equal cells add equal terms.
            digest += text_cell_hash(row.index, entry.column, c.text);
            break;
          case xlsx::CellKind::Integer:
            digest += number_cell_hash(row.index, entry.column, static_cast<double>(c.integer));
            break;
          case xlsx::CellKind::Float:
            digest += number_cell_hash(row.index, entry.column, c.number);
            break;
          default:
            // Other kinds are hashed under '?', a kind that no write call uses, so such a cell is
            // unlikely to leave the digest matching.
            digest += cell_hash(row.index, entry.column, '?', c.text);
            break;
        }
        ++cells;
      }
    }
    // A sheet with nothing written must read back empty. Otherwise its bounds must equal the first
    // and last row and column noted while writing.
    const bool same_range = w.cells == 0 ? r.empty()
                                         : !r.empty() && r.first_row == w.first_row && r.last_row == w.last_row &&
                                               r.first_column == w.first_column && r.last_column == w.last_column;
    if (!same_range || cells != w.cells) {
      return w.name + ": " + std::to_string(cells) + " of " + std::to_string(w.cells) + " cells read back";
    }
    if (digest != w.digest) return w.name + ": the cells read back differ from those written";
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t text_cell_hash(std::uint32_t row, std::uint32_t col, std::string_view text) {
  return cell_hash(row, col, 's', text);
}

std::uint64_t number_cell_hash(std::uint32_t row, std::uint32_t col, double value) {
  char buf[64];
  // "%.15G" gives one text for a value whether it was written as a double or read back as an
  // integer or float. Example: 5 gives "5" and 0.5 gives "0.5".
  int n = std::snprintf(buf, sizeof buf, "%.15G", value);
  return cell_hash(row, col, 'n', std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// Escapes what the stored XML can't hold, so that a reader's decoding gives the text back. NUL
// becomes _x0000_. A '_' that would begin an escape becomes _x005F_, so "_x41_" is stored as
// "_x005F_x41_". U+FFFE and U+FFFF become their escapes.
std::string escape_xlsx_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') {
      out += "_x0000_";
    } else if (c == '_' && starts_escape(text.substr(i))) {
      out += "_x005F_";
    } else if (c == '\xEF' && i + 2 < text.size() && text[i + 1] == '\xBF' &&
               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      // U+FFFE and U+FFFF are no XML characters: a conforming reader refuses the part, and the
      // writer (which escapes the other controls itself) stores them as they are.
      out += text[i + 2] == '\xBE' ? "_xFFFE_" : "_xFFFF_";
      // Skips the two continuation bytes already covered by the escape.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

CoreError xlsx_error_to_internal(int writer_error) {
  return CoreError::internal(lxw_strerror(static_cast<lxw_error>(writer_error)));
}

Result<WorkbookWriter> WorkbookWriter::create(const fs::path& target) {
  // The target is resolved first, so the temporary file and its scratch folder sit beside the file
  // that will be replaced.
  auto resolved = save_target_of(target);
  if (!resolved) return write_failed(target, error_text(resolved.error()));
  fs::path temp = temp_path_beside(*resolved);
  // The writer's scratch files go to a folder of ours beside the package (made when the package is
  // saved), not to a system temp folder that may be full; its writes there are unchecked, which the
  // verification before the rename makes up for.
  std::string scratch = scratch_folder_of(temp).string();
  lxw_workbook_options options{};
  options.tmpdir = scratch.data();
  lxw_workbook* wb = workbook_new_opt(temp.c_str(), &options);
  // A null workbook is reported as an allocation failure.
  if (wb == nullptr) return xlsx_error_to_internal(LXW_ERROR_MEMORY_MALLOC_FAILED);
  return WorkbookWriter(wb, std::move(temp));
}

// A move takes the workbook and its bold format and leaves the source with null handles, which its
// destructor and save_workbook skip.
WorkbookWriter::WorkbookWriter(WorkbookWriter&& other) noexcept
    : wb_(other.wb_), bold_(other.bold_), temp_(std::move(other.temp_)), written_(std::move(other.written_)) {
  other.wb_ = nullptr;
  other.bold_ = nullptr;
}

WorkbookWriter& WorkbookWriter::operator=(WorkbookWriter&& other) noexcept {
  if (this != &other) {
    // The bold format belongs to the workbook, so only the workbook is freed.
    if (wb_ != nullptr) lxw_workbook_free(wb_);
    wb_ = other.wb_;
    bold_ = other.bold_;
    temp_ = std::move(other.temp_);
    written_ = std::move(other.written_);
    other.wb_ = nullptr;
    other.bold_ = nullptr;
  }
  return *this;
}

WorkbookWriter::~WorkbookWriter() {
  if (wb_ != nullptr) lxw_workbook_free(wb_);
}

lxw_format* WorkbookWriter::format_for(CellFormat format) {
  // Plain cells take no format. The one bold format is made on first use and shared by every later
  // bold cell.
  if (format == CellFormat::Plain) return nullptr;
  if (bold_ == nullptr) {
    bold_ = workbook_add_format(wb_);
    if (bold_ != nullptr) format_set_bold(bold_);
  }
  return bold_;
}

Result<Worksheet> WorkbookWriter::add_worksheet(std::string_view name) {
  if (wb_ == nullptr) return xlsx_error_to_internal(LXW_ERROR_NULL_PARAMETER_IGNORED);
  // An embedded NUL would cut the name short at c_str, so it is refused before the name is passed
  // on.
  if (name.find('\0') != std::string_view::npos) {
    return xlsx_error_to_internal(LXW_ERROR_INVALID_SHEETNAME_CHARACTER);
  }
  std::string n(name);
  if (lxw_error e = workbook_validate_sheet_name(wb_, n.c_str()); e != LXW_NO_ERROR) {
    return xlsx_error_to_internal(e);
  }
  lxw_worksheet* ws = workbook_add_worksheet(wb_, n.c_str());
  if (ws == nullptr) return xlsx_error_to_internal(LXW_ERROR_MEMORY_MALLOC_FAILED);
  // The sheet's Written entry sits at the index the returned Worksheet carries, and note uses that
  // index to find it.
  written_.push_back({n});
  return Worksheet(ws, written_.size() - 1);
}

void WorkbookWriter::note(Worksheet sheet, std::uint32_t row, std::uint16_t col, std::uint64_t hash) {
  // The first cell noted sets the range, and later cells widen it. The digest is a sum, so it does
  // not depend on the order the cells are written in.
  Written& w = written_.at(sheet.index_);
  if (w.cells == 0) {
    w.first_row = w.last_row = row;
    w.first_column = w.last_column = col;
  } else {
    w.first_row = std::min(w.first_row, row);
    w.last_row = std::max(w.last_row, row);
    w.first_column = std::min<std::uint32_t>(w.first_column, col);
    w.last_column = std::max<std::uint32_t>(w.last_column, col);
  }
  ++w.cells;
  w.digest += hash;
}

Result<void> WorkbookWriter::write_text(Worksheet sheet, std::uint32_t row, std::uint16_t col,
                                  std::string_view text, CellFormat format) {
  if (wb_ == nullptr || sheet.ws_ == nullptr) return xlsx_error_to_internal(LXW_ERROR_NULL_PARAMETER_IGNORED);
  lxw_format* fmt = format_for(format);
  if (format != CellFormat::Plain && fmt == nullptr) return xlsx_error_to_internal(LXW_ERROR_MEMORY_MALLOC_FAILED);
  // The escaped text is what gets stored, but the hash is taken of the original text, which a
  // reader gives back after decoding the escapes.
  const std::string stored = escape_xlsx_text(text);
  lxw_error e = worksheet_write_string(sheet.ws_, row, col, stored.c_str(), fmt);
  if (e != LXW_NO_ERROR) return xlsx_error_to_internal(e);
  // Empty text is left out of the count and the digest, as check_cells skips Empty cells.
  if (!text.empty()) note(sheet, row, col, text_cell_hash(row, col, text));
  return {};
}

Result<void> WorkbookWriter::write_number(Worksheet sheet, std::uint32_t row, std::uint16_t col, double value,
                                    CellFormat format) {
  if (wb_ == nullptr || sheet.ws_ == nullptr) return xlsx_error_to_internal(LXW_ERROR_NULL_PARAMETER_IGNORED);
  lxw_format* fmt = format_for(format);
  if (format != CellFormat::Plain && fmt == nullptr) return xlsx_error_to_internal(LXW_ERROR_MEMORY_MALLOC_FAILED);
  lxw_error e = worksheet_write_number(sheet.ws_, row, col, value, fmt);
  if (e != LXW_NO_ERROR) return xlsx_error_to_internal(e);
  note(sheet, row, col, number_cell_hash(row, col, value));
  return {};
}

Result<void> save_workbook(WorkbookWriter&& workbook, const fs::path& target_in) {
  // The workbook is moved into a local, so the caller's writer is emptied on every return path.
  WorkbookWriter wb = std::move(workbook);
  if (wb.wb_ == nullptr) return write_failed(target_in, lxw_strerror(LXW_ERROR_NULL_PARAMETER_IGNORED));
  // A FIFO, device or socket at the target is never renamed over.
  auto begun = begin_save(target_in);
  if (!begun) return write_failed(target_in, error_text(begun.error()));
  const fs::path& target = *begun;
  const fs::path temp = wb.temp_;

  const fs::path scratch = scratch_folder_of(temp);
  // mkdir fails when the scratch folder already exists, and that stops the save.
  if (::mkdir(scratch.c_str(), 0700) != 0) return write_failed(target_in, std::strerror(errno));
  lxw_workbook* raw = wb.wb_;
  wb.wb_ = nullptr;  // workbook_close frees it whatever happens
  wb.bold_ = nullptr;
  // errno is cleared before the close and saved straight after it, so the message and
  // write_failure_cause see the error the close itself left.
  errno = 0;
  lxw_error e = workbook_close(raw);
  int saved_errno = errno;
  std::error_code scratch_ec;
  // The scratch folder is removed whatever the close returned, and a failed removal is ignored.
  fs::remove_all(scratch, scratch_ec);
  if (e != LXW_NO_ERROR) {
    ::unlink(temp.c_str());
    // For file errors, the system's text is used when errno was set; otherwise the writer's own
    // text is used.
    std::string why = (is_file_error(e) && saved_errno != 0) ? std::strerror(saved_errno) : lxw_strerror(e);
    return write_failed(target_in, why);
  }

  // The writer does not check its scratch files' writes: a short part shows up only here.
  std::size_t largest = 0;
  auto problem = check_parts(temp, largest);
  // The cell check runs only after every part has inflated and parsed, and it uses the largest
  // part size to set its reader limits.
  if (!problem) problem = check_cells(temp, wb.written_, largest);
  if (problem) {
    ::unlink(temp.c_str());
    // A cause found from errno, a size limit or a full disk comes before the description of what
    // read back wrong.
    int cause = write_failure_cause(saved_errno, temp.parent_path(), largest);
    if (cause != 0) return write_failed(target_in, std::string("临时文件写入失败: ") + std::strerror(cause));
    return write_failed(target_in, "写入的文件不完整: " + *problem);
  }

  if (auto committed = commit_temp(temp, target); !committed) {
    return write_failed(target_in, error_text(committed.error()));
  }
  return {};
}

}  // namespace kestrune::core
