#pragma once
// The application manifest: the one constant record the shell is built from.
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
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::shell {

// ---------------------------------------------------------------------------------------
// Semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD], numbers without leading zeros.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty: none
  std::vector<std::string> build;        // build metadata; ignored when comparing

  // nullopt for any text that is not a semantic version.
  static std::optional<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;

  // Precedence: numbers first, a pre-release sorts below the plain version, identifiers
  // compared numerically when both are numeric, numeric below alphanumeric, shorter list
  // lower when equal so far. Build metadata takes no part, so == is precedence equality.
  friend std::weak_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
    return (a <=> b) == 0;
  }
};

// ---------------------------------------------------------------------------------------
// Page assets: key ("/" + path in the page folder) -> Brotli stream, looked up by exact key.
class PageAssetTable {
 public:
  struct Entry {
    std::string_view key;
    std::span<const std::uint8_t> compressed;  // one complete Brotli stream
  };

  PageAssetTable() = default;
  // Entries referencing constant data of the program (the generated table); not copied.
  // Keys must be distinct.
  explicit PageAssetTable(std::vector<Entry> entries);

  // The decompressed bytes in a new buffer, or nullopt for a key that is not in the table
  // (compared byte for byte) or a stream that does not decode. Keeps no state: every call
  // decompresses again, and calls may run on any thread at once.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;

  // Entries in byte order of the key.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view key) const;

 private:
  friend PageAssetTable make_asset_table(std::vector<std::pair<std::string, std::string>>);
  std::vector<Entry> entries_;
  std::shared_ptr<const void> owned_;  // backing store of tables built at run time
};

std::optional<std::vector<std::uint8_t>> lookup_asset(const PageAssetTable& table,
                                                      std::string_view key);

// A table built from in-memory files (key, contents), e.g. a test page. Each file is stored
// as a Brotli stream of uncompressed meta-blocks, so only the decoder is needed.
PageAssetTable make_asset_table(std::vector<std::pair<std::string, std::string>> files);

// Brotli stream (uncompressed meta-blocks) holding exactly `data`.
std::vector<std::uint8_t> brotli_store(std::span<const std::uint8_t> data);

// ---------------------------------------------------------------------------------------
// Permissions for the shell's own page-callable commands ("plugin:<module>|<command>").

// Shell-style wildcard pattern (*, ?, [set], [!set], \ escapes), compiled once.
class LabelPattern {
 public:
  explicit LabelPattern(std::string pattern);
  const std::string& text() const { return text_; }
  bool matches(std::string_view label) const;

 private:
  struct Token {
    enum class Kind : std::uint8_t { Literal, AnyOne, AnyRun, Set } kind;
    std::string chars;  // Literal: the text; Set: members with a-b ranges expanded
    bool negated = false;
  };
  std::string text_;
  std::vector<Token> tokens_;
};

// Where the calling page comes from.
enum class ContextKind : std::uint8_t { Local, Remote };

struct ExecutionContext {
  ContextKind kind = ContextKind::Local;
  std::optional<LabelPattern> url;  // Remote only: the URL pattern the page must match
};

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::vector<std::string> scope_allow;
  std::vector<std::string> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // A permission of the same manifest ("allow-listen") or another manifest's default set
  // ("core:event:default").
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> named_sets;
  std::optional<std::string> scope_schema;  // JSON text
};

struct AllowedCommand {
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope;
  ExecutionContext context;
};

// Scope values of one command or one manifest (JSON texts).
struct ScopeValues {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct CommandAuthority {
  std::map<std::string, PermissionManifest> manifests;
  std::map<std::string, std::vector<AllowedCommand>> allowed;  // by command key
  std::map<std::string, std::vector<AllowedCommand>> denied;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> global_scopes;
};

struct PermissionGrant {
  std::string identifier;
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // label patterns
  std::vector<std::string> permissions;  // "core:default", "dialog:default", "core:event:allow-listen"
  bool local = true;
  std::vector<std::string> remote_urls;  // URL patterns of remote pages the grant covers
};

// The command key of a module command: "plugin:" + module + "|" + command, where module is
// the manifest key without a leading "core:".
std::string command_key(std::string_view manifest_key, std::string_view command);

// Resolves grants against manifests into the allow and deny tables. References to unknown
// manifests, sets or permissions contribute nothing.
CommandAuthority resolve_grants(std::map<std::string, PermissionManifest> manifests,
                                const std::vector<PermissionGrant>& grants);

struct CallOrigin {
  std::string_view window;   // label of the calling window
  std::string_view webview;  // label of the calling web view
  bool local = true;         // page served by the shell from the program's own assets
  std::string_view url;      // the page's address (used for remote pages)
};

// Deny table first, then the allow entries under the key whose context and labels match.
bool is_command_allowed(const CommandAuthority& authority, const CallOrigin& origin,
                        std::string_view key);
// A local page whose web view carries the window's label.
bool is_command_allowed(const CommandAuthority& authority, std::string_view window,
                        std::string_view key);

// ---------------------------------------------------------------------------------------
// Window, package, icon, manifest.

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
