#pragma once
// Builds the setlist of one show from the catalog rows that carry a show number.
#include <cstddef>
#include <filesystem>
#include <string>

#include "kestrune/core/catalog/catalog_paths.hpp"
#include "kestrune/core/error.hpp"
#include "kestrune/core/catalog/show.hpp"

namespace kestrune::core {

// Reads the master catalog at paths.catalog_path, orders the rows with a show number, checks
// every file, writes the workbook "节目单" to paths.show_path and returns the show.
// Nothing is written unless every song passed the checks. A catalog whose header row names no
// song-id or no path column fails with Internal naming the file, that row and what it lacks.
Result<Show> generate_show_setlist(const CatalogPaths& paths);

// The message of a built setlist: "已生成本场 {} 首\n{}" with the workbook as path_to_text.
std::string setlist_message(std::size_t count, const std::filesystem::path& show_path);

}  // namespace kestrune::core
