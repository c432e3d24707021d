/*
 * Reads, writes and locates the JSON catalog configuration, and finds the desktop folder that its
 * defaults live under. find_or_create_catalog_config looks for the file in base_dir, then in older
 * locations, and otherwise writes the defaults there, so a successful call always leaves a file in
 * base_dir. Loading runs read_file with a size cap, then a UTF-8 check, then json::parse, then
 * decode. decode accepts either an object keyed by field name or an array in Field order.
 * desktop_dir tries the XDG setting and then Windows-style environment folders, creating a
 * candidate folder when it is missing.
 */
#include "kestrune/core/catalog/catalog_config.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "kestrune/core/fs.hpp"
#include "kestrune/core/home.hpp"
#include "kestrune/core/json_strict.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core {
namespace fs = std::filesystem;

namespace {

// Both paths are relative; resolve_catalog_paths resolves them against the first audio folder.
constexpr const char* kDefaultCatalogFile = "catalogs/总歌单.xlsx";
constexpr const char* kDefaultShowFile = "setlists/本场演出.xlsx";
// These are used only in error texts: kRecord when the root is neither an object nor an array, and
// kRecordSeq when an array has the wrong length.
constexpr const char* kRecord = "struct CatalogConfig";
constexpr const char* kRecordSeq = "struct CatalogConfig with 6 elements";

// Field order is the positional order of the array form, and it also indexes the seen flags in
// decode, so kFieldCount must stay last.
enum Field { AudioDirs, CatalogFile, ShowFile, IdPrefix, IdDigits, DedupeByTitle, kFieldCount };
constexpr std::array<const char*, kFieldCount> kFieldNames = {
    "audio_dirs", "catalog_file", "show_file", "id_prefix", "id_digits", "dedupe_by_title"};

// "logicx_dirs" is a second name for audio_dirs, so a file that has both keys fails as a
// duplicate; any other unknown key gives nullopt, which decode skips.
std::optional<Field> field_of(const std::string& key) {
  if (key == "logicx_dirs") return AudioDirs;
  for (int f = 0; f < kFieldCount; ++f) {
    if (key == kFieldNames[static_cast<std::size_t>(f)]) return static_cast<Field>(f);
  }
  return std::nullopt;
}

// Any JSON type other than a string sets a type error and leaves out unchanged.
bool read_string(const json::Value& v, std::string& out, json::Error& err) {
  if (!v.is_string()) {
    err = json::type_error(v, "a string");
    return false;
  }
  out = v.text;
  return true;
}

// audio_dirs replaces the list rather than appending to it, and a non-string item stops with the
// list half filled; parse_catalog_config discards c on any failure.
bool read_field(Field f, const json::Value& v, CatalogConfig& c, json::Error& err) {
  switch (f) {
    case AudioDirs: {
      if (!v.is_array()) {
        err = json::type_error(v, "a sequence");
        return false;
      }
      c.audio_dirs.clear();
      for (const auto& item : v.items) {
        std::string s;
        if (!read_string(item, s, err)) return false;
        c.audio_dirs.push_back(std::move(s));
      }
      return true;
    }
    case CatalogFile: return read_string(v, c.catalog_file, err);
    case ShowFile: return read_string(v, c.show_file, err);
    case IdPrefix: return read_string(v, c.id_prefix, err);
    case IdDigits: {
      // Only whole numbers from 0 to 4294967295 are accepted, so the cast below cannot truncate.
      auto n = json::to_unsigned(v, 0xFFFFFFFFull, "u32");
      if (!n) {
        err = std::move(n).error();
        return false;
      }
      c.id_digits = static_cast<std::uint32_t>(*n);
      return true;
    }
    case DedupeByTitle:
      if (!v.is_bool()) {
        err = json::type_error(v, "a boolean");
        return false;
      }
      c.dedupe_by_title = v.boolean;
      return true;
    case kFieldCount: break;
  }
  return false;
}

// c is reset first, so fields missing from the input take CatalogConfig's defaults. In object
// form, unknown keys are skipped, a repeated field fails at its value, and catalog_file and
// show_file must both appear. In array form there are at most six items, read by position, and at
// least three, so that show_file is present. For example, [[]] fails with "invalid length 1",
// while ["x"] fails with a type error, because items are decoded before the length is checked.
bool decode(const json::Value& root, CatalogConfig& c, json::Error& err) {
  c = CatalogConfig{};
  if (root.is_object()) {
    std::array<bool, kFieldCount> seen{};
    for (const auto& [key, value] : root.members) {
      auto f = field_of(key);
      if (!f) continue;  // unknown keys are skipped
      if (seen[*f]) {
        err = json::Error{std::string("duplicate field `") + kFieldNames[*f] + "`", value.begin};
        return false;
      }
      seen[*f] = true;
      if (!read_field(*f, value, c, err)) return false;
    }
    for (Field f : {CatalogFile, ShowFile}) {
      if (!seen[f]) {
        err = json::Error{std::string("missing field `") + kFieldNames[f] + "`", root.end};
        return false;
      }
    }
    return true;
  }
  if (root.is_array()) {
    const auto n = root.items.size();
    if (n > kFieldCount) {
      err = json::Error{"invalid length " + std::to_string(n) + ", expected " + kRecordSeq, root.end};
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!read_field(static_cast<Field>(i), root.items[i], c, err)) return false;
    }
    // CatalogFile is 1 and ShowFile is 2, so this demands at least three items.
    if (n <= CatalogFile || n <= ShowFile) {
      err = json::Error{"invalid length " + std::to_string(n) + ", expected " + kRecordSeq, root.end};
      return false;
    }
    return true;
  }
  err = json::type_error(root, kRecord);
  return false;
}

// The XDG desktop folder from user-dirs.dirs, when one is configured.
std::optional<fs::path> xdg_desktop_dir() {
  const fs::path home = home_dir();
  fs::path config_home;
  // XDG_CONFIG_HOME counts only when it is set, non-empty and absolute; otherwise ~/.config is
  // used.
  if (auto x = env_value("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) {
    config_home = *x;
  } else {
    config_home = home / ".config";
  }
  auto read = read_file(config_home / "user-dirs.dirs");
  // A missing or unreadable user-dirs.dirs means there is no XDG desktop.
  if (!read) return std::nullopt;
  const std::string& text = *read;
  std::optional<fs::path> found;
  std::size_t pos = 0;
  // Every line is scanned, and a later XDG_DESKTOP_DIR line replaces an earlier one, so the last
  // valid line wins.
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view key = "XDG_DESKTOP_DIR=";
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // The value must be in double quotes; unquoted lines are ignored.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    line = line.substr(1, line.size() - 2);
    std::string value;
    // Each backslash is dropped and the character after it is kept literally; a lone backslash at
    // the end is kept.
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    // For example, "$HOME/Desktop/" gives home/Desktop, while "$HOMEX" is skipped because the text
    // after $HOME must start with a slash.
    if (value.starts_with("$HOME")) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      while (!rest.empty() && rest.back() == '/') rest.pop_back();
      // "$HOME" alone means the user switched the desktop folder off.
      if (rest.empty()) {
        // Clears any earlier match, so a later bare "$HOME" line turns the setting off.
        found.reset();
        continue;
      }
      found = home / rest;
    } else if (!value.empty() && value.front() == '/') {
      found = fs::path(value);
    }
  }
  return found;
}

// A missing folder is created, so asking whether a folder is usable can leave a new folder on
// disk.
bool usable_folder(const fs::path& p) { return is_folder(p) || create_folders(p).ok(); }

// Whether a configuration file is there to be read. A file whose metadata cannot be read fails
// the step: taken for a missing one, it would be overwritten with an older copy or the defaults.
Result<bool> config_file_there(const fs::path& path) {
  auto kind = path_kind(path);
  if (!kind) return CoreError::io("无法读取配置 " + path_to_text(path) + ": " + error_text(kind.error()));
  return *kind == PathKind::File;
}

}  // namespace

// One audio folder under the desktop (getting it can create the desktop folder through
// desktop_dir) and the two relative workbook paths; every other field keeps CatalogConfig's own
// default.
CatalogConfig default_catalog_config() {
  CatalogConfig c;
  c.audio_dirs = {default_catalog_dir()};
  c.catalog_file = kDefaultCatalogFile;
  c.show_file = kDefaultShowFile;
  return c;
}

// JSON syntax errors and decode errors both become Internal errors with the same prefix, whereas
// read failures in load_catalog_config are Io errors.
Result<CatalogConfig> parse_catalog_config(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return CoreError::internal("配置 JSON 无效: " + root.error().text());
  json::Error err;
  CatalogConfig c;
  if (!decode(*root, c, err)) return CoreError::internal("配置 JSON 无效: " + err.text());
  return c;
}

std::string catalog_config_to_json(const CatalogConfig& c) {
  // ordered_json keeps insertion order, so the file lists its fields in Field order and always
  // writes the list under audio_dirs, never under the other key.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["audio_dirs"] = nlohmann::ordered_json::array();
  for (const auto& d : c.audio_dirs) j["audio_dirs"].push_back(d);
  j["catalog_file"] = c.catalog_file;
  j["show_file"] = c.show_file;
  j["id_prefix"] = c.id_prefix;
  j["id_digits"] = c.id_digits;
  j["dedupe_by_title"] = c.dedupe_by_title;
  // Texts are UTF-8 by construction; anything else is written replaced rather than lost.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<CatalogConfig> load_catalog_config(const fs::path& path) {
  // The file is a few hundred bytes; anything far larger is not ours and is not read whole.
  constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
  // A file over the limit is reported with its own cause text instead of the system's text.
  auto read = read_file(path, kMaxBytes);
  if (!read) {
    const std::error_code& ec = read.error();
    const std::string cause =
        ec == std::errc::file_too_large ? "the file is larger than the limit of 1 MiB" : error_text(ec);
    return CoreError::io("无法读取配置 " + path_to_text(path) + ": " + cause);
  }
  const std::string& text = *read;
  // This check runs here so that invalid bytes fail as an Io error naming the path, before the
  // parser sees them.
  if (!is_valid_utf8(text)) {
    return CoreError::io("无法读取配置 " + path_to_text(path) + ": stream did not contain valid UTF-8");
  }
  return parse_catalog_config(text);
}

// The parent folder is created first (a bare file name has none), then the file is written through
// write_file_atomic; each failure names the path involved.
Result<void> save_catalog_config(const CatalogConfig& config, const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = create_folders(parent); !made) {
      return CoreError::io("无法创建目录 " + path_to_text(parent) + ": " + error_text(made.error()));
    }
  }
  if (auto written = write_file_atomic(path, catalog_config_to_json(config)); !written) {
    return CoreError::io("无法写入配置 " + path_to_text(path) + ": " + error_text(written.error()));
  }
  return {};
}

// The lookup order is: the file in base_dir; else an older copy, looked for first under
// $KESTRUNE_ROOT/scripts, then under the desktop's parent in Desktop/kestrune/scripts, then in
// scripts relative to the working folder; else the defaults. An older copy or the defaults is
// saved to base_dir before returning, and any metadata or save failure ends the call.
Result<CatalogConfig> find_or_create_catalog_config(const fs::path& base_dir) {
  const fs::path target = base_dir / kCatalogConfigFileName;

  auto there = config_file_there(target);
  if (!there) return std::move(there).error();
  if (*there) {
    auto loaded = load_catalog_config(target);
    if (!loaded) return loaded;
    CatalogConfig c = std::move(loaded).value();
    // A show_file ending in .csv is switched to the default workbook and the change is saved back.
    // This runs only for the file in base_dir, so an adopted older copy is saved unchanged and
    // switched on a later call.
    if (c.show_file.ends_with(".csv")) {
      c.show_file = kDefaultShowFile;
      if (auto r = save_catalog_config(c, target); !r) return std::move(r).error();
    }
    return c;
  }

  // An older layout kept the file elsewhere; adopt the first one found.
  std::optional<fs::path> older;
  auto take_if_there = [&](fs::path p) -> Result<void> {
    auto there = config_file_there(p);
    if (!there) return std::move(there).error();
    if (*there) older = std::move(p);
    return {};
  };
  if (auto root = env_text("KESTRUNE_ROOT")) {
    if (auto r = take_if_there(fs::path(*root) / "scripts" / kCatalogConfigFileName); !r) return std::move(r).error();
  }
  if (!older) {
    const fs::path desk = desktop_dir();
    // For example, a desktop of /home/u/Desktop gives /home/u, while a desktop that is only a root
    // falls back to the home folder.
    const fs::path parent = desk.has_relative_path() ? desk.parent_path() : home_dir();
    if (auto r = take_if_there(parent / "Desktop" / "kestrune" / "scripts" / kCatalogConfigFileName); !r) {
      return std::move(r).error();
    }
  }
  if (!older) {
    if (auto r = take_if_there(fs::path("scripts") / kCatalogConfigFileName); !r) return std::move(r).error();
  }
  if (older) {
    auto loaded = load_catalog_config(*older);
    if (!loaded) return loaded;
    // The adopted copy is written to base_dir so that later calls find it there first.
    if (auto r = save_catalog_config(loaded.value(), target); !r) return std::move(r).error();
    return loaded;
  }

  CatalogConfig c = default_catalog_config();
  if (auto r = save_catalog_config(c, target); !r) return std::move(r).error();
  return c;
}

// The candidates, in order, are: the XDG desktop, $OneDrive/Desktop, $USERPROFILE/Desktop and
// $USERPROFILE/OneDrive/Desktop; each must exist or be creatable. The final fallback,
// home/Desktop, is returned without that check.
fs::path desktop_dir() {
  if (auto xdg = xdg_desktop_dir(); xdg && usable_folder(*xdg)) return *xdg;
  if (auto one = env_text("OneDrive")) {
    fs::path p = fs::path(*one) / "Desktop";
    if (usable_folder(p)) return p;
  }
  if (auto profile = env_text("USERPROFILE")) {
    fs::path p = fs::path(*profile) / "Desktop";
    if (usable_folder(p)) return p;
    fs::path q = fs::path(*profile) / "OneDrive" / "Desktop";
    if (usable_folder(q)) return q;
  }
  return home_dir() / "Desktop";
}

// This is the text form of desktop_dir()/总歌单, so calling it can create the desktop folder.
std::string default_catalog_dir() { return path_to_text(desktop_dir() / "总歌单"); }

}  // namespace kestrune::core
