// kestrune-cli build: builds the setlist from the catalog rows that carry a show number.
#include <iostream>

#include "cli.hpp"
#include "kestrune/core/catalog/catalog_paths.hpp"
#include "kestrune/core/catalog/setlist.hpp"

namespace kestrune::cli {
namespace {

int run_build(Context& ctx) {
  using namespace kestrune::core;
  if (!ctx.args.empty()) return usage_error("build");
  auto paths = resolve_catalog_paths(ctx.base_dir);
  if (!paths) {
    std::cerr << paths.error().display() << "\n";
    return 1;
  }
  auto show = generate_show_setlist(*paths);
  if (!show) {
    std::cerr << show.error().display() << "\n";
    return 1;
  }
  std::cout << setlist_message(show->items.size(), paths->show_path) << "\n";
  for (const auto& item : show->items) {
    std::cout << item.number << "\t" << item.song_id << "\t" << item.title << "\t" << item.path
              << "\n";
  }
  return 0;
}

const bool registered = register_command({"build", "build", run_build});

}  // namespace
}  // namespace kestrune::cli
