/*
 * Assembles the application manifest from fixed values: one main window, the package data with its
 * parsed version, the bundle icon paths, the 16 x 16 window icon, the page asset table passed in,
 * and the command authority resolved from the permission data. package_info throws
 * std::logic_error when its version string fails to parse, so build_app_manifest can throw as
 * well.
 */
#include <stdexcept>

#include "kestrune/desktop/manifest.hpp"

namespace kestrune::desktop {

namespace {
constexpr std::string_view kDescription = "Kestrune桌面端";
constexpr std::string_view kPackageName = "kestrune-desktop";

shell::WindowSpec main_window() {
  shell::WindowSpec w;
  w.label = "main";
  w.page = {shell::WindowPage::Kind::App, "index.html"};
  w.title = "Kestrune";
  w.width = 820;
  w.height = 960;
  w.accept_first_mouse = true;
  return w;
}

shell::PackageInfo package_info() {
  auto version = shell::SemanticVersion::parse(std::string("0.1.0"));
  if (!version) throw std::logic_error("package version is not a semantic version");
  shell::PackageInfo p;
  p.name = "Kestrune";
  p.version = std::move(*version);
  p.authors = std::string();
  p.description = kDescription;
  p.package_name = kPackageName;
  return p;
}
}  // namespace

shell::AppManifest build_app_manifest(shell::PageAssetTable assets) {
  shell::AppManifest m;
  m.product_name = "Kestrune";
  // The same version literal also appears in package_info; changing one leaves the other as it is.
  m.version = "0.1.0";
  m.identifier = "com.kestrune.desktop";
  m.windows.push_back(main_window());
  m.content_security_policy = std::nullopt;
  m.grant_refs = {"default"};
  m.global_api = true;
  m.frontend_dir = "../page";
  m.bundle_icons = {"icons/app-icon.png", "icons/32x32.png",  "icons/128x128.png",
                    "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  m.plugin_settings = {};
  m.package = package_info();
  m.window_icon = shell::Image{window_icon_rgba(), 16, 16};
  m.app_icon = std::nullopt;
  m.assets = std::move(assets);
  // command_authority rebuilds every permission manifest and resolves the default grant again on
  // each call of build_app_manifest.
  m.authority = command_authority();
  m.global_scripts = {shell::GlobalScript::ShellApi, shell::GlobalScript::DialogPlugin};
  return m;
}

}  // namespace kestrune::desktop
