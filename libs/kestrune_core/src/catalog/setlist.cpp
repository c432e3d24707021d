/*
 * Builds the show's setlist from the master catalog. Rows whose show-order cell starts with a
 * number are picked, sorted by that number and then by song id, and numbered 1, 2, 3 in that
 * order. Each picked row is checked to name an existing MP3 or WAV file, and any failed check
 * fails the whole call with one message listing every problem. Only when all checks pass is the
 * setlist workbook written to paths.show_path, through WorkbookWriter and save_workbook, and the
 * Show returned.
 */
#include "kestrune/core/catalog/setlist.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_reader.hpp"
#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/core/fs.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/core/catalog/workbook.hpp"

namespace kestrune::core {
namespace {

// A catalog row picked for the show, together with its parsed order number, which is the first
// sort key.
struct ShowEntry {
  CatalogRow row;
  std::uint32_t order = 0;
};

// Leading white space skipped, then the longest run of ASCII digits; whatever follows is
// ignored. No digits, or a value beyond 32 bits, means the row is not part of the show.
std::optional<std::uint32_t> show_number(std::string_view text) {
  std::string trimmed = trim_white_space(text);
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < trimmed.size() && trimmed[i] >= '0' && trimmed[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(trimmed[i] - '0');
    // The limit is checked after each digit, so value is at most UINT32_MAX before the next
    // multiply and can't overflow 64 bits. Example: " 12abc" gives 12, and "4294967296" gives
    // nothing.
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string today_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  // strftime returns 0 when it fails, and then the date text is empty.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

Result<void> write_workbook(const std::filesystem::path& target, const Show& show,
                            const std::string& date) {
  auto wb = WorkbookWriter::create(target);
  if (!wb) return std::move(wb).error();
  auto sheet = wb->add_worksheet("节目单");
  if (!sheet) return std::move(sheet).error();
  struct Cell {
    std::uint32_t row;
    std::uint16_t col;
    std::string_view text;
    CellFormat format;
  };
  // Rows 0 and 1 hold the show name and the date, and row 4 holds the column headings. Columns 2
  // and 3 of the item rows are left unwritten.
  const Cell head[] = {
      {0, 0, "场次名称", CellFormat::Plain},
      {0, 1, show.name, CellFormat::Plain},
      {1, 0, "演出日期", CellFormat::Plain},
      {1, 1, date, CellFormat::Plain},
      {4, 0, "序号", CellFormat::Bold},
      {4, 1, "歌曲ID", CellFormat::Bold},
      {4, 2, "歌名(可留空自动查表)", CellFormat::Bold},
      {4, 3, "本场备注", CellFormat::Bold},
  };
  for (const auto& c : head) {
    if (auto w = wb->write_text(*sheet, c.row, c.col, c.text, c.format); !w) return w;
  }
  // Items start just under the headings, one row each: the show number goes in column 0 and the
  // song id in column 1.
  std::uint32_t row = 5;
  for (const auto& item : show.items) {
    if (auto w = wb->write_number(*sheet, row, 0, item.number); !w) return w;
    if (auto w = wb->write_text(*sheet, row, 1, item.song_id); !w) return w;
    ++row;
  }
  // The writer is moved in; save_workbook checks the written file before it replaces the target.
  return save_workbook(std::move(*wb), target);
}

}  // namespace

Result<Show> generate_show_setlist(const CatalogPaths& paths) {
  auto catalog = load_catalog_and_header(paths.catalog_path);
  if (!catalog) return std::move(catalog).error();
  // Such a catalog has no readable row, whatever its 演出序号 column holds.
  if (auto missing = missing_columns_error(paths.catalog_path, catalog->header)) return std::move(*missing);

  std::vector<ShowEntry> entries;
  // The rows are moved out of the loaded catalog, which is not used afterwards.
  for (auto& [id, row] : catalog->rows) {
    if (auto n = show_number(row.show_order)) entries.push_back({std::move(row), *n});
  }
  // Equal order numbers are broken by song id. Example: orders 2, 1, 1 with ids B, C, A sort as
  // A(1), C(1), B(2), and are then numbered 1, 2, 3.
  std::stable_sort(entries.begin(), entries.end(), [](const ShowEntry& a, const ShowEntry& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.row.song_id < b.row.song_id;
  });
  if (entries.empty()) {
    return CoreError::internal(
        "总歌单里没有填写「演出序号」。\n请在 catalogs/总歌单.xlsx 的「演出序号」列填入 1、2、3…，再点「生成本场歌单」。");
  }

  const std::string date = today_text();

  Show show;
  std::vector<std::string> problems;
  std::uint32_t n = 0;
  for (const auto& entry : entries) {
    // n counts every sorted entry, skipped ones included, so a problem message names the song by
    // its place in the sorted list.
    ++n;
    const std::string path_text = path_to_text(entry.row.path);
    // The catalog holds display texts: a name that is not UTF-8 reads back lossily and is found
    // again in its folder.
    const auto file = find_by_display_name(entry.row.path);
    if (!file || !is_file(*file)) {
      problems.push_back("第 " + std::to_string(n) + " 首文件不存在: " + path_text);
      continue;
    }
    auto kind = audio_kind_of(entry.row.path);
    if (!kind) {
      problems.push_back("第 " + std::to_string(n) + " 首不是 MP3/WAV: " + path_text);
      continue;
    }
    ShowItem item{entry.row.song_id, entry.row.title, path_text, n, *kind};
    // item.file is set only when the file found differs from the catalog's stored path, and then
    // it holds the native path of the file found.
    if (*file != entry.row.path) item.file = file->native();
    show.items.push_back(std::move(item));
  }
  // Problems are gathered over all entries before failing, so one message lists every missing or
  // unsupported file.
  if (!problems.empty()) {
    std::string message = "本场节目单校验失败:";
    for (const auto& p : problems) message += "\n  - " + p;
    return CoreError::internal(std::move(message));
  }

  show.name = "本场_" + date;

  // A show path with no folder part is written relative to the working directory, so there is
  // nothing to create.
  if (auto parent = paths.show_path.parent_path(); !parent.empty()) {
    if (auto made = create_folders(parent); !made) {
      return CoreError::io("无法创建目录 " + path_to_text(parent) + ": " + error_text(made.error()));
    }
  }
  if (auto written = write_workbook(paths.show_path, show, date); !written) {
    return std::move(written).error();
  }
  return show;
}

std::string setlist_message(std::size_t count, const std::filesystem::path& show_path) {
  return "已生成本场 " + std::to_string(count) + " 首\n" + path_to_text(show_path);
}

}  // namespace kestrune::core
