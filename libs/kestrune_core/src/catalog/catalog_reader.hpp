#pragma once
// Pieces of the catalog reader that tests reach directly.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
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

// The extension of a path's file name, as written: none for a file name without a "." past its
// first character, for a path ending in ".." or a root, and for one that is not valid UTF-8.
std::optional<std::string> file_extension(const std::filesystem::path& path);

}  // namespace kestrune::core
