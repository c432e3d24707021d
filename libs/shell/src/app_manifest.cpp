/*
 * Parses and orders semantic versions, holds page assets as Brotli streams, matches labels against
 * glob patterns, and turns permission grants into allow and deny tables. make_asset_table wraps
 * each file in an uncompressed Brotli stream with brotli_store, and the table keeps that storage
 * through owned_. PageAssetTable sorts its entries by key and decodes one only on lookup.
 * resolve_grants walks each grant's permission references through the manifests' sets into
 * CommandAuthority's allowed and denied maps, keyed by command_key. is_command_allowed then checks
 * a call's origin against both maps, and a matching deny wins over any allow.
 */
#include "kestrune/shell/app_manifest.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <set>

namespace kestrune::shell {

// ---------------------------------------------------------------------------------------
// Semantic version

namespace {

// An empty string does not count as digits.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are rejected: "0" parses but "01" does not.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Before v * 10 + d, v must be at most (UINT64_MAX - d) / 10, so any number above
    // 18446744073709551615 gives nothing instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Always returns at least one part: "" gives one empty part and "a..b" gives "a", "", "b", so
// callers see empty identifiers and reject them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Dot-separated identifiers, each non-empty and of [0-9A-Za-z-]; numeric ones of a
// pre-release may not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (std::string_view part : split(s, '.')) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return std::nullopt;
    }
    // Build identifiers may keep leading zeros ("+001"), but pre-release ones may not ("-01"
    // fails, "-0" is fine).
    if (pre_release && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

// Two numbers compare by value, numbers rank below alphanumeric identifiers, and other pairs
// compare bytewise: "2" < "11", "9" < "alpha", "alpha" < "beta".
std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  // Build metadata is cut off first because it may hold '-': in "1.0.0+x-y" the '-' is part of the
  // build. The first '-' left then starts the pre-release, so "1.0.0-rc-1" has pre-release "rc-1".
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The first identifier gets the '-' or '+' and later ones a '.', so ["rc","1"] becomes "-rc.1".
  for (std::size_t i = 0; i < pre_release.size(); ++i) s += (i == 0 ? "-" : ".") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

// Build metadata takes no part in ordering: 1.0.0+a and 1.0.0+b are equivalent.
std::weak_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release ranks above any of its pre-releases.
  if (a.pre_release.empty() && b.pre_release.empty()) return std::weak_ordering::equivalent;
  if (a.pre_release.empty()) return std::weak_ordering::greater;
  if (b.pre_release.empty()) return std::weak_ordering::less;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When the shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

// ---------------------------------------------------------------------------------------
// Page assets

namespace {

// Storage for the keys and stream bytes that the entries of a table built by make_asset_table
// refer to.
struct OwnedFiles {
  std::vector<std::string> keys;
  std::vector<std::vector<std::uint8_t>> streams;
};

bool entry_key_less(const PageAssetTable::Entry& a, const PageAssetTable::Entry& b) {
  return a.key < b.key;
}

// Writes bits least significant first, as Brotli streams are packed.
class BitWriter {
 public:
  // Each bit fills the current byte from the low end, and a new byte starts when used_ wraps to 0;
  // put(1, 1) then put(2, 2) gives one byte of value 5.
  void put(std::uint32_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) {
      if (used_ == 0) out_.push_back(0);
      if ((value >> i) & 1u) out_.back() |= static_cast<std::uint8_t>(1u << used_);
      used_ = (used_ + 1) % 8;
    }
  }
  // The rest of the current byte stays zero and the next put starts a new byte, so bytes appended
  // through bytes() land on a byte boundary.
  void align() { used_ = 0; }
  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
  unsigned used_ = 0;
};

}  // namespace

PageAssetTable::PageAssetTable(std::vector<Entry> entries) : entries_(std::move(entries)) {
  // Sorting is stable, so for a repeated key unique keeps the entry given first and drops the
  // later ones.
  std::stable_sort(entries_.begin(), entries_.end(), entry_key_less);
  entries_.erase(std::unique(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.key == b.key; }),
                 entries_.end());
}

bool PageAssetTable::contains(std::string_view key) const {
  // The binary search relies on the order the constructor set up.
  return std::binary_search(entries_.begin(), entries_.end(), Entry{key, {}}, entry_key_less);
}

std::optional<std::vector<std::uint8_t>> PageAssetTable::lookup(std::string_view key) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{key, {}}, entry_key_less);
  if (it == entries_.end() || it->key != key) return std::nullopt;

  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  // The buffer starts at the compressed size, at least 64 bytes, and doubles whenever the decoder
  // asks for more room; a 10-byte stream starts at 64.
  std::vector<std::uint8_t> out(std::max<std::size_t>(it->compressed.size(), 64));
  std::size_t avail_in = it->compressed.size();
  const std::uint8_t* next_in = it->compressed.data();
  std::size_t written = 0;
  BrotliDecoderResult result;
  for (;;) {
    std::size_t avail_out = out.size() - written;
    // The pointers are taken afresh on each pass because resize may move the buffer; only the
    // written count is carried across passes.
    std::uint8_t* next_out = out.data() + written;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    written = static_cast<std::size_t>(next_out - out.data());
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream cut short asks for more input; bytes after the end mean it is not one stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::vector<std::uint8_t>> lookup_asset(const PageAssetTable& table,
                                                      std::string_view key) {
  return table.lookup(key);
}

std::vector<std::uint8_t> brotli_store(std::span<const std::uint8_t> data) {
  // Each meta-block holds at most 65536 bytes, since MLEN - 1 is written in 16 bits; 100000 bytes
  // become blocks of 65536 and 34464.
  constexpr std::size_t kBlock = 1u << 16;  // MLEN-1 fits four nibbles
  BitWriter w;
  w.put(0, 1);  // WBITS 16
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t n = std::min(kBlock, data.size() - done);
    w.put(0, 1);                                     // ISLAST
    w.put(0, 2);                                     // MNIBBLES: 4
    w.put(static_cast<std::uint32_t>(n - 1), 16);    // MLEN - 1
    w.put(1, 1);                                     // ISUNCOMPRESSED
    // Uncompressed data must start on a byte boundary, so the header's partial byte is closed off
    // here.
    w.align();
    auto& bytes = w.bytes();
    bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                 data.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
  }
  // For empty data the loop never runs and the whole stream is the window bit plus this empty last
  // block: one byte of value 6.
  w.put(1, 1);  // ISLAST
  w.put(1, 1);  // ISLASTEMPTY
  return std::move(w.bytes());
}

PageAssetTable make_asset_table(std::vector<std::pair<std::string, std::string>> files) {
  // Shared ownership lets copies of the returned table keep referring to the same keys and
  // streams.
  auto owned = std::make_shared<OwnedFiles>();
  owned->keys.reserve(files.size());
  owned->streams.reserve(files.size());
  for (auto& [key, contents] : files) {
    owned->keys.push_back(std::move(key));
    owned->streams.push_back(brotli_store(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size())));
  }
  std::vector<PageAssetTable::Entry> entries;
  for (std::size_t i = 0; i < owned->keys.size(); ++i) {
    entries.push_back({owned->keys[i], owned->streams[i]});
  }
  PageAssetTable table(std::move(entries));
  // The entries refer into this storage, so the table holds it as long as it lives.
  table.owned_ = std::move(owned);
  return table;
}

// ---------------------------------------------------------------------------------------
// Label patterns

namespace {

// Invalid lead bytes (a continuation byte or 0xF8 and above) count as one byte.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

LabelPattern::LabelPattern(std::string pattern) : text_(std::move(pattern)) {
  const std::string& p = text_;
  auto literal = [this](char c) {
    // Adjacent literal characters collect into one Literal token.
    if (tokens_.empty() || tokens_.back().kind != Token::Kind::Literal) {
      tokens_.push_back({Token::Kind::Literal, {}, false});
    }
    tokens_.back().chars.push_back(c);
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '*') {
      // A run of '*' collapses into one AnyRun, since further ones would match nothing more.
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
      // A '!' or '^' directly after '[' negates the set.
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        negated = true;
        ++j;
      }
      const std::size_t first = j;
      // A ']' directly after '[' (or after the negation) is a member, so "[]a]" matches ']' or
      // 'a'.
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      // With no closing ']' only the '[' becomes literal and scanning resumes after it, so "[ab"
      // matches the text "[ab".
      if (j >= p.size()) {
        literal(c);
        continue;
      }
      Token set{Token::Kind::Set, {}, negated};
      for (std::size_t k = first; k < j; ++k) {
        // "a-c" expands to a, b, c; a '-' first or last in the set is literal, and a reversed
        // range such as "c-a" adds nothing.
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
      // Points at the closing ']' so the loop's increment moves past it.
      i = j;
    } else {
      literal(c);
    }
  }
}

bool LabelPattern::matches(std::string_view label) const {
  const std::size_t n = label.size();
  // reachable[i]: after the tokens so far, position i of the label can be reached.
  std::vector<char> reachable(n + 1, 0);
  reachable[0] = 1;
  for (const Token& t : tokens_) {
    std::vector<char> next(n + 1, 0);
    // Each token moves every reachable position forward at once, so AnyRun needs no backtracking
    // and the work stays bounded by tokens times label length.
    for (std::size_t i = 0; i <= n; ++i) {
      if (!reachable[i]) continue;
      switch (t.kind) {
        case Token::Kind::Literal:
          // A literal moves only from positions where the label continues with exactly its
          // characters.
          if (label.substr(i).starts_with(t.chars)) next[i + t.chars.size()] = 1;
          break;
        case Token::Kind::AnyOne:
          // '?' consumes one UTF-8 character, clamped to the end for a truncated sequence, so a
          // single '?' matches the two-byte "é".
          if (i < n) next[std::min(n, i + utf8_length(static_cast<unsigned char>(label[i])))] = 1;
          break;
        case Token::Kind::AnyRun:
          // AnyRun reaches every later position, including the same one, so '*' also matches
          // nothing.
          for (std::size_t k = i; k <= n; ++k) next[k] = 1;
          break;
        case Token::Kind::Set:
          // A set tests a single byte, so a multibyte character never equals one member; negation
          // flips the test.
          if (i < n && (t.chars.find(label[i]) != std::string::npos) != t.negated) next[i + 1] = 1;
          break;
      }
    }
    reachable = std::move(next);
  }
  // Only a match of the whole label counts: "main-*" matches "main-2" but not "main".
  return reachable[n] != 0;
}

// ---------------------------------------------------------------------------------------
// Grants and checks

std::string command_key(std::string_view manifest_key, std::string_view command) {
  constexpr std::string_view kCore = "core:";
  // "core:event" with "emit" gives "plugin:event|emit", and "fs" with "read" gives
  // "plugin:fs|read".
  if (manifest_key.starts_with(kCore)) manifest_key.remove_prefix(kCore.size());
  std::string key = "plugin:";
  key.append(manifest_key).append("|").append(command);
  return key;
}

namespace {

// "core:event:default" -> ("core:event", "default")
std::pair<std::string_view, std::string_view> split_reference(std::string_view ref) {
  // A reference without a colon gets an empty manifest key and is looked up under "".
  const std::size_t at = ref.rfind(':');
  if (at == std::string_view::npos) return {std::string_view{}, ref};
  return {ref.substr(0, at), ref.substr(at + 1)};
}

// One resolver serves one grant; its allowed_ and denied_ sets remove duplicates only within that
// grant.
class GrantResolver {
 public:
  GrantResolver(CommandAuthority& authority, const PermissionGrant& grant)
      : authority_(authority), grant_(grant) {}

  void walk_reference(std::string_view ref) {
    const auto [manifest_key, id] = split_reference(ref);
    walk(manifest_key, id);
  }

 private:
  void walk(std::string_view manifest_key, std::string_view id) {
    const auto m = authority_.manifests.find(std::string(manifest_key));
    if (m == authority_.manifests.end()) return;
    const PermissionManifest& manifest = m->second;
    const std::string visit_key = std::string(manifest_key) + ":" + std::string(id);
    // on_path_ holds only the sets on the current path and each is erased on return, so a cycle
    // stops while a set reached along two branches is walked again.
    if (!on_path_.insert(visit_key).second) return;  // a set that includes itself
    const PermissionSet* set = nullptr;
    // "default" picks the manifest's default set when it has one; otherwise the id is looked up
    // among the named sets.
    if (id == "default" && manifest.default_set) {
      set = &*manifest.default_set;
    } else if (auto s = manifest.named_sets.find(std::string(id)); s != manifest.named_sets.end()) {
      set = &s->second;
    }
    if (set != nullptr) {
      for (const std::string& member : set->members) {
        // A member with a colon refers to another manifest's set or permission; a plain name stays
        // in the current manifest.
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

  void add(std::map<std::string, std::vector<AllowedCommand>>& table, std::string_view manifest_key,
           std::string_view command) {
    std::string key = command_key(manifest_key, command);
    // A grant that reaches a command twice still yields one entry for it.
    const bool denied = &table == &authority_.denied;
    // Another grant reaching the same key still appends its own entries, since each resolver
    // starts with empty sets.
    if (!(denied ? denied_ : allowed_).insert(key).second) return;
    auto& list = table[key];
    // One entry per context: one for local pages when granted, and one per remote URL pattern,
    // each with the grant's window and webview patterns.
    if (grant_.local) list.push_back(entry(ExecutionContext{ContextKind::Local, std::nullopt}));
    for (const std::string& url : grant_.remote_urls) {
      list.push_back(entry(ExecutionContext{ContextKind::Remote, LabelPattern(url)}));
    }
    // A grant with neither local nor remote URLs leaves no entry for the key.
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

// The context must fit first: a local entry needs a local call, and a remote entry needs a remote
// call whose URL its pattern matches.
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
  // Either a webview or a window pattern may match; an entry with neither list never applies.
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
  // A matching deny wins over any allow for the same key and origin.
  if (any_applies(authority.denied, key, origin)) return false;
  return any_applies(authority.allowed, key, origin);
}

bool is_command_allowed(const CommandAuthority& authority, std::string_view window,
                        std::string_view key) {
  // A local call from a window, with its label standing as both window and webview label.
  return is_command_allowed(authority, CallOrigin{window, window, true, {}}, key);
}

}  // namespace kestrune::shell
