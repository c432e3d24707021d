// kestrune-cli build: builds the setlist from the catalog rows that carry a show number.
#include <iostream>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "kestrune/core/catalog/catalog_paths.hpp"
#include "kestrune/core/catalog/setlist.hpp"

namespace kestrune::cli {
namespace {

// A field as one line holds it, for every reader: a backslash, line feed, carriage return and tab
// are written \\, \n, \r and \t, so that a line is one song and a tab parts its fields; the
// other C0 controls, DEL, the C1 controls (U+0080-U+009F, the line break U+0085 among them) and
// the other line breaks of Unicode (U+2028, U+2029) as \u and four lower-case hex digits, as JSON
// writes them, so that neither a reader that splits on those nor a terminal (an ESC, or U+009B,
// which many take for ESC [) sees them.
std::string field(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escaped = [](std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    const unsigned next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F) {
      escaped(out, c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080-U+009F
      escaped(out, next);
      i += 1;
    } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      escaped(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += static_cast<char>(c);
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
