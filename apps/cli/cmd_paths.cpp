// kestrune-cli paths: where the catalog lives for a base folder.
#include <iostream>

#include "cli.hpp"
#include "kestrune/core/catalog/catalog_config.hpp"
#include "kestrune/core/catalog/catalog_paths.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::cli {
namespace {

int run_paths(Context& ctx) {
  using namespace kestrune::core;
  if (!ctx.args.empty()) return usage_error("paths");
  auto paths = resolve_catalog_paths(ctx.base_dir);
  if (!paths) {
    std::cerr << paths.error().display() << "\n";
    return 1;
  }
  std::cout << "素材总目录: " << path_to_text(paths->root_dir) << "\n"
            << "总歌单 Excel: " << path_to_text(paths->catalog_path) << "\n"
            << "本场 Excel: " << path_to_text(paths->show_path) << "\n"
            << "配置: " << path_to_text(paths->base_dir / kCatalogConfigFileName) << "\n";
  return 0;
}

const bool registered = register_command({"paths", "paths", run_paths});

}  // namespace
}  // namespace kestrune::cli
