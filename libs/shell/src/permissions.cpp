// Permissions of the shell's own commands: label patterns, grants resolved into tables, checks.
#include "kestrune/shell/permissions.hpp"

#include <algorithm>
#include <set>

namespace kestrune::shell {

// ---------------------------------------------------------------------------------------
// Label patterns

namespace {

// Works out a UTF-8 sequence length from its lead byte. A continuation byte, or any other byte
// that cannot lead, counts as one.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

// Compiles a glob into tokens. Adjacent literal characters merge into one token, runs of '*'
// collapse into one AnyRun, '?' becomes AnyOne, a backslash takes the next character literally,
// and a bracket expression becomes a Set. A trailing backslash stays a literal.
LabelPattern::LabelPattern(std::string pattern) : text_(std::move(pattern)) {
  const std::string& p = text_;
  auto literal = [this](char c) {
    if (tokens_.empty() || tokens_.back().kind != Token::Kind::Literal) {
      tokens_.push_back({Token::Kind::Literal, {}, false});
    }
    tokens_.back().chars.push_back(c);
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '*') {
      if (tokens_.empty() || tokens_.back().kind != Token::Kind::AnyRun) {
        tokens_.push_back({Token::Kind::AnyRun, {}, false});
      }
    } else if (c == '?') {
      tokens_.push_back({Token::Kind::AnyOne, {}, false});
    } else if (c == '\\' && i + 1 < p.size()) {
      literal(p[++i]);
    } else if (c == '[') {
      // A set runs to the next ']' that is not its first member; without one '[' is literal.
      std::size_t j = i + 1;
      bool negated = false;
      // A '!' or '^' right after '[' negates the set.
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        negated = true;
        ++j;
      }
      const std::size_t first = j;
      // A ']' in first place is a member, so "[]a]" is the set of ']' and 'a'.
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      // With no closing ']', the '[' is kept as a literal and the characters after it are parsed
      // normally.
      if (j >= p.size()) {
        literal(c);
        continue;
      }
      Token set{Token::Kind::Set, {}, negated};
      for (std::size_t k = first; k < j; ++k) {
        // A range adds every byte value from its start to its end, so a reversed range like "z-a"
        // adds nothing. A '-' in first or last place is a member: "[a-]" holds 'a' and '-'.
        if (k + 2 < j && p[k + 1] == '-') {
          for (int ch = static_cast<unsigned char>(p[k]); ch <= static_cast<unsigned char>(p[k + 2]);
               ++ch) {
            set.chars.push_back(static_cast<char>(ch));
          }
          k += 2;
        } else {
          set.chars.push_back(p[k]);
        }
      }
      tokens_.push_back(std::move(set));
      i = j;
    } else {
      literal(c);
    }
  }
}

// Tracks which label positions the tokens so far can reach, and matches only if the whole label is
// used up. Example: "w*" on "win" reaches {1} after the literal and {1,2,3} after the AnyRun, so
// position 3 matches.
bool LabelPattern::matches(std::string_view label) const {
  const std::size_t n = label.size();
  // reachable[i]: after the tokens so far, position i of the label can be reached.
  std::vector<char> reachable(n + 1, 0);
  reachable[0] = 1;
  for (const Token& t : tokens_) {
    std::vector<char> next(n + 1, 0);
    for (std::size_t i = 0; i <= n; ++i) {
      if (!reachable[i]) continue;
      switch (t.kind) {
        case Token::Kind::Literal:
          // A literal that would run past the end fails starts_with, so next is never written out
          // of range.
          if (label.substr(i).starts_with(t.chars)) next[i + t.chars.size()] = 1;
          break;
        case Token::Kind::AnyOne:
          // AnyOne takes a whole UTF-8 sequence, cut short at the end of the label. A Set compares
          // one byte only.
          if (i < n) next[std::min(n, i + utf8_length(static_cast<unsigned char>(label[i])))] = 1;
          break;
        case Token::Kind::AnyRun:
          for (std::size_t k = i; k <= n; ++k) next[k] = 1;
          break;
        case Token::Kind::Set:
          if (i < n && (t.chars.find(label[i]) != std::string::npos) != t.negated) next[i + 1] = 1;
          break;
      }
    }
    reachable = std::move(next);
  }
  return reachable[n] != 0;
}

// ---------------------------------------------------------------------------------------
// Grants and checks

std::string command_key(std::string_view manifest_key, std::string_view command) {
  // Drops a "core:" prefix. Example: ("core:event", "listen") gives "plugin:event|listen".
  constexpr std::string_view kCore = "core:";
  if (manifest_key.starts_with(kCore)) manifest_key.remove_prefix(kCore.size());
  std::string key = "plugin:";
  key.append(manifest_key).append("|").append(command);
  return key;
}

namespace {

// "core:event:default" -> ("core:event", "default")
std::pair<std::string_view, std::string_view> split_reference(std::string_view ref) {
  // Splits at the last colon. A reference without a colon gives an empty manifest key.
  const std::size_t at = ref.rfind(':');
  if (at == std::string_view::npos) return {std::string_view{}, ref};
  return {ref.substr(0, at), ref.substr(at + 1)};
}

// Walks one grant's permission references through the manifests. For every command reached it adds
// allowed or denied entries, which carry the grant's contexts and its window and webview patterns.
class GrantResolver {
 public:
  GrantResolver(CommandAuthority& authority, const PermissionGrant& grant)
      : authority_(authority), grant_(grant) {}

  void walk_reference(std::string_view ref) {
    const auto [manifest_key, id] = split_reference(ref);
    walk(manifest_key, id);
  }

 private:
  // An unknown manifest key is ignored. The id is looked up first as the default set (only for
  // "default", and only if the manifest has one), then as a named set, then as a permission. A set
  // member with a colon refers to another manifest; one without refers to this manifest.
  void walk(std::string_view manifest_key, std::string_view id) {
    const auto m = authority_.manifests.find(std::string(manifest_key));
    if (m == authority_.manifests.end()) return;
    const PermissionManifest& manifest = m->second;
    const std::string visit_key = std::string(manifest_key) + ":" + std::string(id);
    // on_path_ holds only the current chain and is cleared on the way back. A cycle therefore
    // stops, but a set reached by two routes is walked twice, and add removes the duplicates.
    if (!on_path_.insert(visit_key).second) return;  // a set that includes itself
    const PermissionSet* set = nullptr;
    if (id == "default" && manifest.default_set) {
      set = &*manifest.default_set;
    } else if (auto s = manifest.named_sets.find(std::string(id)); s != manifest.named_sets.end()) {
      set = &s->second;
    }
    if (set != nullptr) {
      for (const std::string& member : set->members) {
        if (member.find(':') != std::string::npos) {
          walk_reference(member);
        } else {
          walk(manifest_key, member);
        }
      }
    } else if (auto p = manifest.permissions.find(std::string(id)); p != manifest.permissions.end()) {
      for (const std::string& cmd : p->second.allowed_commands) add(authority_.allowed, manifest_key, cmd);
      for (const std::string& cmd : p->second.denied_commands) add(authority_.denied, manifest_key, cmd);
    }
    on_path_.erase(visit_key);
  }

  // Adds one entry for a local context if the grant is local, and one for each remote URL pattern.
  void add(std::map<std::string, std::vector<AllowedCommand>>& table, std::string_view manifest_key,
           std::string_view command) {
    std::string key = command_key(manifest_key, command);
    // A grant that reaches a command twice still yields one entry for it.
    const bool denied = &table == &authority_.denied;
    // The seen sets belong to this resolver, so duplicates are removed within one grant only.
    // Another grant adds its own entries under the same key.
    if (!(denied ? denied_ : allowed_).insert(key).second) return;
    auto& list = table[key];
    if (grant_.local) list.push_back(entry(ExecutionContext{ContextKind::Local, std::nullopt}));
    for (const std::string& url : grant_.remote_urls) {
      list.push_back(entry(ExecutionContext{ContextKind::Remote, LabelPattern(url)}));
    }
    // The key is removed only when nothing at all is listed under it, so entries from earlier
    // grants stay.
    if (list.empty()) table.erase(key);
  }

  AllowedCommand entry(ExecutionContext context) const {
    AllowedCommand c;
    for (const std::string& w : grant_.windows) c.windows.emplace_back(w);
    for (const std::string& w : grant_.webviews) c.webviews.emplace_back(w);
    c.context = std::move(context);
    return c;
  }

  CommandAuthority& authority_;
  const PermissionGrant& grant_;
  std::set<std::string> on_path_;
  std::set<std::string> allowed_;
  std::set<std::string> denied_;
};

// The context has to fit first: a local entry needs a local origin, and a remote entry needs a
// non-local origin whose URL matches its pattern. After that, either the webview or the window
// label has to match one of the entry's patterns.
bool applies(const AllowedCommand& entry, const CallOrigin& origin) {
  if (entry.context.kind == ContextKind::Local) {
    if (!origin.local) return false;
  } else if (origin.local || !entry.context.url || !entry.context.url->matches(origin.url)) {
    return false;
  }
  const auto matches = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const LabelPattern& p) { return p.matches(label); });
  };
  return matches(entry.webviews, origin.webview) || matches(entry.windows, origin.window);
}

bool any_applies(const std::map<std::string, std::vector<AllowedCommand>>& table,
                 std::string_view key, const CallOrigin& origin) {
  const auto it = table.find(std::string(key));
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const AllowedCommand& e) { return applies(e, origin); });
}

}  // namespace

// Each grant gets its own resolver, and all of them fill the same allowed and denied tables.
CommandAuthority resolve_grants(std::map<std::string, PermissionManifest> manifests,
                                const std::vector<PermissionGrant>& grants) {
  CommandAuthority authority;
  authority.manifests = std::move(manifests);
  for (const PermissionGrant& grant : grants) {
    GrantResolver resolver(authority, grant);
    for (const std::string& ref : grant.permissions) resolver.walk_reference(ref);
  }
  return authority;
}

bool is_command_allowed(const CommandAuthority& authority, const CallOrigin& origin,
                        std::string_view key) {
  // A denial that applies wins over any allowance. A key found in neither table is not allowed.
  if (any_applies(authority.denied, key, origin)) return false;
  return any_applies(authority.allowed, key, origin);
}

bool is_command_allowed(const CommandAuthority& authority, std::string_view window,
                        std::string_view key) {
  // Treats the call as local, with the webview label equal to the window label and an empty URL.
  return is_command_allowed(authority, CallOrigin{window, window, true, {}}, key);
}

}  // namespace kestrune::shell
