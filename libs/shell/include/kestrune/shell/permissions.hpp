#pragma once
// Permissions for the shell's own page-callable commands ("plugin:<module>|<command>").
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::shell {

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

}  // namespace kestrune::shell
