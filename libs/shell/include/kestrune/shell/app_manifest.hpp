#pragma once
// The application manifest: the one constant record the shell is built from. Its version,
// page assets and permissions have headers of their own, included here.
//
// Notes for the shell's own code:
//  - Create one window per WindowSpec in AppManifest::windows; options the manifest leaves
//    alone carry the shell's defaults as the member initialisers below.
//  - Serve the page with lookup_asset(manifest.assets, key); the key of a request is "/" +
//    the path of its address ("/index.html", "/main.js"). A missing key and a damaged
//    stream both give std::nullopt.
//  - Check every "plugin:..." call with is_command_allowed(manifest.authority, ...) before
//    running it; the program's own commands are never checked. The app module's command
//    that reports the shell's own version is "plugin:app|toolkit_version".
//  - global_scripts names the scripts to inject into every page, in order; their texts are
//    the shell's (GlobalScript::ShellApi, GlobalScript::DialogPlugin).
//  - Tests that need a page of their own: make_asset_table({{"/index.html", "<html>..."}}).
//    It needs only the Brotli decoder, which kestrune_shell links already.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrune/shell/page_assets.hpp"
#include "kestrune/shell/permissions.hpp"
#include "kestrune/shell/semantic_version.hpp"

namespace kestrune::shell {

struct WindowPage {
  enum class Kind : std::uint8_t { App, External } kind = Kind::App;
  std::string path;  // App: relative path into the page assets ("index.html"); External: URL
  // "/" + path: the asset key of an application page.
  std::string asset_key() const { return "/" + path; }
};

struct WindowSpec {
  std::string label;
  WindowPage page;
  std::string title;
  double width = 800;
  double height = 600;
  bool accept_first_mouse = false;

  // Left unset by the manifest; these are the shell's defaults.
  bool create = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool center = false;
  std::optional<std::pair<double, double>> position;
  std::optional<std::pair<double, double>> min_size;
  std::optional<std::pair<double, double>> max_size;
  bool scripts_enabled = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::optional<std::string> authors;
  std::string_view description;   // constant data
  std::string_view package_name;  // constant data
};

// Pixels top row first, 4 bytes per pixel (R, G, B, A); references constant data.
struct Image {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Scripts the shell injects into every page; the texts belong to the shell.
enum class GlobalScript : std::uint8_t {
  ShellApi,      // defines the global object of the shell's script interface
  DialogPlugin,  // adds ask/confirm/message/open/save to it; no-op without it
};

struct AppManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  std::optional<std::string> content_security_policy;
  std::vector<std::string> grant_refs;
  bool global_api = false;
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
  std::map<std::string, std::string> plugin_settings;  // plugin name -> JSON text
  PackageInfo package;
  Image window_icon;
  std::optional<Image> app_icon;
  PageAssetTable assets;
  CommandAuthority authority;
  std::vector<GlobalScript> global_scripts;
};

}  // namespace kestrune::shell
