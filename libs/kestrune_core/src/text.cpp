/*
 * Converts between raw bytes and UTF-8 text, with one private decoder that reads a single code
 * point and judges it well-formed or not. Validation, lossy repair, trimming and lower-casing all
 * walk their strings through that decoder. utf8_lossy returns valid input unchanged and otherwise
 * swaps each ill-formed maximal subpart for one U+FFFD. Trimming and lower-casing repair their
 * input first, so every later decode yields a real code point. Paths become text by repairing
 * their native byte form.
 */
#include "kestrune/core/text.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kestrune::core {
namespace {

// Lies above U+10FFFF, the largest code point, so no decoded value can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at `i`; advances `i` past it. On an ill-formed sequence returns
// kInvalid and advances past its maximal subpart (at least one byte), so that each such
// part becomes one U+FFFD.
char32_t decode(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  // These bounds apply to the first continuation byte only: E0 needs A0 or more and F0 needs 90 or
  // more, which rejects overlong forms, while ED caps at 9F to exclude surrogates and F4 caps at
  // 8F to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kInvalid;
  }
  ++i;
  for (int k = 1; k < len; ++k) {
    if (i >= s.size()) return kInvalid;
    auto b = static_cast<unsigned char>(s[i]);
    // The bad byte is not consumed, so it starts the next decode: for "E2 41" the E2 becomes
    // U+FFFD and the 41 decodes as 'A'.
    if (b < lo || b > hi) return kInvalid;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (decode(bytes, i) == kInvalid) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    char32_t cp = decode(bytes, i);
    if (cp == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      // Copies the original bytes instead of re-encoding the code point.
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

// Picks the length from the value's range; for U+00E9, 0xE9>>6 is 3 and 0xE9&0x3F is 0x29, which
// gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string path_to_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string trim_white_space(std::string_view text) {
  std::string s = utf8_lossy(text);
  std::string_view v = s;
  std::size_t begin = 0;
  while (begin < v.size()) {
    std::size_t next = begin;
    char32_t cp = decode(v, next);
    // u_isUWhiteSpace tests the Unicode White_Space property, so spaces beyond ASCII are trimmed
    // too.
    if (!u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
    begin = next;
  }
  // Walk forward, remembering the end of the last non-space character.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < v.size()) {
    char32_t cp = decode(v, i);
    // For "  ab  " begin is 2 and end ends at 4, giving "ab"; all-space input leaves begin at the
    // size and returns empty.
    if (!u_isUWhiteSpace(static_cast<UChar32>(cp))) end = i;
  }
  return std::string(v.substr(begin, end - begin));
}

std::string to_lower_unicode(std::string_view text) {
  std::string s = utf8_lossy(text);
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Only A to Z change here; ICU is needed only once some byte is 0x80 or above.
  if (ascii) {
    for (auto& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale gives language-neutral mappings, not Turkish or other locale-specific casing.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kestrune::core
