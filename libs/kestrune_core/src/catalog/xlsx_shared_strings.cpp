/*
 * Builds a workbook's shared strings table from the XML stream and decodes _xHHHH_ escapes into
 * UTF-8. SharedStringsReader starts an item at each depth-2 <si> and passes the elements and text
 * inside it to a StringItem. When that <si> closes, the item's text is appended to the one byte
 * block and its end offset is recorded. Reading fails once the string count or the total bytes
 * pass the limits.
 */
#include "catalog/xlsx_shared_strings.hpp"

#include <algorithm>
#include <optional>

#include "kestrune/base/percent.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core::xlsx {
namespace {

// An _xHHHH_ escape at text[i]; the code unit, or nothing.
std::optional<char16_t> escape_at(std::string_view text, std::size_t i) {
  // An escape is exactly seven bytes: "_x", four hex digits and "_"; "_x0041_" gives 0x41.
  if (i + 7 > text.size() || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = base::hex_value(text[k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return static_cast<char16_t>(v);
}

}  // namespace

std::string decode_escapes(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto unit = escape_at(text, i);
    if (!unit) {
      out += text[i];
      ++i;
      continue;
    }
    char16_t u = *unit;
    i += 7;
    // A high surrogate joins a following low one: _xD83D__xDE00_ gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A lone half becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF) {
      auto low = escape_at(text, i);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 7;
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (*low - 0xDC00));
      } else {
        append_utf8(out, 0xFFFD);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

void SharedStringsReader::start(std::string_view name, const char**) {
  if (depth == 2 && name == "si") {
    in_item_ = true;
    item_.clear();
  } else if (in_item_) {
    item_.start(name, depth);
  }
}

void SharedStringsReader::end(std::string_view) {
  if (!in_item_) return;
  if (depth != 2) {
    item_.end(depth);
    return;
  }
  in_item_ = false;
  // Counted before any text is added, so the table never holds more than max_strings entries.
  if (table_.size() >= limits_.max_strings) {
    fail(fault("part " + part_ + " holds more than " + std::to_string(limits_.max_strings) +
               " shared strings, the reader's limit"));
    return;
  }
  std::string text;
  bool too_long = item_.too_long();
  if (!too_long) {
    text = item_.take();
    too_long = characters(text) > kMaxCellChars;
  }
  // An overlong string stays in the table, flagged and empty, so later indices keep their
  // positions.
  if (too_long) text.clear();
  // Offsets in `ends` are uint32, so the block may not pass 4 GiB even under a larger limit.
  const std::size_t cap = std::min<std::size_t>(limits_.max_text_bytes, std::uint32_t(-1));
  if (table_.bytes.size() + text.size() > cap) {
    fail(fault("part " + part_ + " holds more than " + size_text(cap) + " of text, the reader's limit"));
    return;
  }
  table_.too_long.push_back(too_long);
  table_.bytes += text;
  table_.ends.push_back(static_cast<std::uint32_t>(table_.bytes.size()));
}

}  // namespace kestrune::core::xlsx
