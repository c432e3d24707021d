#pragma once
// The catalog configuration resolved into paths, with its folders created.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/core/error.hpp"

namespace kestrune::core {

struct CatalogPaths {
  std::filesystem::path base_dir;  // holds config.catalog.json
  std::filesystem::path root_dir;  // the first audio folder
  std::vector<std::filesystem::path> audio_dirs;  // never empty
  std::filesystem::path catalog_path;  // master catalog workbook
  std::filesystem::path show_path;     // setlist workbook
  std::string id_prefix;
  std::uint32_t id_digits = 3;
  bool dedupe_by_title = true;

  bool operator==(const CatalogPaths&) const = default;
};

// Runs find_or_create_catalog_config for base_dir, resolves the folders and workbook paths and
// creates every folder they need. The first failure is returned.
Result<CatalogPaths> resolve_catalog_paths(const std::filesystem::path& base_dir);

// "素材总目录: {}\n总歌单 Excel: {}\n本场 Excel: {}\n配置: {}", each path as path_to_text.
std::string catalog_paths_message(const CatalogPaths& paths);

// Trims Unicode white space, then expands "~/Desktop/" or "~/Desktop\" to the desktop folder
// and "~" or "~/" to the home folder. Never fails.
std::filesystem::path expand_user_path(std::string_view text);

// expand_user_path(text), joined under root unless absolute. Never fails.
std::filesystem::path resolve_config_path(const std::filesystem::path& root, std::string_view text);

}  // namespace kestrune::core
