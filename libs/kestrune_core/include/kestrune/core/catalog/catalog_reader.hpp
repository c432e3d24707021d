#pragma once
// The master catalog: its row record and the reader that turns a catalog file (.xlsx, .xlsm
// or .csv) into a map from song id to row.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrune/core/error.hpp"

namespace kestrune::core {

// One song of the master catalog. All texts are UTF-8; song_id, title and path are never empty
// in a row that load_catalog returns.
struct CatalogRow {
  std::string song_id;
  std::string title;
  std::string title_en;
  std::filesystem::path path;
  std::string bpm;
  std::string key;
  std::string show_order;
  std::string notes;

  bool operator==(const CatalogRow&) const = default;
};

// Song id to row. Iteration order means nothing: sort the rows yourself.
using CatalogMap = std::unordered_map<std::string, CatalogRow>;

// The column keys, which are the field names of CatalogRow.
inline constexpr std::string_view kColSongId = "song_id";
inline constexpr std::string_view kColTitle = "title";
inline constexpr std::string_view kColTitleEn = "title_en";
inline constexpr std::string_view kColPath = "path";
inline constexpr std::string_view kColBpm = "bpm";
inline constexpr std::string_view kColKey = "key";
inline constexpr std::string_view kColShowOrder = "show_order";
inline constexpr std::string_view kColNotes = "notes";

// One data row: column key to that row's text in the column.
using ColumnMap = std::unordered_map<std::string, std::string>;

// Reads the catalog at `path`; the form follows the extension (csv, xlsx, xlsm; any letter case).
// The file is only read. A failed load returns the error alone.
Result<CatalogMap> load_catalog(const std::filesystem::path& path);

// Trims Unicode White_Space at both ends, then drops every U+0020 inside.
std::string normalize_header(std::string_view header);

// The column key that a header names (after normalize_header, exact bytes), or none.
std::optional<std::string_view> canonical_column(std::string_view header);

// nullopt: the row is skipped (no id, a "#" comment id, no path). An error ends the whole load.
Result<std::optional<CatalogRow>> row_to_catalog_row(const ColumnMap& columns);

}  // namespace kestrune::core
