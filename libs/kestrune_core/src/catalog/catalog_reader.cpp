/*
 * Loads the master catalog from a CSV file, or from the first worksheet of an xlsx/xlsm workbook,
 * into a CatalogMap keyed by song id. Both loaders map header texts to fields through the alias
 * table (field_columns) and fill a Fields array for each row. Each array goes to to_row, which
 * skips rows without an id or path and rejects project files; a later row with the same id
 * replaces an earlier one. The header's sheet, its row and whether the id and path columns were
 * found are recorded in a CatalogHeader, which missing_columns_error turns into an explanation.
 */
#include "catalog/catalog_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "kestrune/core/fs.hpp"
#include "kestrune/core/home.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core {
namespace {

struct HeaderAlias {
  std::string_view header;
  std::string_view key;
};

// Headers are compared after normalize_header, exactly and case-sensitively, which is why both
// spellings of BPM are listed; several headers may map to one key.
constexpr std::array<HeaderAlias, 18> kHeaders{{
    {"歌曲ID", kColSongId},      {"song_id", kColSongId},
    {"歌名", kColTitle},         {"title", kColTitle},
    {"英文名", kColTitleEn},     {"title_en", kColTitleEn},
    {"素材路径", kColPath},      {"audio_path", kColPath},
    {"project_path", kColPath},  {"Logic工程路径", kColPath},
    {"BPM", kColBpm},            {"bpm", kColBpm},
    {"调", kColKey},             {"key", kColKey},
    {"演出序号", kColShowOrder}, {"show_order", kColShowOrder},
    {"备注", kColNotes},         {"notes", kColNotes},
}};

// load_csv demands this exact header, so a CSV file whose id column uses only the song_id alias
// does not pass that check.
constexpr std::string_view kSongIdHeader = "歌曲ID";

// The row's texts by column, in CatalogRow's field order; a column the file lacks stays empty,
// which the row rules treat as they treat an empty cell.
enum Field { kSongId, kTitle, kTitleEn, kPath, kBpm, kKey, kShowOrder, kNotes, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldKeys{kColSongId, kColTitle,     kColTitleEn, kColPath,
                                                               kColBpm,    kColKey,       kColShowOrder, kColNotes};
using Fields = std::array<std::string, kFieldCount>;

// Returns the Field index of a canonical key, or -1 when no key matches.
int field_of(std::string_view key) {
  for (int i = 0; i < kFieldCount; ++i) {
    if (kFieldKeys[static_cast<std::size_t>(i)] == key) return i;
  }
  return -1;
}

// Handles ASCII only; it is used to compare file extensions, so "XLSX" and "xlsx" match.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// std::to_chars without a precision writes the shortest text that reads back to the same double,
// e.g. 120.5 gives "120.5"; std::to_string is used only if to_chars fails.
std::string shortest_fixed(double v) {
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc{}) return std::to_string(v);
  return std::string(buf, p);
}

// Declared ahead because it is defined after row_to_catalog_row, which also uses it.
Result<std::optional<CatalogRow>> to_row(Fields& fields);

// The columns that fill a row's fields: for each field a header names, the last column that
// names it (a later column with the same key replaces the earlier value, also with an empty
// one). At most one column per field, however many headers the file has.
struct FieldColumn {
  // An index into the header list, counted from the first header cell, not an absolute sheet
  // column.
  std::size_t column;  // from the first header on
  int field;
};
using FieldColumns = std::vector<FieldColumn>;

// For example, headers ["歌名", "title", "x"] give one entry, {1, kTitle}: both of the first two
// name the title and the later one wins, while "x" maps to nothing. The output is in field order,
// not column order.
FieldColumns field_columns(const std::vector<std::string>& headers) {
  std::array<std::size_t, kFieldCount> last;
  last.fill(std::size_t(-1));
  for (std::size_t i = 0; i < headers.size(); ++i) {
    auto key = canonical_column(headers[i]);
    int field = key ? field_of(*key) : -1;
    if (field >= 0) last[static_cast<std::size_t>(field)] = i;
  }
  FieldColumns out;
  for (int f = 0; f < kFieldCount; ++f) {
    if (last[static_cast<std::size_t>(f)] != std::size_t(-1)) out.push_back({last[static_cast<std::size_t>(f)], f});
  }
  return out;
}

// song_id and path record whether those two columns were found, for missing_columns_error.
CatalogHeader header_of(const FieldColumns& columns, std::optional<std::string> sheet, std::uint64_t row) {
  CatalogHeader header{std::move(sheet), row, false, false};
  for (const auto& c : columns) {
    header.song_id = header.song_id || c.field == kSongId;
    header.path = header.path || c.field == kPath;
  }
  return header;
}

// Adds a row's result to the map; false with `error` set when the load must end.
bool take_row(Fields& fields, CatalogMap& out, std::optional<CoreError>& error) {
  // A nullopt row (no id or no path) is skipped without error, while an error ends the whole load.
  auto row = to_row(fields);
  if (!row.ok()) {
    error = std::move(row).error();
    return false;
  }
  if (row.value()) {
    // The key is copied first because the two arguments of insert_or_assign may be evaluated in
    // either order, and the row is moved.
    std::string id = row.value()->song_id;
    out.insert_or_assign(std::move(id), std::move(*row.value()));
  }
  return true;
}

Result<CatalogMap> load_csv(const std::filesystem::path& path, CatalogHeader& header) {
  const std::string shown = path_to_text(path);
  // At most csv::kMaxFileBytes is read; an oversized file gets csv::kTooLargeText as its cause.
  auto read = read_file(path, csv::kMaxFileBytes);
  if (!read) {
    const std::error_code& ec = read.error();
    return CoreError::io("无法读取 CSV " + shown + ": " +
                         (ec == std::errc::file_too_large ? csv::kTooLargeText : error_text(ec)));
  }
  const std::string& text = *read;
  if (!is_valid_utf8(text)) {
    return CoreError::io("无法读取 CSV " + shown + ": stream did not contain valid UTF-8");
  }

  // A setlist saved as CSV starts with its title cell.
  std::string_view first_line;
  // Finds the first line holding non-white-space text, ignoring a CR before each LF.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string::npos ? text.size() : lf;
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_white_space(line).empty()) {
      first_line = line;
      break;
    }
    start = end + 1;
  }
  while (first_line.substr(0, 3) == "\xEF\xBB\xBF") first_line.remove_prefix(3);
  // A file whose first text begins with the setlist's title cell is refused with advice, rather
  // than being read as a catalog without an id column.
  if (trim_white_space(first_line).starts_with("场次名称")) {
    return CoreError::internal("「" + shown +
                               "」是本场演出 CSV，不是总歌单。\n请编辑 catalogs/总歌单.xlsx "
                               "填写「演出序号」，或先点「生成总歌单」。");
  }

  csv::Reader reader(text);
  // A failed header read is reported as an Io error through map_csv_error.
  if (reader.read_headers() == csv::Reader::Step::Failed) return map_csv_error(path, reader.error());
  const auto& headers = reader.headers();
  if (std::none_of(headers.begin(), headers.end(),
                   [](const std::string& h) { return normalize_header(h) == kSongIdHeader; })) {
    return CoreError::internal("「" + shown +
                               "」不是总歌单 CSV（缺少「歌曲ID」列）。\n请使用 catalogs/总歌单.xlsx，"
                               "或先点「生成总歌单」。");
  }
  const FieldColumns columns = field_columns(headers);

  // The missing sheet name is what marks this header as a CSV one for missing_columns_error.
  header = header_of(columns, std::nullopt, reader.record_line());

  CatalogMap out;
  csv::Record record;
  for (;;) {
    auto step = reader.read_record(record);
    if (step == csv::Reader::Step::End) break;
    if (step == csv::Reader::Step::Failed) return map_csv_error(path, reader.error());
    Fields fields;
    // A short record leaves its missing fields empty; the fields that are present are trimmed by
    // csv::trim_field.
    for (const auto& [column, field] : columns) {
      if (column < record.size()) fields[static_cast<std::size_t>(field)] = csv::trim_field(std::move(record[column]));
    }
    std::optional<CoreError> error;
    // The first bad row ends the load, and the rows already read are dropped.
    if (!take_row(fields, out, error)) return std::move(*error);
  }
  return out;
}

Result<CatalogMap> load_workbook(const std::filesystem::path& path, CatalogHeader& header) {
  // Only the first worksheet is read, and a package with no sheets fails as Internal.
  auto opened = xlsx::Package::open(path);
  if (!opened) return CoreError::io("无法打开 Excel " + path_to_text(path) + ": " + opened.error().message());
  auto& book = *opened;
  if (book.sheets().empty()) return CoreError::internal("Excel 无工作表");
  // Past the header row only the columns that fill a field are read: what the other columns
  // hold is none of the catalog's business.
  auto read = book.read_sheet(book.sheets().front().name, [](const xlsx::SheetRange::Row& header) {
    // Column numbers here are absolute. headers holds the header row densely, from its first cell
    // to its last, with gaps as empty texts. The returned list tells read_sheet which columns to
    // keep past the header.
    const std::uint32_t first = header.cells.front().column;
    std::vector<std::string> headers(header.cells.back().column - first + 1);
    for (const auto& e : header.cells) headers[e.column - first] = cell_to_string(e.cell);
    std::vector<std::uint32_t> columns;
    for (const auto& [offset, field] : field_columns(headers)) columns.push_back(first + static_cast<std::uint32_t>(offset));
    return columns;
  });
  if (!read) return CoreError::io("无法读取工作表: " + read.error().message());
  auto& range = *read;
  if (range.empty()) return CoreError::internal("Excel 表头为空");

  // The header is mapped again from the returned range, and offsets are now counted from
  // range.first_column.
  const FieldColumns columns = field_columns(cells_to_strings(range.dense_row(range.rows.front())));
  // The row is stored one higher than the range index; this is the number missing_columns_error
  // shows.
  header = header_of(columns, book.sheets().front().name, std::uint64_t{range.rows.front().index} + 1);
  CatalogMap out;
  out.reserve(range.rows.size());
  // Row 0 is the header, so data starts at 1.
  for (std::size_t r = 1; r < range.rows.size(); ++r) {
    auto& cells = range.rows[r].cells;  // sorted by column
    Fields fields;
    for (const auto& [offset, field] : columns) {
      const auto column = range.first_column + static_cast<std::uint32_t>(offset);
      // A binary search over the column-sorted cells; an absent cell leaves its field empty.
      auto it = std::lower_bound(cells.begin(), cells.end(), column,
                                 [](const xlsx::SheetRange::Entry& e, std::uint32_t c) { return e.column < c; });
      if (it == cells.end() || it->column != column) continue;
      // Each cell is read once, so its text can be taken rather than copied.
      xlsx::Cell& cell = it->cell;
      fields[static_cast<std::size_t>(field)] =
          cell.kind == xlsx::CellKind::Text ? csv::trim_field(std::move(cell.text)) : cell_to_string(cell);
    }
    // The row's cells are done with: the map reuses their memory instead of growing beside them.
    std::vector<xlsx::SheetRange::Entry>().swap(cells);
    std::optional<CoreError> error;
    if (!take_row(fields, out, error)) return std::move(*error);
  }
  return out;
}

}  // namespace

// Only '/' counts as a separator. For example, "a/b.XLSX/" gives "XLSX", and "a/b/." gives nullopt
// by way of "a/b". ".hidden" gives nullopt because a leading dot is not an extension, "x." gives
// an empty extension, and an extension that is not valid UTF-8 gives nullopt.
std::optional<std::string> file_extension(const std::filesystem::path& path) {
  // The last component, with trailing separators and "." components passed over.
  std::string_view s = path.native();
  for (;;) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s == ".") return std::nullopt;
    if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
      s.remove_suffix(2);
      continue;
    }
    break;
  }
  auto slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

// White space is trimmed at both ends, then every ASCII space inside is removed, e.g. " 歌 名 "
// becomes "歌名"; other inner white space stays.
std::string normalize_header(std::string_view header) {
  std::string t = trim_white_space(header);
  std::erase(t, ' ');
  return t;
}

std::optional<std::string_view> canonical_column(std::string_view header) {
  const std::string n = normalize_header(header);
  for (const auto& alias : kHeaders) {
    if (alias.header == n) return alias.key;
  }
  return std::nullopt;
}

// Each canonical key is looked up in columns and absent keys stay empty, so the same row rules
// apply as in the file loaders.
Result<std::optional<CatalogRow>> row_to_catalog_row(const ColumnMap& columns) {
  Fields fields;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    auto it = columns.find(std::string(kFieldKeys[i]));
    if (it != columns.end()) fields[i] = it->second;
  }
  return to_row(fields);
}

namespace {

Result<std::optional<CatalogRow>> to_row(Fields& f) {
  // Rows with an empty or comment id are skipped silently, as are rows without a path.
  if (f[kSongId].empty() || is_comment_id(f[kSongId])) return std::optional<CatalogRow>{};
  const std::string& path_text = f[kPath];
  if (path_text.empty()) return std::optional<CatalogRow>{};

  std::filesystem::path path;
  // All leading '~' and then all leading '/' are dropped, and the rest is joined to
  // home_dir_for_rows(), e.g. "~/Music/a.mp3" becomes <home>/Music/a.mp3.
  if (path_text.front() == '~') {
    std::string_view rest(path_text);
    while (!rest.empty() && rest.front() == '~') rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    path = home_dir_for_rows() / path_from_text(rest);
  } else {
    path = path_from_text(path_text);
  }
  // The comparison is exact, so only a lower-case logicx extension fails, and it fails the whole
  // load, not just this row.
  if (file_extension(path) == std::optional<std::string>("logicx")) {
    return CoreError::internal("「" + path_to_text(path) + "」是 Logic 工程；桌面标准版仅支持 MP3/WAV");
  }

  CatalogRow row;
  // The title falls back to the id; this reads the id before the next line moves it out, and the
  // order depends on that.
  row.title = f[kTitle].empty() ? f[kSongId] : std::move(f[kTitle]);
  row.song_id = std::move(f[kSongId]);
  row.title_en = std::move(f[kTitleEn]);
  row.path = std::move(path);
  row.bpm = std::move(f[kBpm]);
  row.key = std::move(f[kKey]);
  row.show_order = std::move(f[kShowOrder]);
  row.notes = std::move(f[kNotes]);
  return std::optional<CatalogRow>(std::move(row));
}

}  // namespace

// Renders a cell as the text a catalog field holds.
std::string cell_to_string(const xlsx::Cell& cell) {
  using xlsx::CellKind;
  switch (cell.kind) {
    case CellKind::Integer:
      return std::to_string(cell.integer);
    case CellKind::Float: {
      double v = cell.number;
      // Whole finite floats print as integers, e.g. 120.0 gives "120". Values past the int64 range
      // clamp to its ends, e.g. 1e19 gives 9223372036854775807, so the cast never overflows.
      if (std::isfinite(v) && std::trunc(v) == v) {
        constexpr double kLimit = 9223372036854775808.0;  // 2^63
        if (v >= kLimit) return std::to_string(std::numeric_limits<std::int64_t>::max());
        if (v < -kLimit) return std::to_string(std::numeric_limits<std::int64_t>::min());
        return std::to_string(static_cast<std::int64_t>(v));
      }
      // Fractions, infinities and NaN use std::to_chars' fixed text.
      return shortest_fixed(v);
    }
    case CellKind::Text:
      return csv::trim_field(std::string_view(cell.text));
    case CellKind::Boolean:
      return cell.boolean ? "true" : "false";
    case CellKind::DateTime:
      // The serial value is written as a number; the comparison turns -0.0 into 0.0, so it prints
      // "0" rather than "-0".
      return shortest_fixed(cell.number == 0.0 ? 0.0 : cell.number);
    case CellKind::DateTimeIso:
    case CellKind::DurationIso:
      return cell.text;
    case CellKind::Error:
    case CellKind::Empty:
      return {};
  }
  return {};
}

std::vector<std::string> cells_to_strings(std::span<const xlsx::Cell> cells) {
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (const auto& c : cells) out.push_back(cell_to_string(c));
  return out;
}

CoreError map_csv_error(const std::filesystem::path& catalog_path, const csv::Error& error) {
  return CoreError::io("CSV " + path_to_text(catalog_path) + ": " + error.message);
}

namespace {

Result<CatalogMap> load_any(const std::filesystem::path& path, CatalogHeader& header) {
  // The extension match ignores ASCII case; a path with no extension gives empty text and is
  // refused.
  auto ext = file_extension(path);
  std::string lower = ext ? lower_ascii(*ext) : std::string();
  const bool csv = lower == "csv";
  if (!csv && lower != "xlsx" && lower != "xlsm") {
    return CoreError::internal("不支持的曲库格式: " + path_to_text(path));
  }
  // A FIFO would block the open for ever and a device would never end: neither is opened.
  struct stat st;
  // stat follows links, and directories pass this check; when stat itself fails, the loader is
  // still called.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return CoreError::io((csv ? "无法读取 CSV " : "无法打开 Excel ") + path_to_text(path) + ": " +
                         error_text(not_a_regular_file()));
  }
  return csv ? load_csv(path, header) : load_workbook(path, header);
}

}  // namespace

// The header is discarded; load_catalog_and_header keeps it for when missing columns must be
// explained.
Result<CatalogMap> load_catalog(const std::filesystem::path& path) {
  CatalogHeader header;
  return load_any(path, header);
}

Result<LoadedCatalog> load_catalog_and_header(const std::filesystem::path& path) {
  CatalogHeader header;
  auto rows = load_any(path, header);
  if (!rows) return std::move(rows).error();
  return LoadedCatalog{std::move(rows).value(), std::move(header)};
}

// Returns nothing when both columns were found. A header without a sheet name came from a CSV file
// and gets the short text; a workbook's text names the first sheet and its header row.
std::optional<CoreError> missing_columns_error(const std::filesystem::path& path, const CatalogHeader& header) {
  if (header.song_id && header.path) return std::nullopt;
  const std::string missing = !header.song_id && !header.path ? "「歌曲ID」列和「素材路径」列"
                              : !header.song_id               ? "「歌曲ID」列"
                                                              : "「素材路径」列";
  const std::string row = std::to_string(header.row);
  const std::string file = "「" + path_to_text(path) + "」里读不出歌曲：";
  if (!header.sheet) {  // a CSV file
    return CoreError::internal(file + "表头行（第 " + row + " 行）里没有" + missing + "。\n请在表头行里加上" + missing +
                               "，或使用 catalogs/总歌单.xlsx。");
  }
  return CoreError::internal(file + "第一个工作表「" + *header.sheet + "」的第 " + row +
                             " 行被当作表头行（它是这个工作表里第一个有内容的行），但其中没有" + missing +
                             "。\n请把总歌单工作表放在最前面，并把表头放在它的第一行；或把这个文件移到别处，"
                             "再点「生成总歌单」重新生成。");
}

}  // namespace kestrune::core
