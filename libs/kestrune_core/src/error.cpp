#include "kestrune/core/error.hpp"

#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kestrune/core/text.hpp"

namespace kestrune::core {

const char* kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "未找到";
    case ErrorKind::OutOfRange: return "越界";
    case ErrorKind::Audio: return "音频";
    case ErrorKind::Io: return "IO";
    case ErrorKind::Internal: return "内部";
  }
  // Reached only for a value outside the listed enumerators, which is shown as internal.
  return "内部";
}

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::OutOfRange: return "OutOfRange";
    case ErrorKind::Audio: return "Audio";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Internal: return "Internal";
  }
  return "Internal";
}

std::string CoreError::display() const {
  std::string out;
  format_core_error(*this, out);
  return out;
}

void format_core_error(const CoreError& e, std::string& sink) {
  sink += kind_text(e.kind());
  sink += ": ";
  sink += e.message();
}

namespace {

bool printable(UChar32 c) {
  // The ASCII space is kept, although as a space separator it would otherwise count as
  // unprintable.
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string CoreError::debug() const {
  std::string out = kind_name(kind_);
  out += "(\"";
  const std::string text = utf8_lossy(message_);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one code point and sets c negative for an ill-formed sequence.
    U8_NEXT(s, i, n, c);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0 || !printable(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c < 0 ? 0xFFFD : c));
      out += buf;
    } else {
      // Printable code points are copied as their own bytes, from start up to i.
      out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  out += "\")";
  return out;
}

std::string core_error_to_string(const CoreError& e) { return e.display(); }

}  // namespace kestrune::core
