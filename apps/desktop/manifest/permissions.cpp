// The permission manifests of the shell's modules and of the dialog plugin, and the one
// grant the page gets. Each module command has an "allow-" and a "deny-" permission; the
// default set of a module lists the allow permissions of the commands a page may call.
#include <vector>

#include "kestrune/desktop/manifest.hpp"

namespace kestrune::desktop {

namespace {

// One shell module. key names its manifest in permission_manifests. Commands in granted get allow
// and deny permissions and join the module's default set; commands in withheld get both
// permissions but join no set.
struct Module {
  const char* key;
  std::vector<const char*> granted;    // in the default set
  std::vector<const char*> withheld;   // not in any default set
};

// A function-local static, built on the first call and returned by reference, so every call of
// permission_manifests walks the same table.
const std::vector<Module>& modules() {
  static const std::vector<Module> list{
      {"core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "toolkit_version", "version"},
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
        "remove_data_store", "set_app_theme", "set_dock_visibility"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print",
        "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
        "webview_close", "webview_hide", "webview_show"}},
      {"core:window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize",
        "request_user_attention", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
        "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
        "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
        "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
        "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
        "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces",
        "show", "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize",
        "unminimize"}},
  };
  return list;
}

// "remove_at" -> "remove-at"
std::string hyphenated(std::string_view command) {
  // Only underscores change: "set_as_help_menu_for_nsapp" becomes "set-as-help-menu-for-nsapp".
  // The command name stored in a permission keeps its underscores; only the permission identifier
  // is hyphenated.
  std::string s(command);
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

// A permission named id that lists exactly one command, in its allow list or its deny list. id is
// copied into p.identifier before it is moved into the map key, so these two steps must stay in
// this order.
void add_permission(shell::PermissionManifest& m, std::string id, bool allow, std::string command) {
  shell::Permission p;
  p.identifier = id;
  (allow ? p.allowed_commands : p.denied_commands).push_back(std::move(command));
  m.permissions.emplace(std::move(id), std::move(p));
}

// Both permissions of one command.
void add_command(shell::PermissionManifest& m, std::string_view command) {
  // For "remove_at" this adds "allow-remove-at" and "deny-remove-at", and both name the command
  // "remove_at".
  add_permission(m, "allow-" + hyphenated(command), true, std::string(command));
  add_permission(m, "deny-" + hyphenated(command), false, std::string(command));
}

// A set named "default" with an empty second field and its members in the order given.
shell::PermissionSet default_set(std::vector<std::string> members) {
  return shell::PermissionSet{"default", "", std::move(members)};
}

}  // namespace

std::map<std::string, shell::PermissionManifest> permission_manifests() {
  std::map<std::string, shell::PermissionManifest> manifests;

  // The "core" manifest holds no permissions of its own. It has only a default set that names each
  // module's set as "<key>:default", and it lists all nine keys of modules(), so a grant of
  // "core:default" reaches every module's default set.
  manifests["core"].default_set = default_set(
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
       "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
       "core:tray:default"});

  // manifests[mod.key] creates the module's manifest. The default set follows the order of
  // granted; for core:event it is allow-emit, allow-emit-to, allow-listen, allow-unlisten.
  for (const Module& mod : modules()) {
    shell::PermissionManifest& m = manifests[mod.key];
    std::vector<std::string> members;
    for (const char* cmd : mod.granted) {
      add_command(m, cmd);
      members.push_back("allow-" + hyphenated(cmd));
    }
    // Withheld commands get their permissions, but no allow permission of theirs enters a default
    // set, so a grant made only of default sets never names them.
    for (const char* cmd : mod.withheld) add_command(m, cmd);
    m.default_set = default_set(std::move(members));
  }

  // The dialog manifest has allow and deny permissions for message, open and save, plus the two
  // alias pairs below.
  shell::PermissionManifest& dialog = manifests["dialog"];
  for (const char* cmd : {"message", "open", "save"}) add_command(dialog, cmd);
  // Ask and confirm are both shown through the message command.
  for (const char* alias : {"ask", "confirm"}) {
    // allow-ask and allow-confirm both list the command "message". Neither is in the default set;
    // allow-message, which is in it, already covers that command.
    add_permission(dialog, std::string("allow-") + alias, true, "message");
    add_permission(dialog, std::string("deny-") + alias, false, "message");
  }
  // The members are listed in a different order from the one in which they were added: message,
  // save, then open.
  dialog.default_set = default_set({"allow-message", "allow-save", "allow-open"});
  return manifests;
}

// The grant names sets as "<manifest key>:<set name>", so "core:default" and "dialog:default"
// match the sets built above. "main" is the label of the window in app_manifest.cpp.
shell::PermissionGrant default_grant() {
  shell::PermissionGrant g;
  g.identifier = "default";
  g.windows = {"main"};
  g.permissions = {"core:default", "dialog:default"};
  g.local = true;
  return g;
}

shell::CommandAuthority command_authority() {
  // Each call builds a fresh map of all the manifests and resolves the one grant against it.
  return shell::resolve_grants(permission_manifests(), {default_grant()});
}

}  // namespace kestrune::desktop
