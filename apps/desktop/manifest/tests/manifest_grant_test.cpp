// The permission data the page is granted: eleven manifests, 95 allowed shell commands.
#include <gtest/gtest.h>

#include <algorithm>

#include "kestrune/desktop/manifest.hpp"

using namespace kestrune;

namespace {

// Builds the command authority on the first call and returns that same instance every time after.
// Tests therefore share one table, and comparing the addresses of its entries stays meaningful.
const shell::CommandAuthority& authority() {
  static const shell::CommandAuthority a = desktop::command_authority();
  return a;
}

// Produces the allow-table keys as "plugin:<module>|<command>", so module "path" with command
// "join" gives "plugin:path|join". The per-module counts (app 8, dialog 3, event 4, image 5, menu
// 22, path 8, resources 1, tray 12, webview 4, window 28) match the default-set sizes below and
// add up to 95.
std::vector<std::string> expected_keys() {
  const std::vector<std::pair<const char*, std::vector<const char*>>> by_module{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "toolkit_version", "version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  std::vector<std::string> keys;
  for (const auto& [module, commands] : by_module) {
    // The concatenation starts from a std::string because module and c are both plain char
    // pointers.
    for (const char* c : commands) keys.push_back(std::string("plugin:") + module + "|" + c);
  }
  return keys;
}

}  // namespace

// Walks the manifest map and the expected list in step, so both the keys and their order must
// match. Each permission must hold exactly one command, allowed for "allow-" ids and denied
// otherwise, and its id must name that command.
TEST(ManifestGrant, TheElevenManifests) {
  struct Expect {
    const char* key;
    std::size_t permissions;
    std::size_t default_members;
  };
  // Each row gives a manifest key, its permission count and its default-set size. The permission
  // column sums to 0+30+8+10+44+16+2+24+36+156+10 = 336, which is checked at the end.
  const Expect expected[] = {{"core", 0, 9},          {"core:app", 30, 8},
                             {"core:event", 8, 4},     {"core:image", 10, 5},
                             {"core:menu", 44, 22},    {"core:path", 16, 8},
                             {"core:resources", 2, 1}, {"core:tray", 24, 12},
                             {"core:webview", 36, 4},  {"core:window", 156, 28},
                             {"dialog", 10, 3}};
  const auto& manifests = authority().manifests;
  // Stops here on a count mismatch, so the lockstep walk below cannot run past the end of the map.
  ASSERT_EQ(manifests.size(), std::size(expected));
  std::size_t total = 0;
  auto it = manifests.begin();
  for (const Expect& e : expected) {
    ASSERT_EQ(it->first, e.key);  // key order
    const shell::PermissionManifest& m = it->second;
    EXPECT_EQ(m.permissions.size(), e.permissions) << e.key;
    ASSERT_TRUE(m.default_set.has_value()) << e.key;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->members.size(), e.default_members) << e.key;
    EXPECT_TRUE(m.named_sets.empty()) << e.key;
    EXPECT_FALSE(m.scope_schema.has_value()) << e.key;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      // A sum of exactly 1 means one list holds a single command and the other list is empty.
      EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << id;
      // Two booleans are compared, so an "allow-" id must be an allowed command, and any other id
      // (the "deny-" ones) must be a denied command.
      EXPECT_EQ(id.starts_with("allow-"), p.allowed_commands.size() == 1) << id;
      EXPECT_FALSE(p.description || p.platforms || p.version) << id;
      EXPECT_TRUE(p.scope_allow.empty() && p.scope_deny.empty()) << id;
      // The dialog ids for ask and confirm all point at the command "message", so their names do
      // not follow the command; they are checked separately below.
      if (it->first != "dialog" || (id != "allow-ask" && id != "allow-confirm" &&
                                    id != "deny-ask" && id != "deny-confirm")) {
        // "allow-remove-at" names remove_at.
        std::string cmd = p.allowed_commands.empty() ? p.denied_commands[0] : p.allowed_commands[0];
        // "allow-set-title" keeps "set-title" after its first hyphen, and the command "set_title"
        // becomes "set-title" once underscores turn into hyphens.
        std::replace(cmd.begin(), cmd.end(), '_', '-');
        EXPECT_EQ(id.substr(id.find('-') + 1), cmd) << id;
      }
    }
    // The "core" default set lists other manifests' default sets such as "core:path:default"
    // rather than its own permission ids, so it is left out of this check.
    if (it->first != "core") {
      for (const std::string& member : m.default_set->members) {
        EXPECT_TRUE(member.starts_with("allow-") && m.permissions.count(member)) << member;
      }
    }
    total += m.permissions.size();
    ++it;
  }
  EXPECT_EQ(total, 336u);
  // Vector equality compares order, so the members must appear in exactly this sequence, which is
  // not alphabetical.
  EXPECT_EQ(manifests.at("core").default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default",
                                      "core:window:default", "core:webview:default",
                                      "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default",
                                      "core:tray:default"}));
  EXPECT_EQ(manifests.at("dialog").default_set->members,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  const auto& dialog = manifests.at("dialog").permissions;
  // Here both ask and confirm resolve to the command "message".
  EXPECT_EQ(dialog.at("allow-ask").allowed_commands, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("allow-confirm").allowed_commands, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("deny-confirm").denied_commands, std::vector<std::string>{"message"});
  const auto& window = manifests.at("core:window").permissions;
  // These window permissions exist in the manifest, yet PageCallsFromMain shows that the commands
  // they name are refused, because no default set grants them.
  for (const char* id : {"allow-close", "allow-destroy", "allow-set-title", "allow-set-size",
                         "allow-start-dragging", "allow-toggle-maximize"}) {
    EXPECT_TRUE(window.count(id)) << id;
  }
  // A multi-hyphen id that names remove_at.
  EXPECT_TRUE(manifests.at("core:menu").permissions.count("allow-remove-at"));
}

// Every allow-table entry must hold one command bound to the single window pattern "main", with no
// webview patterns, no scope and a local context.
TEST(ManifestGrant, AllowTableHolds95KeysInByteOrder) {
  const auto& a = authority();
  std::vector<std::string> keys;
  // The map is walked in iteration order, and the result is compared with the sorted expected
  // list, so the table must be ordered by key bytes.
  for (const auto& [key, entries] : a.allowed) {
    keys.push_back(key);
    ASSERT_EQ(entries.size(), 1u) << key;
    const shell::AllowedCommand& e = entries[0];
    ASSERT_EQ(e.windows.size(), 1u) << key;
    EXPECT_EQ(e.windows[0].text(), "main");
    EXPECT_TRUE(e.webviews.empty()) << key;
    EXPECT_FALSE(e.scope.has_value()) << key;
    EXPECT_EQ(e.context.kind, shell::ContextKind::Local) << key;
  }
  const std::vector<std::string> expected = expected_keys();
  EXPECT_EQ(expected.size(), 95u);
  EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end()));
  EXPECT_EQ(keys, expected);
  // With no deny entries and no scopes, whether a call is allowed depends only on the allow table.
  EXPECT_TRUE(a.denied.empty());
  EXPECT_TRUE(a.command_scopes.empty());
  EXPECT_TRUE(a.global_scopes.empty());
  // Each entry compiled its own pattern.
  EXPECT_NE(&a.allowed.begin()->second[0].windows[0], &a.allowed.rbegin()->second[0].windows[0]);
}

// The grant ties the default sets of "core" and "dialog" to the window "main", for pages served
// locally only.
TEST(ManifestGrant, TheGrant) {
  const shell::PermissionGrant g = desktop::default_grant();
  EXPECT_EQ(g.identifier, "default");
  EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(g.webviews.empty());
  EXPECT_EQ(g.permissions, (std::vector<std::string>{"core:default", "dialog:default"}));
  EXPECT_TRUE(g.local);
  EXPECT_TRUE(g.remote_urls.empty());
}

// Keys must match exactly. A "core:" module prefix, a different case, a trailing space or a
// missing "plugin:" prefix all fail. Commands whose permissions exist but lie outside the default
// sets, such as set_title, close, ask and confirm, are refused too.
TEST(ManifestGrant, PageCallsFromMain) {
  const auto& a = authority();
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|title",
                          "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
                          "plugin:window|internal_toggle_maximize", "plugin:app|version",
                          "plugin:webview|internal_toggle_devtools", "plugin:path|join"}) {
    EXPECT_TRUE(shell::is_command_allowed(a, "main", key)) << key;
  }
  for (const char* key : {"plugin:window|set_title", "plugin:window|close",
                          "plugin:window|start_dragging", "plugin:window|destroy",
                          "plugin:window|toggle_maximize", "plugin:dialog|confirm",
                          "plugin:dialog|ask", "plugin:app|app_hide",
                          "plugin:app|default_window_icon", "plugin:webview|create_webview",
                          "plugin:webview|set_webview_zoom", "plugin:core:event|listen",
                          "plugin:event|Listen", "plugin:event|listen ", "event|listen",
                          "plugin:fs|read_file", "get_status", "transport_play"}) {
    EXPECT_FALSE(shell::is_command_allowed(a, "main", key)) << key;
  }
}

TEST(ManifestGrant, OnlyTheMainWindowsOwnPage) {
  const auto& a = authority();
  // Labels are compared exactly: no case folding, trimming, prefix match or wildcard.
  for (const char* label : {"Main", "main ", "main2", "mai", "", "*", "settings"}) {
    EXPECT_FALSE(shell::is_command_allowed(a, label, "plugin:event|listen")) << label;
  }
  // A page that the shell does not serve from the program's assets.
  const shell::CallOrigin remote{"main", "main", false, "https://example.test/"};
  // This call carries the same labels as an accepted one, but the grant covers local pages only,
  // so it is refused.
  EXPECT_FALSE(shell::is_command_allowed(a, remote, "plugin:event|listen"));
  // Every module command outside the table is refused, allowed ones pass.
  for (const auto& [mkey, m] : a.manifests) {
    for (const auto& [id, p] : m.permissions) {
      for (const std::string& cmd : p.allowed_commands) {
        const std::string key = shell::command_key(mkey, cmd);
        EXPECT_EQ(shell::is_command_allowed(a, "main", key), a.allowed.count(key) == 1) << key;
      }
    }
  }
}
