#pragma once
// Regenerates the master catalog workbook from the MP3/WAV files of the audio folders.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrune/core/catalog/catalog_paths.hpp"
#include "kestrune/core/error.hpp"

namespace kestrune::core {

// What one successful run wrote and which configured folders it found.
struct SyncReport {
  std::filesystem::path catalog_path;              // the workbook that was written
  // Audio folders that were folders both before the catalog's folder was made and after the save.
  std::vector<std::filesystem::path> scanned_dirs;
  std::vector<std::filesystem::path> missing_dirs;  // the other audio folders, in configuration order
  std::uint64_t count = 0;                          // song rows written
};

// Scans the audio folders (one level; a Mac's "._" AppleDouble companions are no songs, see
// is_apple_double), numbers the songs in natural order, keeps the hand-edited fields of
// matching rows of the existing catalog and saves the workbook "总歌单" to paths.catalog_path.
// A failure leaves the existing catalog as it was. An audio folder whose metadata cannot be read
// (other than absent) fails the run with Io "无法读取目录 {}: {}", an existing catalog's with
// Internal "无法读取已有总歌单 {}:\n{}" around Io "无法读取 {}: {}"; so does an existing catalog whose
// header row names no song-id or no path column (every hand edit would be lost), around Internal
// naming the file, that row and what it lacks. An id_prefix whose ids the reader would skip as
// comments (a "#" once trimmed) fails the run before anything is read or written, with Internal
// naming id_prefix, its value and config.catalog.json. A catalog_path ending in
// ".csv" (any letter case) is never written: after the existing catalog has been read, the run
// fails with Internal "「{path}」是 CSV 文件：生成总歌单只写入 .xlsx 工作簿，不会覆盖它。\n请在
// config.catalog.json 里把 catalog_file 改为 .xlsx 文件名。".
Result<SyncReport> generate_master_catalog(const CatalogPaths& paths);

// The message of a catalog sync: "已生成总歌单 {} 首\n{}" with the count and the workbook, then,
// when folders are missing, "\n\n以下总目录不存在，请检查应用配置 config.catalog.json：" and a
// line "\n  - {}" for each, in configuration order.
std::string sync_report_message(const SyncReport& report);

}  // namespace kestrune::core
