#pragma once
// The program's application manifest, its page asset table and its permission data.
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "kestrune/shell/app_manifest.hpp"

namespace kestrune::desktop {

// The finished manifest; takes over the page asset table. Built once per run, before the
// shell. Its values are constants; should one of them be malformed (the package version)
// it throws std::logic_error, which start-up treats as fatal.
shell::AppManifest build_app_manifest(shell::PageAssetTable assets);

// The page files compressed when the program was built ("/index.html", "/main.js").
shell::PageAssetTable page_asset_table();

// The 16 x 16 default window icon, R G B A, every alpha 255.
std::span<const std::uint8_t> window_icon_rgba();

// The eleven permission manifests of the shell's modules and the dialog plugin.
std::map<std::string, shell::PermissionManifest> permission_manifests();
// The program's one grant, "default": the default sets of "core" and "dialog" for "main".
shell::PermissionGrant default_grant();
// permission_manifests() with default_grant() resolved into the allow and deny tables.
shell::CommandAuthority command_authority();

}  // namespace kestrune::desktop
