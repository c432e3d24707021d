// kestrune-cli paths: where the catalog lives for a base folder.
#include <iostream>

#include "cli.hpp"
#include "kestrune/core/catalog/catalog_paths.hpp"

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
  std::cout << catalog_paths_message(paths.value()) << "\n";
  return 0;
}

const bool registered = register_command({"paths", "paths", run_paths});

}  // namespace
}  // namespace kestrune::cli
