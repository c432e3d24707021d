// kestrune-cli build: builds the setlist from the catalog rows that carry a show number.
#include <iostream>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "kestrune/core/catalog/catalog_paths.hpp"
#include "kestrune/core/catalog/setlist.hpp"

namespace kestrune::cli {
namespace {

// A field as one line holds it: a backslash, line feed, carriage return and tab are written
// \\, \n, \r and \t, so that a line is one song and a tab parts its fields.
std::string field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c; break;
    }
  }
  return out;
}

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
    std::cout << item.number << "\t" << field(item.song_id) << "\t" << field(item.title) << "\t"
              << field(item.path) << "\n";
  }
  return 0;
}

const bool registered = register_command({"build", "build", run_build});

}  // namespace
}  // namespace kestrune::cli
