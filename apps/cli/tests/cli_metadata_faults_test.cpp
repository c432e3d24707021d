// A metadata read that fails (a flaky stick, a lost network share) under each step that would
// write when it took the path for a missing one: the sync's old catalog and audio folder, the
// catalog configuration and the pedal configuration with their older places. Through the real
// console driver, with the failure made by the core's fault shim.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver_lines.hpp"
#include "kestrune/core/catalog/workbook.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

constexpr const char* kEio = "Input/output error";
constexpr const char* kNoDisplay =
    "踩钉热键未启动: 无法连接显示服务器: cannot open X display (DISPLAY is not set)";

fs::path cli_binary() { return fs::read_symlink("/proc/self/exe").parent_path() / "kestrune-cli"; }

// Every regular file under `root` with its bytes.
std::map<fs::path, std::string> files_under(const fs::path& root) {
  std::map<fs::path, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[e.path()] = read_file(e.path());
  }
  return files;
}

// One user's files, as hand edits leave them: a catalog whose titles and show numbers were typed
// in, a catalog configuration with a key of their own, a pedal configuration that is switched off
// and uses other keys.
struct World {
  explicit World(const fs::path& at) : root(at) {
    // With the setlist's folder there, the resolution reads the audio folder once, before the sync.
    fs::create_directories(audio / "setlists");
    for (const char* song : {"1 晨光.mp3", "2 夜曲.mp3", "3 归途.mp3"}) write_file(audio / song, "x");
    write_file(catalog_config, "{\n  \"audio_dirs\": [\"" + audio.string() +
                                   "\"],\n  \"catalog_file\": \"catalogs/总歌单.xlsx\",\n"
                                   "  \"show_file\": \"setlists/本场演出.xlsx\",\n  \"note\": \"mine\"\n}");
    write_file(hotkey_config, kHotkeys);
  }

  // The catalog of the three songs, titles and show numbers typed by hand.
  bool write_catalog() const {
    fs::create_directories(catalog.parent_path());
    auto wb = core::WorkbookWriter::create(catalog);
    if (!wb) return false;
    auto sheet = wb->add_worksheet("总歌单");
    if (!sheet) return false;
    const std::vector<std::vector<std::string>> rows = {
        {"歌曲ID", "歌名", "素材路径", "演出序号"},
        {"T001", "晨光（现场版）", (audio / "1 晨光.mp3").string(), "2"},
        {"T002", "夜曲", (audio / "2 夜曲.mp3").string(), "1"},
        {"T003", "归途 encore", (audio / "3 归途.mp3").string(), "3"}};
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
      for (std::uint16_t c = 0; c < rows[r].size(); ++c) {
        if (!wb->write_text(*sheet, r, c, rows[r][c])) return false;
      }
    }
    return core::save_workbook(std::move(*wb), catalog).ok();
  }

  static constexpr const char* kHotkeys =
      "{\"enabled\": false, \"prev_key\": \"f13\", \"next_key\": \"f14\", \"play_key\": \"f15\", "
      "\"stop_key\": \"f16\"}";

  fs::path root;
  fs::path base = root / "base";
  fs::path audio = root / "audio";
  fs::path catalog = audio / "catalogs" / "总歌单.xlsx";
  fs::path catalog_config = base / "config.catalog.json";
  fs::path hotkey_config = base / "config.hotkey.json";
  fs::path older_root = root / "old";  // KESTRUNE_ROOT
  fs::path older_catalog_config = older_root / "scripts" / "config.catalog.json";
  fs::path older_hotkey_config = "scripts/config.hotkey.json";  // under the working folder
  fs::path setlist = audio / "setlists" / "本场演出.xlsx";
};

// The driver's environment in the world, with the fault shim preloaded (and no fault yet).
std::map<std::string, std::optional<std::string>> shim_environment(const World& w) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {
      {"HOME", (w.root / "home").string()},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"XDG_DATA_HOME", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"SDL_AUDIODRIVER", "dummy"},
      {"KESTRUNE_ROOT", w.older_root.string()},
      {"LD_PRELOAD", KESTRUNE_LISTING_SHIM},
      // The shim is no sanitized library: it may come before the sanitizer's runtime.
      {"ASAN_OPTIONS",
       std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0"},
  };
}

// Only "no such file" and "not a directory" mean absent. Any other failure to read a path's
// metadata fails the step with the path and the system's text, and no file is written: neither
// the catalog, whose hand edits a sync without its rows would lose, nor a configuration, which a
// start would otherwise replace with the defaults. The pedal goes on with the defaults in memory
// (switched on, so without a display it says why it did not start).
TEST(MetadataFaults, UnreadableMetadataFailsTheStepAndLeavesEveryFileAsItWas) {
  ASSERT_TRUE(fs::exists(cli_binary())) << cli_binary();
  test_support::TempDir temp("kestrune-metadata-faults");
  struct Case {
    const char* name;
    const char* command;
    fs::path World::*failing;        // the path whose metadata read fails
    int nth;                         // which read of it (the resolution has read the audio folder
                                     // once), or 0 for every read
    fs::path World::*absent;         // a file the user does not have here, or nullptr
    std::vector<std::string> lines;  // standard error, "{}" standing for the failing path
  };
  const std::string eio = kEio;
  const Case cases[] = {
      {"the sync's old catalog", "sync", &World::catalog, 1, nullptr,
       {"内部: 无法读取已有总歌单 {}:", "IO: 无法读取 {}: " + eio}},
      {"the sync's audio folder", "sync", &World::audio, 2, nullptr, {"IO: 无法读取目录 {}: " + eio}},
      {"an audio folder that never answers", "paths", &World::audio, 0, nullptr,
       {"IO: 无法创建总歌单目录 {}: " + eio}},
      {"config.catalog.json", "paths", &World::catalog_config, 1, nullptr, {"IO: 无法读取配置 {}: " + eio}},
      {"the older config.catalog.json", "paths", &World::older_catalog_config, 1, &World::catalog_config,
       {"IO: 无法读取配置 {}: " + eio}},
      {"config.hotkey.json", "pedal", &World::hotkey_config, 1, nullptr,
       {"热键配置加载失败: 无法读取 {}: " + eio + " (os error 5)", kNoDisplay}},
      {"the older config.hotkey.json", "pedal", &World::older_hotkey_config, 1, &World::hotkey_config,
       {"热键配置加载失败: 无法读取 {}: " + eio + " (os error 5)", kNoDisplay}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const World w(temp.path() / std::to_string(++run));
    ASSERT_TRUE(w.write_catalog());
    write_file(w.older_catalog_config, "{\"catalog_file\": \"old.xlsx\", \"show_file\": \"old-show.xlsx\"}");
    write_file(w.root / w.older_hotkey_config, World::kHotkeys);
    if (c.absent) fs::remove(w.*c.absent);
    const fs::path failing = w.*c.failing;
    std::vector<std::string> lines = c.lines;
    for (auto& line : lines) {
      if (auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, failing.string());
    }
    const auto before = files_under(w.root);

    auto changes = shim_environment(w);
    changes["KESTRUNE_FAIL_STAT"] = failing.string();
    changes["KESTRUNE_FAIL_STAT_AT"] = c.nth ? std::optional(std::to_string(c.nth)) : std::nullopt;
    const auto env = test_support::environment_with(changes);
    const auto ran = test_support::run({cli_binary().string(), "--base", w.base.string(), c.command},
                                       {.env = env, .cwd = w.root, .limit = std::chrono::seconds(60)});
    ASSERT_FALSE(ran.timed_out);
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_EQ(own_lines(ran.err), lines) << ran.err;
    EXPECT_EQ(ran.out, "");
    const auto after = files_under(w.root);
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [path, bytes] : before) {
      auto now = after.find(path);
      ASSERT_NE(now, after.end()) << path;
      EXPECT_TRUE(now->second == bytes) << path << " was rewritten";
    }
    for (const auto& [path, bytes] : after) EXPECT_TRUE(before.count(path)) << path << " was written";
  }
}

// Every entry under `root`, links not followed: a file's bytes, a link's target, a folder.
std::map<fs::path, std::string> entries_under(const fs::path& root) {
  std::map<fs::path, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) {
      entries[e.path()] = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      entries[e.path()] = read_file(e.path());
    } else {
      entries[e.path()] = "folder";
    }
  }
  return entries;
}

// A file saved through a symbolic link to a file elsewhere: the catalog (sync), the setlist
// (build), the catalog configuration that a start rewrites (paths). When the link's metadata,
// its resolution or the old file's mode cannot be read, the save fails with the link's path and
// the system's text, and the link, the file it points to (bytes and mode) and its folders are as
// they were: a save that took the link for a plain file would put a regular file in its place and
// leave the old content behind it, one without the mode would give a private file the default.
TEST(MetadataFaults, SaveThroughALinkThatCannotBeExaminedFails) {
  ASSERT_TRUE(fs::exists(cli_binary())) << cli_binary();
  test_support::TempDir temp("kestrune-link-faults");
  enum class Fault { LinkStat, LinkRealpath, LinkedFileStat };
  struct Case {
    const char* name;
    const char* command;
    fs::path World::*saved;  // the file the command saves, made a link to a file elsewhere
    Fault fault;
    int nth;  // which metadata read of the link or the linked file fails
  };
  // The sync reads the old catalog through the link three times before it writes, the start the
  // configuration twice. A workbook save looks at the link twice (for the writer's temporary name
  // beside the linked file, then as the save begins), the configuration's save once, each time
  // with lstat, stat and realpath. The linked file is looked at once as the save begins and twice
  // as it ends (what it is, then its mode).
  const Case cases[] = {
      {"the catalog link's lstat for the writer", "sync", &World::catalog, Fault::LinkStat, 4},
      {"the catalog link's stat for the writer", "sync", &World::catalog, Fault::LinkStat, 5},
      {"the catalog link's lstat for the save", "sync", &World::catalog, Fault::LinkStat, 6},
      {"the catalog link's stat for the save", "sync", &World::catalog, Fault::LinkStat, 7},
      {"the catalog link's realpath", "sync", &World::catalog, Fault::LinkRealpath, 0},
      {"the old catalog's mode", "sync", &World::catalog, Fault::LinkedFileStat, 3},
      {"the setlist link's lstat for the save", "build", &World::setlist, Fault::LinkStat, 3},
      {"the setlist link's realpath", "build", &World::setlist, Fault::LinkRealpath, 0},
      {"the old setlist's mode", "build", &World::setlist, Fault::LinkedFileStat, 3},
      {"the configuration link's lstat", "paths", &World::catalog_config, Fault::LinkStat, 3},
      {"the configuration link's stat", "paths", &World::catalog_config, Fault::LinkStat, 4},
      {"the configuration link's realpath", "paths", &World::catalog_config, Fault::LinkRealpath, 0},
      {"the old configuration's mode", "paths", &World::catalog_config, Fault::LinkedFileStat, 3},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const World w(temp.path() / std::to_string(++run));
    ASSERT_TRUE(w.write_catalog());
    const auto plain_env = test_support::environment_with(shim_environment(w));
    const auto driver = [&](const char* command, const std::vector<std::string>& env) {
      return test_support::run({cli_binary().string(), "--base", w.base.string(), command},
                               {.env = env, .cwd = w.root, .limit = std::chrono::seconds(60)});
    };
    if (c.saved == &World::setlist) {
      const auto built = driver("build", plain_env);  // the previous show's setlist
      ASSERT_EQ(built.status, 0) << built.err;
    }
    if (c.saved == &World::catalog_config) {
      // A setlist under its old .csv name, which a start renames in the configuration.
      write_file(w.catalog_config, "{\n  \"audio_dirs\": [\"" + w.audio.string() +
                                       "\"],\n  \"catalog_file\": \"catalogs/总歌单.xlsx\",\n"
                                       "  \"show_file\": \"setlists/本场演出.csv\"\n}");
    }
    const fs::path link = w.*c.saved;
    const fs::path linked = w.root / "elsewhere" / link.filename();
    fs::create_directories(linked.parent_path());
    fs::rename(link, linked);
    fs::create_symlink(linked, link);
    fs::permissions(linked, fs::perms::owner_read | fs::perms::owner_write);
    const auto before = entries_under(w.root);

    auto changes = shim_environment(w);
    if (c.fault == Fault::LinkRealpath) {
      changes["KESTRUNE_FAIL_REALPATH"] = link.string();
    } else {
      changes["KESTRUNE_FAIL_STAT"] = (c.fault == Fault::LinkStat ? link : linked).string();
      changes["KESTRUNE_FAIL_STAT_AT"] = std::to_string(c.nth);
    }
    const auto ran = driver(c.command, test_support::environment_with(changes));
    ASSERT_FALSE(ran.timed_out);
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    const std::string failed = c.saved == &World::catalog_config ? "IO: 无法写入配置 " : "IO: 无法写入 ";
    EXPECT_EQ(own_lines(ran.err), std::vector<std::string>{failed + link.string() + ": " + kEio}) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(fs::is_symlink(link)) << link << " was replaced";
    EXPECT_EQ(fs::status(linked).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const auto after = entries_under(w.root);
    for (const auto& [path, what] : before) {
      auto now = after.find(path);
      ASSERT_NE(now, after.end()) << path << " is gone";
      EXPECT_TRUE(now->second == what) << path << " changed";
    }
    for (const auto& [path, what] : after) EXPECT_TRUE(before.count(path)) << path << " was written";
  }
}

}  // namespace
}  // namespace kestrune::cli
