#include "kestrune/core/playback/folder_show.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrune/core/fs.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core {
namespace fs = std::filesystem;

namespace {

// The folder text's last name, trailing separators and "." steps ignored; "本场" when it
// ends without a name (a root, or a ".." step).
std::string show_name_of(const fs::path& folder) {
  fs::path last;
  for (const auto& part : folder.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == "..") return "本场";
  return path_to_text(last);
}

}  // namespace

Result<Show> read_folder_show(std::string_view folder_text) {
  const fs::path folder = path_from_text(folder_text);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return CoreError::io(error_text(ec));

  std::vector<fs::path> names;
  // An entry that fails is skipped; the listing goes on for as long as the iterator can
  // (libstdc++ ends it when the directory read itself fails).
  for (const fs::directory_iterator end; it != end;) {
    names.push_back(it->path().filename());
    it.increment(ec);
    ec.clear();
  }
  // Names compare byte by byte: upper case before lower case, "10" before "2".
  std::stable_sort(names.begin(), names.end(),
                   [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  Show show;
  show.name = show_name_of(folder);
  std::uint32_t number = 1;
  for (const auto& name : names) {
    fs::path path = folder / name;
    if (!is_file(path)) continue;
    auto kind = audio_kind_of(path);
    if (!kind || is_apple_double(path)) continue;
    ShowItem item;
    item.title = path_to_text(name.stem());
    item.path = path_to_text(path);
    if (path_from_text(item.path) != path) item.file = path.native();
    item.number = number++;
    item.kind = *kind;
    show.items.push_back(std::move(item));
  }
  return show;
}

}  // namespace kestrune::core
