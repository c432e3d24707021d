#include "kestrune/core/catalog/catalog_sync.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalog/catalog_reader.hpp"
#include "catalog/csv_reader.hpp"
#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/core/fs.hpp"
#include "kestrune/core/catalog/show.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/core/catalog/workbook.hpp"
#include "catalog/natural_cmp.hpp"

namespace kestrune::core {
namespace fs = std::filesystem;

namespace {

// The id format takes no wider field than this.
constexpr std::uint32_t kMaxIdDigits = 65535;

constexpr std::array<std::string_view, 8> kHeaders = {
    "歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"};

// A found audio file with its sort keys.
struct Found {
  std::string path;  // native text: a path object would also keep each of its parts
  std::string stem;  // lossy text, exact letter case
  NaturalKey key;
  bool plain = false;  // the listing said it is a regular file, not a link
};

// The file name up to its last "."; a name without a dot, or whose only dot leads, is its own stem.
std::string stem_of(const std::string& file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Lossy text of the canonical form, or of the path itself when it cannot be canonicalised.
// Most paths share a few folders: the canonical folder is resolved once, and a file that is
// no link is that folder joined with its name.
class CanonicalTexts {
 public:
  std::string operator()(const fs::path& path) {
    std::error_code ec;
    auto name = path.filename();
    if (!name.empty() && name != "." && name != "..") {
      auto st = fs::symlink_status(path, ec);
      if (ec) return path_to_text(path);  // canonicalisation could not find it either
      if (!fs::is_symlink(st)) {
        if (auto text = in_folder(path)) return *text;
      }
    }
    auto canon = fs::canonical(path, ec);
    return path_to_text(ec ? path : canon);
  }

  // A file that its listing showed to be a regular file and no link: no need to ask again.
  std::string of_plain_file(const fs::path& path) {
    if (auto text = in_folder(path)) return *text;
    return (*this)(path);
  }

 private:
  std::optional<std::string> in_folder(const fs::path& path) {
    std::error_code ec;
    fs::path folder = path.parent_path();
    auto [it, fresh] = folders_.try_emplace(folder.native());
    if (fresh) it->second = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
    if (it->second.empty()) return std::nullopt;
    return path_to_text(it->second / path.filename());
  }

  std::unordered_map<std::string, fs::path> folders_;  // native folder text to canonical (empty: failed)
};

std::string song_id(const std::string& prefix, std::uint32_t digits, std::uint64_t number) {
  std::string n = std::to_string(number);
  std::size_t width = std::min(digits, kMaxIdDigits);
  std::string id = prefix;
  if (n.size() < width) id.append(width - n.size(), '0');
  id += n;
  return id;
}

CoreError listing_failed(const fs::path& dir, int err) {
  return CoreError::io("无法读取目录 " + path_to_text(dir) + ": " + std::strerror(err));
}

// One level of each folder, audio names only, deduplicated by path and (optionally) by stem. A
// folder that cannot be examined, a listing that fails, or an entry whose kind cannot be learnt
// fails the scan: the rows of the files it would miss carry hand edits that a save without them
// would lose.
Result<std::vector<Found>> scan(const CatalogPaths& paths) {
  std::vector<Found> found;
  std::unordered_set<std::string> seen_paths;
  std::unordered_set<std::string> seen_stems;
  struct Entry {
    std::string text;  // the file name as lossy text
    fs::path name;
    unsigned char type;  // as the listing tells it
  };
  for (const auto& dir : paths.audio_dirs) {
    // A folder that is there but cannot be examined is no missing one: its songs would be dropped.
    auto kind = path_kind(dir);
    if (!kind) return listing_failed(dir, kind.error().value());
    if (*kind != PathKind::Folder) continue;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return listing_failed(dir, errno);
    std::vector<Entry> entries;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(listing);
      if (e == nullptr) {
        const int err = errno;
        ::closedir(listing);
        if (err != 0) return listing_failed(dir, err);
        break;
      }
      fs::path name = e->d_name;
      if (!audio_kind_of(dir / name)) continue;
      entries.push_back({path_to_text(name), std::move(name), e->d_type});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.text < b.text; });
    for (auto& entry : entries) {
      fs::path path = dir / entry.name;
      const bool plain = entry.type == DT_REG;
      if (!plain) {
        // A link, or a file system whose listing does not tell the kind.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
          if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // gone, or a dangling link
          return CoreError::io("无法读取 " + path_to_text(path) + ": " + std::strerror(errno));
        }
        if (!S_ISREG(st.st_mode)) continue;  // a folder named like an audio file, a FIFO
      }
      if (is_apple_double(path)) continue;  // a Mac's "._" companion of a song
      std::string path_text = path_to_text(path);
      if (seen_paths.count(path_text)) continue;
      std::string stem = stem_of(entry.text);
      std::string stem_key = ascii_lower(stem);
      if (paths.dedupe_by_title && seen_stems.count(stem_key)) continue;
      seen_paths.insert(std::move(path_text));
      seen_stems.insert(std::move(stem_key));
      NaturalKey key = natural_chunks(stem);
      found.push_back({path.native(), std::move(stem), std::move(key), plain});
    }
  }
  return found;
}

// Natural key first, then the stem's bytes; the stable sort keeps scan order for the rest.
void order(std::vector<Found>& found) {
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (natural_key_before(a.key, b.key)) return true;
    if (natural_key_before(b.key, a.key)) return false;
    return a.stem < b.stem;
  });
}

// A row as it is written: its texts in the order of the headers.
using NewRow = std::array<std::string, kHeaders.size()>;

// The new rows: each found file in order, with the hand-made columns of the old row that has its
// canonical path, or else its title. Both inputs are used up here, so that neither is held beside
// the rows or the writer's cells.
std::vector<NewRow> merge(std::vector<Found> found, CatalogMap old_rows, const CatalogPaths& paths) {
  std::unordered_map<std::string, const CatalogRow*> by_path;
  std::unordered_map<std::string, const CatalogRow*> by_title;
  by_path.reserve(old_rows.size());
  by_title.reserve(old_rows.size());
  CanonicalTexts canonical_text;
  for (auto& [id, row] : old_rows) {
    by_path[canonical_text(row.path)] = &row;
    by_title[row.title] = &row;
    row.path = fs::path();  // its text is the key now
  }

  std::vector<NewRow> rows;
  rows.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    Found& f = found[i];
    const fs::path path(std::move(f.path));
    const CatalogRow* old = nullptr;
    const std::string canonical = f.plain ? canonical_text.of_plain_file(path) : canonical_text(path);
    if (auto p = by_path.find(canonical); p != by_path.end()) {
      old = p->second;
    } else if (auto t = by_title.find(f.stem); t != by_title.end()) {
      old = t->second;
    }
    NewRow& row = rows.emplace_back();
    row[0] = song_id(paths.id_prefix, paths.id_digits, i + 1);
    row[1] = old && !old->title.empty() ? old->title : std::move(f.stem);
    row[3] = path_to_text(path);
    if (old) {
      row[2] = old->title_en;
      row[4] = old->bpm;
      row[5] = old->key;
      row[6] = old->show_order;
      row[7] = old->notes;
    }
    f.key = {};
  }
  return rows;
}

Result<void> write_row(WorkbookWriter& wb, Worksheet sheet, std::uint32_t row, const NewRow& cells) {
  for (std::uint16_t col = 0; col < cells.size(); ++col) {
    if (auto w = wb.write_text(sheet, row, col, cells[col]); !w) return w;
  }
  return {};
}

// The rows of the catalog that is there; none when the path is no regular file. A catalog whose
// metadata cannot be read is one that cannot be read: taken for none, its hand edits would go.
Result<void> read_existing(const fs::path& catalog_path, CatalogMap& rows) {
  auto unreadable = [&](const CoreError& e) {
    return CoreError::internal("无法读取已有总歌单 " + path_to_text(catalog_path) + ":\n" + e.display());
  };
  auto kind = path_kind(catalog_path);
  if (!kind) {
    return unreadable(CoreError::io("无法读取 " + path_to_text(catalog_path) + ": " + error_text(kind.error())));
  }
  if (*kind != PathKind::File) return {};
  auto loaded = load_catalog_and_header(catalog_path);
  if (!loaded) return unreadable(loaded.error());
  // A header row without either column reads as no song at all: written anew, the catalog would
  // lose every hand edit of a layout the reader did not match (a title row, a sheet before it).
  if (auto missing = missing_columns_error(catalog_path, loaded->header)) return unreadable(*missing);
  rows.swap(loaded->rows);
  return {};
}

// The ids the sync would write must read back: one that the reader takes for a comment drops its
// song, and the next sync the song's hand edits.
Result<void> check_id_prefix(const CatalogPaths& paths) {
  if (!is_comment_id(csv::trim_field(song_id(paths.id_prefix, paths.id_digits, 1)))) return {};
  const std::string shown = nlohmann::json(paths.id_prefix).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return CoreError::internal("config.catalog.json 里的 id_prefix " + shown +
                             " 以 # 开头（开头的空白不算）：生成的歌曲ID会以 # 开头，而总歌单把这样的行当作注释跳过，"
                             "这些歌曲就都读不出来了。\n请在 config.catalog.json 里把 id_prefix 改为不以 # 开头的前缀"
                             "（例如 \"T\"）。");
}

}  // namespace

Result<SyncReport> generate_master_catalog(const CatalogPaths& paths) {
  if (auto checked = check_id_prefix(paths); !checked) return std::move(checked).error();
  auto scanned = scan(paths);
  if (!scanned) return std::move(scanned).error();
  std::vector<Found> found = std::move(scanned).value();
  order(found);

  CatalogMap old_rows;
  if (auto read = read_existing(paths.catalog_path, old_rows); !read) return std::move(read).error();
  // What we write is a workbook; under a .csv name it would destroy the user's CSV file.
  if (auto ext = file_extension(paths.catalog_path); ext && ascii_lower(*ext) == "csv") {
    return CoreError::internal("「" + path_to_text(paths.catalog_path) +
                               "」是 CSV 文件：生成总歌单只写入 .xlsx 工作簿，不会覆盖它。\n"
                               "请在 config.catalog.json 里把 catalog_file 改为 .xlsx 文件名。");
  }

  std::vector<NewRow> rows = merge(std::move(found), std::move(old_rows), paths);
  const std::size_t count = rows.size();

  // Classified before the catalog's folder is made: it lies under the first audio folder, which
  // making it would bring back although that folder (a stick unplugged) has gone.
  std::vector<bool> missing(paths.audio_dirs.size());
  for (std::size_t i = 0; i < missing.size(); ++i) missing[i] = !is_folder(paths.audio_dirs[i]);

  if (auto parent = paths.catalog_path.parent_path(); !parent.empty()) {
    if (auto made = create_folders(parent); !made) {
      return CoreError::io("无法创建目录 " + path_to_text(parent) + ": " + error_text(made.error()));
    }
  }

  {
    auto wb = WorkbookWriter::create(paths.catalog_path);
    if (!wb) return std::move(wb).error();
    auto sheet = wb->add_worksheet("总歌单");
    if (!sheet) return std::move(sheet).error();
    for (std::uint16_t col = 0; col < kHeaders.size(); ++col) {
      if (auto w = wb->write_text(*sheet, 0, col, kHeaders[col], CellFormat::Bold); !w) {
        return std::move(w).error();
      }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Past the sheet's last row the writer refuses the cell.
      auto row_index = static_cast<std::uint32_t>(std::min<std::size_t>(i + 1, UINT32_MAX));
      if (auto w = write_row(*wb, *sheet, row_index, rows[i]); !w) return std::move(w).error();
      rows[i] = NewRow();  // the writer holds it now: its memory goes to the next cells
    }
    std::vector<NewRow>().swap(rows);  // nothing beside the check that reads the package back
    if (auto saved = save_workbook(std::move(*wb), paths.catalog_path); !saved) {
      return std::move(saved).error();
    }
  }

  // And again after the save: a folder that vanished meanwhile is missing too.
  SyncReport report;
  report.catalog_path = paths.catalog_path;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const auto& dir = paths.audio_dirs[i];
    (missing[i] || !is_folder(dir) ? report.missing_dirs : report.scanned_dirs).push_back(dir);
  }
  report.count = count;
  return report;
}

std::string sync_report_message(const SyncReport& report) {
  std::string message = "已生成总歌单 " + std::to_string(report.count) + " 首\n" +
                        path_to_text(report.catalog_path);
  if (!report.missing_dirs.empty()) {
    message += "\n\n以下总目录不存在，请检查应用配置 config.catalog.json：";
    for (const auto& dir : report.missing_dirs) message += "\n  - " + path_to_text(dir);
  }
  return message;
}

}  // namespace kestrune::core
