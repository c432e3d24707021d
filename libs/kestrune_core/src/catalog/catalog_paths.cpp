/*
 * Turns the catalog configuration into concrete paths. Texts typed by the user are trimmed and
 * their ~ forms expanded, and relative workbook paths are placed under the first audio folder.
 * Every folder the paths need is created before the result is returned, so later steps can open or
 * write them directly.
 */
#include "kestrune/core/catalog/catalog_paths.hpp"

#include "kestrune/core/catalog/catalog_config.hpp"
#include "kestrune/core/fs.hpp"
#include "kestrune/core/home.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core {
namespace fs = std::filesystem;

namespace {

// An empty rest returns base itself, because base / "" would add a trailing separator.
fs::path join(const fs::path& base, std::string_view rest) {
  if (rest.empty()) return base;
  return base / path_from_text(rest);
}

// Creates the parent of `path` when it has one.
Result<void> create_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  if (auto made = create_folders(parent); !made) {
    return CoreError::io("无法创建目录 " + path_to_text(parent) + ": " + error_text(made.error()));
  }
  return {};
}

}  // namespace

fs::path expand_user_path(std::string_view text) {
  const std::string t = trim_white_space(text);
  std::string_view v = t;
  // For example, "~/Desktop/Shows" becomes desktop_dir()/Shows, while a bare "~/Desktop" has no
  // trailing separator and falls to the home branch, giving home/Desktop.
  if (v.size() >= 10 && (v.starts_with("~/Desktop/") || v.starts_with("~/Desktop\\"))) {
    while (v.starts_with("~/Desktop/")) v.remove_prefix(10);
    while (v.starts_with("~/Desktop\\")) v.remove_prefix(10);
    return join(desktop_dir(), v);
  }
  if (v == "~" || v.starts_with("~/")) {
    v.remove_prefix(1);
    while (!v.empty() && (v.front() == '/' || v.front() == '\\')) v.remove_prefix(1);
    return join(home_dir(), v);
  }
  return path_from_text(v);
}

// For example, root /m with "catalogs/a.xlsx" gives /m/catalogs/a.xlsx, and empty text gives /m
// itself.
fs::path resolve_config_path(const fs::path& root, std::string_view text) {
  fs::path p = expand_user_path(text);
  if (p.is_absolute()) return p;
  if (p.empty()) return root;
  return root / p;
}

std::string catalog_paths_message(const CatalogPaths& paths) {
  return "素材总目录: " + path_to_text(paths.root_dir) +
         "\n总歌单 Excel: " + path_to_text(paths.catalog_path) +
         "\n本场 Excel: " + path_to_text(paths.show_path) +
         "\n配置: " + path_to_text(paths.base_dir / kCatalogConfigFileName);
}

Result<CatalogPaths> resolve_catalog_paths(const fs::path& base_dir) {
  auto cfg = find_or_create_catalog_config(base_dir);
  if (!cfg) return std::move(cfg).error();
  const CatalogConfig& c = cfg.value();

  CatalogPaths out;
  out.base_dir = base_dir;
  // An empty list still yields one folder, so front() below always has an element.
  if (c.audio_dirs.empty()) {
    out.audio_dirs.push_back(expand_user_path(default_catalog_dir()));
  } else {
    for (const auto& d : c.audio_dirs) out.audio_dirs.push_back(expand_user_path(d));
  }
  out.root_dir = out.audio_dirs.front();

  for (const auto& dir : out.audio_dirs) {
    if (auto r = create_parent(dir); !r) return std::move(r).error();
    if (auto made = create_folders(dir); !made) {
      return CoreError::io("无法创建总歌单目录 " + path_to_text(dir) + ": " + error_text(made.error()));
    }
  }

  // The workbook paths are resolved against the first audio folder, not against base_dir, which is
  // where the configuration file lives.
  out.catalog_path = resolve_config_path(out.root_dir, c.catalog_file);
  out.show_path = resolve_config_path(out.root_dir, c.show_file);
  if (auto r = create_parent(out.catalog_path); !r) return std::move(r).error();
  if (auto r = create_parent(out.show_path); !r) return std::move(r).error();

  out.id_prefix = c.id_prefix;
  out.id_digits = c.id_digits;
  out.dedupe_by_title = c.dedupe_by_title;
  return out;
}

}  // namespace kestrune::core
