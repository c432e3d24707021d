#pragma once
// The catalog reader on the fuzzer's file, under a name that picks its form.
#include <cstdlib>
#include <string>

#include "catalog/catalog_reader.hpp"

namespace kestrune::fuzz {

// A header row that lacks the song-id or the path column must leave no row: the sync and the
// setlist builder refuse such a catalog as one that holds none.
inline void read_as_catalog(const std::string& catalog_path) {
  namespace core = kestrune::core;
  auto loaded = core::load_catalog_and_header(catalog_path);
  if (!loaded) return;
  if (core::missing_columns_error(catalog_path, loaded->header) && !loaded->rows.empty()) std::abort();
}

}  // namespace kestrune::fuzz
