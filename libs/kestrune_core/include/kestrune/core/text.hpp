#pragma once
// Text helpers: lossy UTF-8, Unicode white space, Unicode lower case.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::core {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The display text of a path: its native form as UTF-8, ill-formed sequences replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// A path from UTF-8 text (the native form on this platform is the bytes themselves).
std::filesystem::path path_from_text(std::string_view text);

// Removes characters with the Unicode White_Space property at both ends.
// Ill-formed input is first made well-formed as by utf8_lossy.
std::string trim_white_space(std::string_view text);

// Full Unicode lower-casing (root locale), e.g. "İ" becomes "i̇".
// Ill-formed input is first made well-formed as by utf8_lossy.
std::string to_lower_unicode(std::string_view text);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace kestrune::core
