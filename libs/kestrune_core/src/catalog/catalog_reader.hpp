#pragma once
// Pieces of the catalog reader that the sync, the setlist builder and tests reach directly.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/csv_reader.hpp"
#include "kestrune/core/catalog/catalog_reader.hpp"
#include "catalog/xlsx_reader.hpp"

namespace kestrune::core {

// One cell as catalog text: whole numbers without a point, other numbers in their shortest
// round-trip form (never with an exponent), texts trimmed, errors and empty cells as "".
std::string cell_to_string(const xlsx::Cell& cell);

// The cells of one sheet row, one text per cell, in column order.
std::vector<std::string> cells_to_strings(std::span<const xlsx::Cell> cells);

// A failure of the CSV reader as the load's error.
CoreError map_csv_error(const std::filesystem::path& catalog_path, const csv::Error& error);

// Where a load found the header row and which of the two columns a row needs it names.
struct CatalogHeader {
  std::optional<std::string> sheet;  // the sheet read; none for the CSV form
  std::uint64_t row = 0;             // 1-based: the sheet's row, or the CSV line the header record begins on
  bool song_id = false;
  bool path = false;
};

struct LoadedCatalog {
  CatalogMap rows;
  CatalogHeader header;
};

// load_catalog, telling also what the header row named (for callers that must know whether an
// empty map means no song or a layout that reads as none).
Result<LoadedCatalog> load_catalog_and_header(const std::filesystem::path& path);

// The error of a catalog whose header row names no song-id or no path column, so that no row of
// it can be read: it names the file, the row taken for the header row and what is missing. None
// when both columns are there.
std::optional<CoreError> missing_columns_error(const std::filesystem::path& path, const CatalogHeader& header);

// The reader's comment rule: a row whose id, trimmed as a cell is, begins with "#" is skipped.
inline bool is_comment_id(std::string_view trimmed_id) { return trimmed_id.starts_with('#'); }

// The extension of a path's file name, as written: none for a file name without a "." past its
// first character, for a path ending in ".." or a root, and for one that is not valid UTF-8.
std::optional<std::string> file_extension(const std::filesystem::path& path);

}  // namespace kestrune::core
