// The values of the application manifest as the shell receives them.
#include <gtest/gtest.h>

#include <filesystem>

#include "kestrune/desktop/manifest.hpp"

using namespace kestrune;
using shell::SemanticVersion;

namespace {
// Built once from the compiled page table and shared by every test in the file.
const shell::AppManifest& manifest() {
  static const shell::AppManifest m = desktop::build_app_manifest(desktop::page_asset_table());
  return m;
}
// parse returns an optional; value() throws on text it cannot parse, which fails the test instead
// of comparing an empty version.
SemanticVersion ver(const char* text) { return SemanticVersion::parse(text).value(); }
}  // namespace

TEST(ManifestValues, IdentityAndSettings) {
  const auto& m = manifest();
  EXPECT_EQ(m.product_name, "Kestrune");
  EXPECT_EQ(m.version, "0.1.0");
  EXPECT_EQ(m.identifier, "com.kestrune.desktop");
  // One folder name, dots included, under the data folder.
  EXPECT_EQ(std::filesystem::path(m.identifier).filename(), "com.kestrune.desktop");
  EXPECT_FALSE(m.content_security_policy.has_value());
  EXPECT_EQ(m.grant_refs, std::vector<std::string>{"default"});
  EXPECT_TRUE(m.global_api);
  // The relative directory is resolved against the manifest directory, and it must reach the same
  // canonical folder as the page source.
  EXPECT_EQ(m.frontend_dir, "../page");
  EXPECT_EQ(std::filesystem::weakly_canonical(std::filesystem::path(KESTRUNE_MANIFEST_DIR) /
                                              m.frontend_dir),
            std::filesystem::weakly_canonical(std::filesystem::path(KESTRUNE_SOURCE_DIR) /
                                              "apps/desktop/page"));
  EXPECT_EQ(m.bundle_icons,
            (std::vector<std::string>{"icons/app-icon.png", "icons/32x32.png",
                                      "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
  // Each listed icon must be a regular file relative to the manifest directory.
  for (const auto& icon : m.bundle_icons) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(KESTRUNE_MANIFEST_DIR) / icon))
        << icon;
  }
  EXPECT_TRUE(m.plugin_settings.empty());
  EXPECT_FALSE(m.app_icon.has_value());
  EXPECT_EQ(m.global_scripts,
            (std::vector<shell::GlobalScript>{shell::GlobalScript::ShellApi,
                                              shell::GlobalScript::DialogPlugin}));
  // The manifest carries the two page entries and the full 95-key allow table.
  EXPECT_EQ(m.assets.size(), 2u);
  EXPECT_EQ(m.authority.allowed.size(), 95u);
}

TEST(ManifestValues, MainWindow) {
  const auto& m = manifest();
  ASSERT_EQ(m.windows.size(), 1u);
  const shell::WindowSpec& w = m.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page.kind, shell::WindowPage::Kind::App);
  EXPECT_EQ(w.page.path, "index.html");
  // asset_key adds a leading slash to the page path, so "index.html" becomes "/index.html", which
  // is a key in the asset table.
  EXPECT_EQ(w.page.asset_key(), "/index.html");
  EXPECT_TRUE(m.assets.contains(w.page.asset_key()));
  EXPECT_EQ(w.title, "Kestrune");
  EXPECT_EQ(w.width, 820.0);
  EXPECT_EQ(w.height, 960.0);
  EXPECT_TRUE(w.accept_first_mouse);
  // Left to the shell: an ordinary, visible, focused, resizable window placed by the system.
  EXPECT_TRUE(w.resizable && w.minimizable && w.maximizable && w.closable);
  EXPECT_TRUE(w.decorations && w.shadow && w.visible && w.focus && w.focusable);
  EXPECT_FALSE(w.maximized || w.fullscreen || w.transparent || w.always_on_top ||
               w.always_on_bottom || w.skip_taskbar || w.center);
  EXPECT_FALSE(w.position || w.min_size || w.max_size);
  EXPECT_TRUE(w.scripts_enabled);
  EXPECT_FALSE(w.zoom_hotkeys || w.browser_extensions);
}

TEST(ManifestValues, Package) {
  const shell::PackageInfo& p = manifest().package;
  EXPECT_EQ(p.name, "Kestrune");
  // The optional tells an absent author apart from an empty one.
  ASSERT_TRUE(p.authors.has_value());  // present, and empty
  EXPECT_EQ(*p.authors, "");
  EXPECT_EQ(p.description, "Kestrune桌面端");
  EXPECT_EQ(p.package_name, "kestrune-desktop");

  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre_release.empty());
  EXPECT_TRUE(p.version.build.empty());
  // The ordering follows semantic versioning: patch, minor and major are compared as numbers, and
  // the pre-release 0.1.0-alpha ranks below 0.1.0.
  EXPECT_EQ(p.version, ver("0.1.0"));
  EXPECT_LT(p.version, ver("0.2.0"));
  EXPECT_LT(p.version, ver("1.0.0"));
  EXPECT_LT(p.version, ver("0.1.1"));
  EXPECT_GT(p.version, ver("0.1.0-alpha"));
  EXPECT_GT(p.version, ver("0.0.9"));
}

TEST(ManifestValues, WindowIconIsOpaque16x16) {
  const shell::Image& icon = manifest().window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // The icon holds 16 × 16 × 4 = 1024 bytes; each fourth byte, starting at index 3, is alpha and
  // must be 255.
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // Referenced in place, not copied.
  EXPECT_EQ(icon.rgba.data(), desktop::window_icon_rgba().data());
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) EXPECT_EQ(icon.rgba[i], 255) << i;
}

TEST(ManifestValues, ManifestMovesWhole) {
  // The shell takes the manifest over by move; nothing in it points into the old value.
  shell::AppManifest a = desktop::build_app_manifest(desktop::page_asset_table());
  // After the move, `a` is rebuilt with an empty table. `b` must still find assets and allow
  // commands, so it holds nothing that refers back into `a`.
  shell::AppManifest b = std::move(a);
  a = desktop::build_app_manifest(shell::PageAssetTable{});
  EXPECT_EQ(a.assets.size(), 0u);
  ASSERT_TRUE(shell::lookup_asset(b.assets, "/main.js").has_value());
  EXPECT_TRUE(shell::is_command_allowed(b.authority, "main", "plugin:event|listen"));
}
