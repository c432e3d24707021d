#pragma once
// The catalog configuration file config.catalog.json.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/core/error.hpp"

namespace kestrune::core {

inline constexpr const char* kCatalogConfigFileName = "config.catalog.json";

struct CatalogConfig {
  std::vector<std::string> audio_dirs;  // empty stands for the default audio folder
  std::string catalog_file;
  std::string show_file;
  std::string id_prefix = "T";
  std::uint32_t id_digits = 3;
  bool dedupe_by_title = true;

  bool operator==(const CatalogConfig&) const = default;
};

// The configuration of a new file: audio_dirs = { default_catalog_dir() }.
CatalogConfig default_catalog_config();

// Decodes the text of a configuration file. Any failure is Internal "配置 JSON 无效: {}" with
// the reader's text, which names line and column.
Result<CatalogConfig> parse_catalog_config(std::string_view text);

// The written layout: two-space indent, keys in field order, ends with "}" and no line feed.
std::string catalog_config_to_json(const CatalogConfig& config);

// Io "无法读取配置 {}: {}" when the file cannot be read or is not UTF-8; else as
// parse_catalog_config.
Result<CatalogConfig> load_catalog_config(const std::filesystem::path& path);

// Creates the parent folder (Io "无法创建目录 {}: {}") and replaces the file through a
// temporary file and a rename (Io "无法写入配置 {}: {}"); a failure keeps the previous file.
Result<void> save_catalog_config(const CatalogConfig& config, const std::filesystem::path& path);

// The configuration of base_dir/config.catalog.json: read (repairing a ".csv" show_file),
// adopted from an older location, or created with defaults. Only a file that is absent ("no such
// file", "not a directory") is looked for elsewhere: one whose metadata cannot be read, there or
// at an older location, fails with Io "无法读取配置 {}: {}" and nothing is written.
Result<CatalogConfig> find_or_create_catalog_config(const std::filesystem::path& base_dir);

// The user's desktop folder; may create it. Never fails.
std::filesystem::path desktop_dir();

// desktop_dir() joined with "总歌单", as lossy UTF-8 text.
std::string default_catalog_dir();

}  // namespace kestrune::core
