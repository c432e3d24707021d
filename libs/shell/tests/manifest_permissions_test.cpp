// Label patterns, grant resolution and the check of a page call, on small made-up manifests.
#include <gtest/gtest.h>

#include "kestrune/shell/permissions.hpp"

using namespace kestrune::shell;

// A pattern must match the whole label, by case: * takes any run, even an empty one, and ? takes
// exactly one character (the three escaped bytes count as one). Brackets take a set or a range, !
// negates it and a leading ] is literal. A backslash escapes the next character, an unclosed [ is
// plain text, and ** acts as *.
TEST(ManifestPermissions, LabelPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},       {"main", "Main", false},     {"main", "main2", false},
      {"main", "mai", false},       {"main", "", false},          {"*", "", true},
      {"*", "anything", true},      {"main*", "main-2", true},    {"*-log", "hotkey-log", true},
      {"*-log", "hotkey-logs", false}, {"m?in", "main", true},   {"m?in", "min", false},
      {"?", "\xe4\xb8\xbb", true},  {"a[bc]d", "acd", true},      {"a[bc]d", "aed", false},
      {"w[0-9]", "w7", true},       {"w[!0-9]", "w7", false},     {"w[!0-9]", "wx", true},
      {"[]]", "]", true},           {"a\\*", "a*", true},         {"a\\*", "ab", false},
      {"a[b", "a[b", true},         {"a**b", "ab", true},         {"*a*b*", "xxaxxbxx", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LabelPattern(c.pattern).matches(c.label), c.match)
        << c.pattern << " ~ " << c.label;
  }
}

namespace {

// Builds a permission that only allows the given commands.
Permission allow(const std::string& id, std::vector<std::string> commands) {
  Permission p;
  p.identifier = id;
  p.allowed_commands = std::move(commands);
  return p;
}

// Builds a permission that only denies the given commands.
Permission deny(const std::string& id, std::vector<std::string> commands) {
  Permission p;
  p.identifier = id;
  p.denied_commands = std::move(commands);
  return p;
}

// The default set is named "default"; permissions are keyed by identifier, and emplace keeps the
// first one when an identifier repeats.
PermissionManifest manifest(std::vector<std::string> default_members, std::vector<Permission> perms) {
  PermissionManifest m;
  m.default_set = PermissionSet{"default", "", std::move(default_members)};
  for (auto& p : perms) m.permissions.emplace(p.identifier, std::move(p));
  return m;
}

// Keyed by manifest prefix; the "core" default set reaches the other two core manifests only
// through prefixed references such as "core:event:default".
std::map<std::string, PermissionManifest> sample_manifests() {
  std::map<std::string, PermissionManifest> ms;
  ms["core"] = manifest({"core:event:default", "core:window:default"}, {});
  ms["core:event"] = manifest({"allow-listen", "allow-emit"},
                              {allow("allow-listen", {"listen"}), allow("allow-emit", {"emit"}),
                               deny("deny-emit", {"emit"})});
  // The window set reaches "allow-title" twice, once through a named set; and names itself.
  ms["core:window"] = manifest({"allow-title", "queries", "core:window:default", "nope"},
                               {allow("allow-title", {"title"}), allow("allow-close", {"close"}),
                                deny("deny-close", {"close"})});
  // The named set "queries" gives a second path to "allow-title".
  ms["core:window"].named_sets["queries"] = PermissionSet{"queries", "", {"allow-title"}};
  ms["dialog"] = manifest({"allow-open", "allow-confirm"},
                          {allow("allow-open", {"open"}), allow("allow-confirm", {"message"})});
  return ms;
}

// A grant for the window label "main", with no web view patterns, no remote URLs and the local
// flag left at its default.
PermissionGrant main_grant(std::vector<std::string> permissions) {
  PermissionGrant g;
  g.identifier = "default";
  g.windows = {"main"};
  g.permissions = std::move(permissions);
  return g;
}

// std::map iterates in key order, so the vector comes out sorted.
std::vector<std::string> keys(const std::map<std::string, std::vector<AllowedCommand>>& table) {
  std::vector<std::string> out;
  for (const auto& [k, v] : table) out.push_back(k);
  return out;
}

}  // namespace

TEST(ManifestPermissions, CommandKeys) {
  // A leading "core:" in the manifest name is dropped and other names are kept whole: "core:event"
  // with "listen" becomes "plugin:event|listen", and "dialog" with "open" becomes
  // "plugin:dialog|open".
  EXPECT_EQ(command_key("core:event", "listen"), "plugin:event|listen");
  EXPECT_EQ(command_key("dialog", "open"), "plugin:dialog|open");
  EXPECT_EQ(command_key("core:window", "start_dragging"), "plugin:window|start_dragging");
}

TEST(ManifestPermissions, ResolvesNestedDefaultSetsOncePerCommand) {
  // core:default expands to the event and window defaults. The window default reaches allow-title
  // twice, names itself and names the unknown "nope", yet each command still ends up with a single
  // entry.
  const CommandAuthority a =
      resolve_grants(sample_manifests(), {main_grant({"core:default", "dialog:default"})});
  // dialog:default gives open and message, because allow-confirm grants the command "message";
  // deny-emit exists, but no default names it, so nothing is denied.
  EXPECT_EQ(keys(a.allowed),
            (std::vector<std::string>{"plugin:dialog|message", "plugin:dialog|open",
                                      "plugin:event|emit", "plugin:event|listen",
                                      "plugin:window|title"}));
  for (const auto& [key, entries] : a.allowed) {
    ASSERT_EQ(entries.size(), 1u) << key;
    const AllowedCommand& e = entries[0];
    ASSERT_EQ(e.windows.size(), 1u);
    EXPECT_EQ(e.windows[0].text(), "main");
    EXPECT_TRUE(e.webviews.empty());
    EXPECT_FALSE(e.scope.has_value());
    EXPECT_EQ(e.context.kind, ContextKind::Local);
  }
  EXPECT_TRUE(a.denied.empty());
  // The authority keeps all four sample manifests.
  EXPECT_EQ(a.manifests.size(), 4u);
  EXPECT_TRUE(a.command_scopes.empty());
  EXPECT_TRUE(a.global_scopes.empty());
}

TEST(ManifestPermissions, ChecksWindowContextAndDenials) {
  // Allows close only for pages that are not local and whose URL matches the pattern.
  PermissionGrant remote = main_grant({"core:window:allow-close"});
  remote.local = false;
  remote.remote_urls = {"https://example.test/*"};
  // Has no window patterns, so this grant applies through web view labels only, and it both allows
  // and denies emit.
  PermissionGrant webview_only;
  webview_only.identifier = "panel";
  webview_only.webviews = {"panel-*"};
  webview_only.permissions = {"core:event:allow-emit", "core:event:deny-emit",
                              "core:window:allow-close"};
  const CommandAuthority a = resolve_grants(
      sample_manifests(), {main_grant({"core:default", "dialog:default"}), remote, webview_only});

  // For the bare label "main", close is refused because the only grant that allows it is the
  // remote one.
  EXPECT_TRUE(is_command_allowed(a, "main", "plugin:event|listen"));
  EXPECT_TRUE(is_command_allowed(a, "main", "plugin:window|title"));
  EXPECT_TRUE(is_command_allowed(a, "main", "plugin:dialog|message"));
  EXPECT_FALSE(is_command_allowed(a, "main", "plugin:dialog|confirm"));  // no such key
  EXPECT_FALSE(is_command_allowed(a, "main", "plugin:window|close"));    // remote pages only
  EXPECT_FALSE(is_command_allowed(a, "main", "get_status"));
  // Labels are compared whole and by case, so none of these reaches the grant for "main".
  for (const char* label : {"Main", "main2", "", "other"}) {
    EXPECT_FALSE(is_command_allowed(a, label, "plugin:event|listen")) << label;
  }

  // A page that the shell did not serve from the program's assets.
  CallOrigin outside{"main", "main", false, "https://example.test/page"};
  EXPECT_FALSE(is_command_allowed(a, outside, "plugin:event|listen"));
  EXPECT_TRUE(is_command_allowed(a, outside, "plugin:window|close"));
  outside.url = "https://elsewhere.test/page";
  EXPECT_FALSE(is_command_allowed(a, outside, "plugin:window|close"));

  // Web view patterns match the web view's label, window patterns the window's.
  EXPECT_TRUE(is_command_allowed(a, CallOrigin{"main", "panel-1", true, {}}, "plugin:window|close"));
  // Allowed above through the panel grant, because "panel-1" fits "panel-*"; with "x" for both
  // labels neither a window nor a web view pattern matches.
  EXPECT_FALSE(is_command_allowed(a, CallOrigin{"x", "x", true, {}}, "plugin:window|close"));
  // A denial that applies wins over every allowance; one that does not apply changes nothing.
  EXPECT_FALSE(is_command_allowed(a, CallOrigin{"main", "panel-1", true, {}}, "plugin:event|emit"));
  // "main" still reaches emit through core:event:default.
  EXPECT_TRUE(is_command_allowed(a, "main", "plugin:event|emit"));
}

TEST(ManifestPermissions, UnknownReferencesContributeNothing) {
  // An unknown manifest prefix, an unknown permission, a bare manifest name and an unprefixed
  // identifier each resolve to nothing, without making the resolution fail.
  const CommandAuthority a = resolve_grants(
      sample_manifests(),
      {main_grant({"nothing:default", "core:event:allow-nothing", "core:event", "allow-listen"})});
  EXPECT_TRUE(a.allowed.empty());
  EXPECT_TRUE(a.denied.empty());
}
