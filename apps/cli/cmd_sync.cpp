// kestrune-cli sync: regenerates the master catalog from the audio folders.
#include <iostream>

#include "cli.hpp"
#include "kestrune/core/catalog/catalog_paths.hpp"
#include "kestrune/core/catalog/catalog_sync.hpp"

namespace kestrune::cli {
namespace {

// Resolves the catalog paths for the base folder, regenerates the master catalog from them and
// prints the report; a word after sync is bad usage (2), and either core failure prints its text
// on stderr and returns 1.
int run_sync(Context& ctx) {
  using namespace kestrune::core;
  if (!ctx.args.empty()) return usage_error("sync");
  auto paths = resolve_catalog_paths(ctx.base_dir);
  if (!paths) {
    std::cerr << paths.error().display() << "\n";
    return 1;
  }
  auto report = generate_master_catalog(*paths);
  if (!report) {
    std::cerr << report.error().display() << "\n";
    return 1;
  }
  std::cout << sync_report_message(report.value()) << "\n";
  return 0;
}

// Runs at static initialisation, so the command is in the registry when main looks it up.
const bool registered = register_command({"sync", "sync", run_sync});

}  // namespace
}  // namespace kestrune::cli
