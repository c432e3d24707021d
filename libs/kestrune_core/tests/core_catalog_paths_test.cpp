// Resolving the catalog configuration into paths and creating the folders they need.
#include <gtest/gtest.h>

#include "core_test_env.hpp"
#include "kestrune/core/catalog/catalog_config.hpp"
#include "kestrune/core/catalog/catalog_paths.hpp"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;

class CatalogPathsTest : public testing::TempWorld {
 protected:
  fs::path base() const { return root / "data"; }
  fs::path cfg() const { return base() / "config.catalog.json"; }
  // ASSERT_TRUE inside this helper only leaves configure, so a failed save shows up as a test
  // failure while the calling test keeps running.
  void configure(const CatalogConfig& c) { ASSERT_TRUE(save_catalog_config(c, cfg())); }
};

TEST_F(CatalogPathsTest, ExpandUserPath) {
  const fs::path desk = home / "Desktop";
  struct Case {
    std::string text;
    fs::path expected;
  };
  const Case cases[] = {
      {"~", home},
      {" ~ ", home},
      {"~/", home},
      {"~/歌", home / "歌"},
      {"~//\\/歌", home / "歌"},
      {"~/Desktop/歌", desk / "歌"},
      {"~/Desktop\\歌", desk / "歌"},
      {"~/Desktop/~/Desktop/~/Desktop\\歌", desk / "歌"},
      {"~/Desktop/", desk},
      {"~/Desktop", home / "Desktop"},
      {"~/desktop/歌", home / "desktop/歌"},
      {"~\\歌", "~\\歌"},
      {"~歌", "~歌"},
      {"\xE3\x80\x80\t/abs/歌 \n", "/abs/歌"},
      {"rel/歌", "rel/歌"},
      {"   ", ""},
  };
  // Streaming c.text names the failing input, since several cases share the same expected path.
  for (const auto& c : cases) EXPECT_EQ(expand_user_path(c.text), c.expected) << c.text;
  // Only a desktop text asks for the desktop folder, which may create it.
  env.set("USERPROFILE", (root / "profile").string());
  // The result is discarded; only the absence of a created Desktop folder matters here.
  expand_user_path("~/x");
  EXPECT_FALSE(fs::exists(root / "profile" / "Desktop"));
  // Resolving a desktop path creates the folder as a side effect, checked on the next line.
  EXPECT_EQ(expand_user_path("~/Desktop/x"), root / "profile" / "Desktop" / "x");
  EXPECT_TRUE(fs::is_directory(root / "profile" / "Desktop"));
}

TEST_F(CatalogPathsTest, ResolveConfigPath) {
  // A relative text joins the root, an absolute text is kept after trimming, "~/" expands to home,
  // and an empty root leaves a relative text unchanged.
  EXPECT_EQ(resolve_config_path("/r", "catalogs/总歌单.xlsx"), fs::path("/r/catalogs/总歌单.xlsx"));
  EXPECT_EQ(resolve_config_path("/r", " /abs/本场.xlsx "), fs::path("/abs/本场.xlsx"));
  EXPECT_EQ(resolve_config_path("/r", "~/本场.xlsx"), home / "本场.xlsx");
  EXPECT_EQ(resolve_config_path("", "s.xlsx"), fs::path("s.xlsx"));
}

// With no config file under base(), resolution writes the default configuration and creates the
// default folder tree. The default root is home/Desktop/总歌单 with catalogs and setlists subfolders,
// prefix "T", 3 id digits and title dedupe on.
TEST_F(CatalogPathsTest, FirstRunCreatesConfigurationAndFolders) {
  auto r = resolve_catalog_paths(base());
  ASSERT_TRUE(r) << r.error().display();
  const fs::path dir = home / "Desktop" / "总歌单";
  EXPECT_EQ(r.value(), (CatalogPaths{base(), dir, {dir}, dir / "catalogs/总歌单.xlsx", dir / "setlists/本场演出.xlsx",
                                     "T", 3, true}));
  EXPECT_TRUE(fs::is_directory(dir / "catalogs"));
  EXPECT_TRUE(fs::is_directory(dir / "setlists"));
  // The saved file must match the JSON of default_catalog_config() exactly, not merely parse to
  // it.
  EXPECT_EQ(read(cfg()), catalog_config_to_json(default_catalog_config()));
  // The second resolution reads the saved file and gives the same paths.
  auto again = resolve_catalog_paths(base());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), r.value());
}

// An empty audio list falls back to the default folder in the returned paths and creates that
// folder. The saved file still holds an empty list, so the fallback is never written back.
TEST_F(CatalogPathsTest, EmptyAudioListUsesTheDefaultFolderInMemoryOnly) {
  configure(CatalogConfig{{}, "c.xlsx", "s.xlsx", "X", 5, false});
  auto r = resolve_catalog_paths(base());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->audio_dirs, (std::vector<fs::path>{home / "Desktop" / "总歌单"}));
  EXPECT_TRUE(fs::is_directory(home / "Desktop" / "总歌单"));
  EXPECT_EQ(r->id_prefix, "X");
  EXPECT_EQ(r->id_digits, 5u);
  EXPECT_FALSE(r->dedupe_by_title);
  EXPECT_EQ(load_catalog_config(cfg())->audio_dirs, std::vector<std::string>{});
}

TEST_F(CatalogPathsTest, WorkbooksLiveUnderTheFirstFolderUnlessAbsolute) {
  const fs::path a = root / "music a", b = root / "music b" / "deep";
  // Both entries carry stray space or tab to show trimming; the three-field form leaves prefix,
  // digits and dedupe at their defaults.
  configure(CatalogConfig{{" " + a.string(), b.string() + "\t"}, "catalogs/总歌单.xlsx", (root / "out" / "本场.xlsx").string()});
  auto r = resolve_catalog_paths(base());
  ASSERT_TRUE(r) << r.error().display();
  // The first audio folder becomes root_dir, so the relative catalog path is placed under a and
  // not under b.
  EXPECT_EQ(r->root_dir, a);
  EXPECT_EQ(r->audio_dirs, (std::vector<fs::path>{a, b}));
  EXPECT_EQ(r->catalog_path, a / "catalogs/总歌单.xlsx");
  EXPECT_EQ(r->show_path, root / "out" / "本场.xlsx");
  EXPECT_TRUE(fs::is_directory(a / "catalogs"));
  EXPECT_TRUE(fs::is_directory(b));
  EXPECT_TRUE(fs::is_directory(root / "out"));
  // Only the first folder receives the catalog subfolder; later audio folders are created as they
  // stand.
  EXPECT_FALSE(fs::exists(b / "catalogs"));
}

// A relative audio folder resolves against the process working folder, not against base(), as the
// last check confirms.
TEST_F(CatalogPathsTest, RelativeAndBlankFoldersStayInTheWorkingFolder) {
  configure(CatalogConfig{{"songs"}, "c/总歌单.xlsx", "s/本场.xlsx"});
  auto r = resolve_catalog_paths(base());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->root_dir, fs::path("songs"));
  EXPECT_TRUE(fs::is_directory(cwd / "songs" / "c"));
  EXPECT_FALSE(fs::exists(base() / "songs"));

  // A blank entry trims to an empty root, so both workbook paths stay relative and their folders
  // appear under cwd.
  configure(CatalogConfig{{"  "}, "c/总歌单.xlsx", "s/本场.xlsx"});
  auto blank = resolve_catalog_paths(base());
  ASSERT_TRUE(blank) << blank.error().display();
  EXPECT_EQ(blank->root_dir, fs::path());
  EXPECT_EQ(blank->catalog_path, fs::path("c/总歌单.xlsx"));
  EXPECT_TRUE(fs::is_directory(cwd / "c"));
  EXPECT_TRUE(fs::is_directory(cwd / "s"));
}

// Folders are created in list order and the first failure stops everything. "ok" is made, "taken"
// fails because a plain file holds that name, and "later" is never reached.
TEST_F(CatalogPathsTest, FolderFailuresStopTheResolution) {
  write(root / "taken", "a file");
  const fs::path later = root / "later";
  configure(CatalogConfig{{(root / "ok").string(), (root / "taken").string(), later.string()}, "c.xlsx", "s.xlsx"});
  auto taken = resolve_catalog_paths(base());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ErrorKind::Io);
  // An audio folder failure uses the 总歌单目录 message prefix with the folder's path, followed by the
  // system reason.
  EXPECT_TRUE(taken.error().message().starts_with("无法创建总歌单目录 " + (root / "taken").string() + ": "))
      << taken.error().message();
  EXPECT_TRUE(fs::is_directory(root / "ok"));
  EXPECT_FALSE(fs::exists(later));

  // A folder below a file fails while creating its parent, and that failure uses the shorter
  // 无法创建目录 prefix naming the parent rather than the requested folder.
  configure(CatalogConfig{{(root / "taken" / "sub").string()}, "c.xlsx", "s.xlsx"});
  auto parent = resolve_catalog_paths(base());
  ASSERT_FALSE(parent);
  EXPECT_TRUE(parent.error().message().starts_with("无法创建目录 " + (root / "taken").string() + ": "))
      << parent.error().message();

  // The show path joins the root without normalising, so the error names root/ok/../taken
  // literally.
  configure(CatalogConfig{{(root / "ok").string()}, "c.xlsx", "../taken/s.xlsx"});
  auto show = resolve_catalog_paths(base());
  ASSERT_FALSE(show);
  EXPECT_TRUE(show.error().message().starts_with("无法创建目录 " + (root / "ok" / ".." / "taken").string() + ": "))
      << show.error().message();

  // A configuration error comes back unchanged.
  write(cfg(), "[]");
  auto bad = resolve_catalog_paths(base());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "内部: 配置 JSON 无效: invalid length 0, expected struct CatalogConfig with 6 elements at line 1 column 3");
}

}  // namespace
}  // namespace kestrune::core
