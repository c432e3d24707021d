// config.catalog.json: reading, the written layout, the configuration step and the desktop folder.
#include <gtest/gtest.h>

#include <fstream>

#include "core_test_env.hpp"
#include "kestrune/core/catalog/catalog_config.hpp"
#include "kestrune/core/home.hpp"

namespace kestrune::core {
namespace {

using testing::TempWorld;
namespace fs = std::filesystem;

// The prefix of every refusal message from parse_catalog_config; the cases below add only what
// follows it.
const std::string kInvalid = "配置 JSON 无效: ";

// Returns "(accepted)" for text that parses, so a wrongly accepted case shows up as a mismatch
// instead of reading error() of a success. Every refusal must be of kind Internal.
std::string parse_error(const std::string& text) {
  auto r = parse_catalog_config(text);
  if (r) return "(accepted)";
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  return r.error().message();
}

// Only the two file names are required. The rest default to no folders, prefix "T", 3 digits and
// dedupe on.
TEST(CatalogConfigRead, ObjectAndArrayForms) {
  auto minimal = parse_catalog_config(R"({"catalog_file": "c.xlsx", "show_file": "s.xlsx"})");
  ASSERT_TRUE(minimal) << minimal.error().display();
  EXPECT_TRUE(minimal->audio_dirs.empty());
  EXPECT_EQ(minimal->id_prefix, "T");
  EXPECT_EQ(minimal->id_digits, 3u);
  EXPECT_TRUE(minimal->dedupe_by_title);

  // Leading CR/LF/tab whitespace is fine and logicx_dirs fills audio_dirs. Unknown keys are
  // ignored even when repeated, and key names are case-sensitive, so "Audio_Dirs": 7 is just
  // unknown. Folder strings are kept untrimmed, and an empty prefix and 0 digits are accepted.
  auto full = parse_catalog_config(
      " \r\n\t{\"logicx_dirs\": [\" ~/a \", \"b\"], \"x\": {\"y\": [1, null]}, \"x\": 2, \"catalog_file\": \"c\","
      " \"show_file\": \"s\", \"id_prefix\": \"\", \"id_digits\": 0, \"dedupe_by_title\": false,"
      " \"Audio_Dirs\": 7}\n");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->audio_dirs, (std::vector<std::string>{" ~/a ", "b"}));
  EXPECT_EQ(full->id_prefix, "");
  EXPECT_EQ(full->id_digits, 0u);
  EXPECT_FALSE(full->dedupe_by_title);

  // id_digits takes the whole u32 range; 4294967296 is refused below.
  auto max = parse_catalog_config(R"({"catalog_file": "c", "show_file": "s", "id_digits": 4294967295})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->id_digits, 4294967295u);

  // The array form is positional in field order. Three elements are enough, with the rest
  // defaulting as in the object form, and six set every field.
  auto arr3 = parse_catalog_config(R"([[], "c", "s"])");
  ASSERT_TRUE(arr3);
  EXPECT_EQ(arr3->catalog_file, "c");
  EXPECT_EQ(arr3->id_prefix, "T");
  auto arr6 = parse_catalog_config(R"([["d"], "c", "s", "P", 5, false])");
  ASSERT_TRUE(arr6);
  EXPECT_EQ(arr6.value(), (CatalogConfig{{"d"}, "c", "s", "P", 5, false}));
}

// Columns count from 1 on the given line. ok_tail is 37 characters long, so after "{" + ok_tail +
// ", \"id_digits\": " a value starts at column 38 + 2 + 11 + 2 + 1 = 54; that is where bad values
// and a repeated show_file are reported. A missing field is reported just past the closing brace,
// for example column 3 for "{}". A byte order mark is refused, and logicx_dirs counts as
// audio_dirs for duplicates.
TEST(CatalogConfigRead, RefusalsNameTheFaultWithLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string ok_tail = R"("catalog_file": "c", "show_file": "s")";
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"\xEF\xBB\xBF{" + ok_tail + "}", "expected value at line 1 column 1"},
      {"{" + ok_tail + "} x", "trailing characters at line 1 column 41"},
      {"{" + ok_tail + "}\n{}", "trailing characters at line 2 column 1"},
      {"{\"catalog_file\": \"c\"}", "missing field `show_file` at line 1 column 22"},
      {"{}", "missing field `catalog_file` at line 1 column 3"},
      {"{\"audio_dirs\": [],\n \"logicx_dirs\": [], " + ok_tail + "}",
       "duplicate field `audio_dirs` at line 2 column 17"},
      {"{\"logicx_dirs\": [], \"logicx_dirs\": [], " + ok_tail + "}",
       "duplicate field `audio_dirs` at line 1 column 36"},
      {"{" + ok_tail + ", \"show_file\": \"t\"}", "duplicate field `show_file` at line 1 column 54"},
      {"{" + ok_tail + ", \"id_digits\": 3.0}", "invalid type: floating point `3.0`, expected u32 at line 1 column 54"},
      {"{" + ok_tail + ", \"id_digits\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 54"},
      {"{" + ok_tail + ", \"id_digits\": 4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {"{" + ok_tail + ", \"id_digits\": \"3\"}", "invalid type: string \"3\", expected u32 at line 1 column 54"},
      {"{" + ok_tail + ", \"id_prefix\": null}", "invalid type: null, expected a string at line 1 column 54"},
      {"{" + ok_tail + ", \"dedupe_by_title\": 1}",
       "invalid type: integer `1`, expected a boolean at line 1 column 60"},
      {"{\"audio_dirs\": \"d\", " + ok_tail + "}", "invalid type: string \"d\", expected a sequence at line 1 column 16"},
      {"{\"audio_dirs\": [\"d\", 1], " + ok_tail + "}", "invalid type: integer `1`, expected a string at line 1 column 22"},
      {"\"cfg\"", "invalid type: string \"cfg\", expected struct CatalogConfig at line 1 column 1"},
      {"[[], \"c\"]", "invalid length 2, expected struct CatalogConfig with 6 elements at line 1 column 10"},
      {"[]", "invalid length 0, expected struct CatalogConfig with 6 elements at line 1 column 3"},
      {R"([[], "c", "s", "T", 3, true, 1])",
       "invalid length 7, expected struct CatalogConfig with 6 elements at line 1 column 32"},
      {"{" + ok_tail + ", \"unknown\": [1,]}", "trailing comma at line 1 column 55"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), kInvalid + c.message) << c.text;
}

TEST(CatalogConfigWrite, ExactLayoutAndRoundTrip) {
  CatalogConfig c{{"C:\\音乐\\总歌单", "/m \"x\"", "tab\tctl\x1f"}, "catalogs/总歌单.xlsx", "s.xlsx", "T", 4294967295u, false};
  const std::string text = catalog_config_to_json(c);
  EXPECT_EQ(text,
            "{\n"
            "  \"audio_dirs\": [\n"
            "    \"C:\\\\音乐\\\\总歌单\",\n"
            "    \"/m \\\"x\\\"\",\n"
            "    \"tab\\tctl\\u001f\"\n"
            "  ],\n"
            "  \"catalog_file\": \"catalogs/总歌单.xlsx\",\n"
            "  \"show_file\": \"s.xlsx\",\n"
            "  \"id_prefix\": \"T\",\n"
            "  \"id_digits\": 4294967295,\n"
            "  \"dedupe_by_title\": false\n"
            "}");
  auto back = parse_catalog_config(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), c);

  // An empty folder list is written as [] on one line.
  CatalogConfig empty{{}, "c", "s", "", 0, true};
  EXPECT_EQ(catalog_config_to_json(empty),
            "{\n  \"audio_dirs\": [],\n  \"catalog_file\": \"c\",\n  \"show_file\": \"s\",\n"
            "  \"id_prefix\": \"\",\n  \"id_digits\": 0,\n  \"dedupe_by_title\": true\n}");
}

// base() is where find_or_create_catalog_config keeps config.catalog.json. tagged() gives an
// older-style record (logicx_dirs plus an unknown key) whose catalog name tells the copies apart.
class CatalogConfigFiles : public TempWorld {
 protected:
  fs::path base() const { return root / "data"; }
  fs::path cfg() const { return base() / "config.catalog.json"; }
  static std::string tagged(const std::string& catalog) {
    return "{\"logicx_dirs\": [\"/m\"], \"extra\": 1, \"catalog_file\": \"" + catalog +
           "\", \"show_file\": \"s.xlsx\"}";
  }
};

// A missing file gives the system's error text. A 0xFF byte, which is not valid UTF-8, is reported
// as a read failure of kind Io rather than as a JSON error.
TEST_F(CatalogConfigFiles, LoadAndSaveFailures) {
  auto missing = load_catalog_config(root / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::io("无法读取配置 " + (root / "nope.json").string() + ": No such file or directory"));

  write(cfg(), "{\"catalog_file\": \"\xFF\", \"show_file\": \"s\"}");
  auto bad = load_catalog_config(cfg());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(bad.error().message().starts_with("无法读取配置 " + cfg().string() + ": "));

  // A file where the parent folder should be.
  write(root / "blocker", "x");
  // Fails while creating root/blocker/sub, because blocker is a file.
  auto r = save_catalog_config(default_catalog_config(), root / "blocker" / "sub" / "config.catalog.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(r.error().message().starts_with("无法创建目录 " + (root / "blocker" / "sub").string() + ": "))
      << r.error().message();

  // Saving creates missing parents and replaces the content.
  auto deep = root / "a" / "b" / "config.catalog.json";
  ASSERT_TRUE(save_catalog_config(CatalogConfig{{}, "c", "s"}, deep));
  ASSERT_TRUE(save_catalog_config(CatalogConfig{{"x"}, "c2", "s2"}, deep));
  EXPECT_EQ(load_catalog_config(deep).value(), (CatalogConfig{{"x"}, "c2", "s2"}));
  // Exactly one entry: the two saves leave no temporary file beside the config.
  EXPECT_EQ(std::distance(fs::directory_iterator(deep.parent_path()), fs::directory_iterator()), 1);
}

// A valid record padded by an unknown key holding `padding` bytes of numbers.
void write_padded_config(const fs::path& path, std::size_t padding) {
  std::ofstream out(path, std::ios::binary);
  out << R"({"catalog_file": "c", "show_file": "s", "x": [1)";
  // 32768 pairs of ",1" make a 65536-byte chunk. The loop writes whole chunks until at least
  // `padding` bytes are out, so the padding is `padding` rounded up to a multiple of 65536.
  const std::string chunk = [] {
    std::string c;
    for (int i = 0; i < 32768; ++i) c += ",1";
    return c;
  }();
  for (std::size_t n = 0; n < padding; n += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  out << "]}";
}

// Both paths are refused with an Io error naming the reason. find_or_create_catalog_config passes
// the size error on and leaves the 100 MiB file in place.
TEST_F(CatalogConfigFiles, OversizedOrEndlessFilesAreRefusedBeforeTheyAreReadWhole) {
  fs::create_directories(base());
  write_padded_config(cfg(), std::size_t{100} << 20);
  const std::string too_large = ": the file is larger than the limit of 1 MiB";
  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {cfg(), "无法读取配置 " + cfg().string() + too_large},  // 100 MB
      {"/dev/zero", "无法读取配置 /dev/zero: 不是普通文件"},  // a device is never read
  };
  for (const auto& c : cases) {
    auto r = load_catalog_config(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), CoreError::io(c.message));
  }
  auto step = find_or_create_catalog_config(base());
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), CoreError::io(cases[0].message));
  EXPECT_GT(fs::file_size(cfg()), std::uintmax_t{100} << 20) << "the file is left as it was";

  // Just under the limit still reads.
  write_padded_config(cfg(), (std::size_t{1} << 20) - 65536 - 100);
  ASSERT_LE(fs::file_size(cfg()), std::uintmax_t{1} << 20);
  auto fits = load_catalog_config(cfg());
  ASSERT_TRUE(fits) << fits.error().display();
  EXPECT_EQ(fits->catalog_file, "c");
}

// With no file in base(), the defaults are used, with the catalog folder under home/Desktop, and
// saved in the to_json layout.
TEST_F(CatalogConfigFiles, FirstRunCreatesTheDefaultFileByteForByte) {
  auto r = find_or_create_catalog_config(base());
  ASSERT_TRUE(r) << r.error().display();
  const std::string dir = (home / "Desktop" / "总歌单").string();
  EXPECT_EQ(r.value(), (CatalogConfig{{dir}, "catalogs/总歌单.xlsx", "setlists/本场演出.xlsx", "T", 3, true}));
  EXPECT_EQ(read(cfg()), "{\n  \"audio_dirs\": [\n    \"" + dir +
                             "\"\n  ],\n  \"catalog_file\": \"catalogs/总歌单.xlsx\",\n"
                             "  \"show_file\": \"setlists/本场演出.xlsx\",\n  \"id_prefix\": \"T\",\n"
                             "  \"id_digits\": 3,\n  \"dedupe_by_title\": true\n}");
  // The second run reads what the first one saved.
  write(cfg(), R"({"catalog_file": "mine.xlsx", "show_file": "s.xlsx", "other": true})");
  // A file already in base() is read as it is and not rewritten, even though it holds an unknown
  // key and lacks the optional fields.
  auto again = find_or_create_catalog_config(base());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->catalog_file, "mine.xlsx");
  EXPECT_EQ(read(cfg()), R"({"catalog_file": "mine.xlsx", "show_file": "s.xlsx", "other": true})");
}

// A show_file ending exactly in lower-case ".csv" is replaced by the default, and the whole file
// is rewritten in the to_json layout. That rewrite also turns logicx_dirs into audio_dirs and
// drops the unknown key.
TEST_F(CatalogConfigFiles, CsvShowFileIsRepairedOnlyForExactLowerCaseEnd) {
  write(cfg(), R"({"logicx_dirs": ["/m"], "catalog_file": "c.xlsx", "show_file": "out/本场.csv", "k": 1})");
  auto r = find_or_create_catalog_config(base());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->show_file, "setlists/本场演出.xlsx");
  EXPECT_EQ(read(cfg()), catalog_config_to_json(CatalogConfig{{"/m"}, "c.xlsx", "setlists/本场演出.xlsx"}));

  // Upper case, a trailing space or no dot: the name is kept and the file is left byte for byte.
  for (const std::string show : {"out/本场.CSV", "out/本场.csv ", "csv"}) {
    const std::string text = R"({"catalog_file": "c.xlsx", "show_file": ")" + show + "\"}";
    write(cfg(), text);
    auto kept = find_or_create_catalog_config(base());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->show_file, show);
    EXPECT_EQ(read(cfg()), text);
  }
}

// The .csv show_file forces a rewrite, which fails under a 64-byte file size limit. The old text
// stays, and no temporary file is left in base().
TEST_F(CatalogConfigFiles, FailedRewriteKeepsThePreviousFile) {
  const std::string text = R"({"catalog_file": "catalogs/总歌单.xlsx", "show_file": "setlists/本场演出.csv", "note": "keep me"})";
  write(cfg(), text);
  // Declared outside the block so that the checks run after `full` has gone out of scope.
  std::optional<Result<CatalogConfig>> r;
  {
    testing::FileSizeLimit full(64);
    r.emplace(find_or_create_catalog_config(base()));
  }
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), CoreError::io("无法写入配置 " + cfg().string() + ": File too large"));
  EXPECT_EQ(read(cfg()), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(base()), fs::directory_iterator()), 1);
}

// Without a file in base(), older locations are tried in this order: KESTRUNE_ROOT/scripts,
// home/Desktop/kestrune/scripts, then the working folder's scripts/. The first one found is copied
// to base() in the to_json layout, with the unknown key dropped and logicx_dirs as audio_dirs.
TEST_F(CatalogConfigFiles, OlderLocationsAreAdoptedInOrder) {
  const fs::path older_root = root / "old-root";
  const fs::path from_root = older_root / "scripts" / "config.catalog.json";
  const fs::path from_desktop = home / "Desktop" / "kestrune" / "scripts" / "config.catalog.json";
  const fs::path from_cwd = cwd / "scripts" / "config.catalog.json";
  write(from_root, tagged("root.xlsx"));
  write(from_desktop, tagged("desktop.xlsx"));
  write(from_cwd, tagged("cwd.csv"));
  env.set("KESTRUNE_ROOT", older_root.string());

  // Removes the copy first, so each call is a first run again.
  auto expect_adopted = [&](const std::string& catalog) {
    fs::remove(cfg());
    auto r = find_or_create_catalog_config(base());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->catalog_file, catalog);
    EXPECT_EQ(read(cfg()), catalog_config_to_json(CatalogConfig{{"/m"}, catalog, "s.xlsx"}));
  };
  expect_adopted("root.xlsx");
  EXPECT_EQ(read(from_root), tagged("root.xlsx"));  // the older file is left as it was
  // The next run reads the copy, not the older file.
  write(from_root, tagged("changed.xlsx"));
  // The copy in base() now wins over the changed older file.
  EXPECT_EQ(find_or_create_catalog_config(base())->catalog_file, "root.xlsx");

  fs::remove(from_root);
  expect_adopted("desktop.xlsx");
  env.set("KESTRUNE_ROOT", "\xFF");  // not valid Unicode: skipped
  write(from_root, tagged("root.xlsx"));
  // The rewritten root file is not reached, because KESTRUNE_ROOT is skipped.
  expect_adopted("desktop.xlsx");
  fs::remove(from_desktop);
  expect_adopted("cwd.csv");  // adopted as it is; the ".csv" repair waits for the next run
  // Only show_file gets the .csv repair, so catalog_file stays "cwd.csv" on the next run too.
  EXPECT_EQ(find_or_create_catalog_config(base())->catalog_file, "cwd.csv");

  // An empty KESTRUNE_ROOT names the working folder's scripts/ as well.
  env.set("KESTRUNE_ROOT", "");
  expect_adopted("cwd.csv");
}

// A broken file in base() is an error: the older file in scripts/ is not tried, and the broken
// file stays as it was.
TEST_F(CatalogConfigFiles, BrokenFilesFailWithoutFallback) {
  write(cwd / "scripts" / "config.catalog.json", tagged("cwd.xlsx"));
  write(cfg(), "{\"catalog_file\": ");
  auto r = find_or_create_catalog_config(base());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "内部: 配置 JSON 无效: EOF while parsing a value at line 1 column 18");
  EXPECT_EQ(read(cfg()), "{\"catalog_file\": ");

  fs::remove(cfg());
  write(cwd / "scripts" / "config.catalog.json", "[1]");
  // With no file in base(), a broken older file fails the same way: [1] is refused with kind
  // Internal, and nothing is created.
  auto older = find_or_create_catalog_config(base());
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind(), ErrorKind::Internal);
  EXPECT_FALSE(fs::exists(cfg()));
}

// A folder at the file's path makes the adopting write fail with Io, and the folder remains.
TEST_F(CatalogConfigFiles, FolderNamedLikeTheFileIsNotTheFile) {
  fs::create_directories(cfg());
  write(cwd / "scripts" / "config.catalog.json", tagged("cwd.xlsx"));
  auto r = find_or_create_catalog_config(base());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(r.error().message().starts_with("无法写入配置 " + cfg().string() + ": ")) << r.error().message();
  EXPECT_TRUE(fs::is_directory(cfg()));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(base()), fs::directory_iterator()), 1);

  fs::remove(cwd / "scripts" / "config.catalog.json");
  // Without an older file, saving the defaults fails at the same write.
  auto defaults = find_or_create_catalog_config(base());
  ASSERT_FALSE(defaults);
  EXPECT_TRUE(defaults.error().message().starts_with("无法写入配置 ")) << defaults.error().message();
}

// config.catalog.json as a link to a FIFO, a device or a socket: reading answers at once, and
// neither the save nor the first-run step replaces the node.
TEST_F(CatalogConfigFiles, FifoDeviceOrSocketIsNeitherReadNorReplaced) {
  // Set by make_special_nodes when it could make a device node. The skip comes after the loop, so
  // the FIFO and socket are still checked.
  bool device = false;
  const auto nodes = testing::make_special_nodes(root / "nodes", device);
  fs::create_directories(base());
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.kind);
    // Comparing the node's identity before and after shows it was never replaced; cfg() must stay
    // a link and be the only entry in base().
    const auto before = testing::node_identity(node.path);
    fs::remove(cfg());
    fs::create_symlink(node.path, cfg());
    EXPECT_EQ(load_catalog_config(cfg()).error(), CoreError::io("无法读取配置 " + cfg().string() + ": 不是普通文件"));
    EXPECT_EQ(save_catalog_config(default_catalog_config(), cfg()).error(),
              CoreError::io("无法写入配置 " + cfg().string() + ": 不是普通文件"));
    auto step = find_or_create_catalog_config(base());
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error(), CoreError::io("无法写入配置 " + cfg().string() + ": 不是普通文件"));
    EXPECT_EQ(testing::node_identity(node.path), before);
    EXPECT_TRUE(fs::is_symlink(cfg()));
    EXPECT_EQ(std::distance(fs::directory_iterator(base()), fs::directory_iterator()), 1);
  }
  if (!device) GTEST_SKIP() << "no device node: mknod needs root (FIFO and socket were checked)";
}

TEST_F(CatalogConfigFiles, DesktopCandidatesInOrder) {
  // Nothing configured: home/Desktop, neither tested nor created.
  EXPECT_EQ(desktop_dir(), home / "Desktop");
  EXPECT_FALSE(fs::exists(home / "Desktop"));
  EXPECT_EQ(default_catalog_dir(), (home / "Desktop" / "总歌单").string());

  // USERPROFILE: its Desktop, created; when a file is in the way, its OneDrive/Desktop.
  const fs::path profile = root / "profile";
  env.set("USERPROFILE", profile.string());
  EXPECT_EQ(desktop_dir(), profile / "Desktop");
  EXPECT_TRUE(fs::is_directory(profile / "Desktop"));
  fs::remove(profile / "Desktop");
  write(profile / "Desktop", "file");
  EXPECT_EQ(desktop_dir(), profile / "OneDrive" / "Desktop");
  EXPECT_TRUE(fs::is_directory(profile / "OneDrive" / "Desktop"));

  // OneDrive comes before USERPROFILE; a value that is not valid Unicode is skipped.
  env.set("OneDrive", (root / "one\xFF").string());
  EXPECT_EQ(desktop_dir(), profile / "OneDrive" / "Desktop");
  env.set("OneDrive", (root / "one").string());
  EXPECT_EQ(desktop_dir(), root / "one" / "Desktop");

  // The XDG desktop folder comes first, with $HOME expanded.
  write(xdg / "user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
  EXPECT_EQ(desktop_dir(), home / "桌面");
  EXPECT_TRUE(fs::is_directory(home / "桌面"));
  // An absolute path in the XDG file is taken as it is.
  write(xdg / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + (root / "abs desk").string() + "\"\n");
  EXPECT_EQ(desktop_dir(), root / "abs desk");
  // One that cannot be used falls through to the next candidate.
  write(root / "blocked", "file");
  write(xdg / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + (root / "blocked" / "d").string() + "\"\n");
  // The fall-through lands on the OneDrive Desktop, since OneDrive is still set from above.
  EXPECT_EQ(desktop_dir(), root / "one" / "Desktop");
  // "$HOME/" means no desktop folder of its own.
  write(xdg / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
  EXPECT_EQ(desktop_dir(), root / "one" / "Desktop");
  // Without XDG_CONFIG_HOME the file is looked for in ~/.config.
  env.unset("XDG_CONFIG_HOME");
  write(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  EXPECT_EQ(desktop_dir(), home / "Bureau");
}

// HOME counts even when empty. Only when it is unset does USERPROFILE apply, and with neither set
// the home folder is ".".
TEST_F(CatalogConfigFiles, HomeFolderRule) {
  EXPECT_EQ(home_dir(), home);
  env.set("HOME", "");
  EXPECT_EQ(home_dir(), fs::path(""));
  env.unset("HOME");
  env.set("USERPROFILE", "/profile");
  EXPECT_EQ(home_dir(), fs::path("/profile"));
  env.unset("USERPROFILE");
  EXPECT_EQ(home_dir(), fs::path("."));
}

}  // namespace
}  // namespace kestrune::core
