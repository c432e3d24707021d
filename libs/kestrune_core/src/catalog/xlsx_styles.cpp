/*
 * Tells which cell formats show a number as a date or time: StylesReader keeps the first numFmts'
 * codes by id and each xf's numFmtId from the first cellXfs, and date_styles, called after the
 * parse, runs is_date_format on each xf's id and code.
 */
#include "catalog/xlsx_styles.hpp"

#include <algorithm>

#include "catalog/xlsx_reader.hpp"

namespace kestrune::core::xlsx {

bool is_date_format(std::uint32_t id, std::string_view code) {
  // With no code, only ids in these four built-in ranges count as dates.
  if (code.empty()) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
  }
  // yyyy-mm-dd returns at y; 0.00 and General return false; "d"0 is false, its quoted d skipped;
  // [h]:mm is true from the bracket.
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    switch (c) {
      case '"': {
        auto end = code.find('"', i + 1);
        // An unclosed quote or bracket means no date.
        if (end == std::string_view::npos) return false;
        i = end;
        break;
      }
      case '[': {
        auto end = code.find(']', i + 1);
        if (end == std::string_view::npos) return false;
        // [h], [mm], [ss]: elapsed time; [Red], [$-804], [>=100]: not a date.
        std::string_view inner = code.substr(i + 1, end - i - 1);
        if (!inner.empty() && std::all_of(inner.begin(), inner.end(), [](char k) {
              return k == 'h' || k == 'H' || k == 'm' || k == 'M' || k == 's' || k == 'S';
            })) {
          return true;
        }
        i = end;
        break;
      }
      case '\\':
      case '_':
      case '*':
        ++i;  // the next character is literal, or padding
        break;
      case 'y': case 'Y': case 'm': case 'M': case 'd': case 'D':
      case 'h': case 'H': case 's': case 'S':
        return true;
      default:
        break;
    }
  }
  return false;
}

void StylesReader::start(std::string_view name, const char** atts) {
  if (depth == 2) {
    // Only the first of each section is read; the end of any depth-2 element resets section_.
    if (name == "numFmts" && !seen_formats_) section_ = seen_formats_ = 1;
    if (name == "cellXfs" && !seen_xfs_) section_ = 2, seen_xfs_ = true;
  } else if (depth == 3 && section_ == 1 && name == "numFmt") {
    std::uint32_t id = 0;
    const char* id_text = attr(atts, "numFmtId");
    const char* code = attr(atts, "formatCode");
    // A later numFmt with the same id replaces the code; one lacking either attribute is dropped.
    if (id_text && code && parse_u32(id_text, id)) codes_[id] = code;
  } else if (depth == 3 && section_ == 2 && name == "xf") {
    std::uint32_t id = 0;
    // A missing numFmtId counts as 0; every xf adds one entry, keeping positions equal to cellXfs
    // indexes.
    if (const char* id_text = attr(atts, "numFmtId")) parse_u32(id_text, id);
    xf_formats_.push_back(id);
  }
}

std::vector<bool> StylesReader::date_styles() const {
  std::vector<bool> out;
  out.reserve(xf_formats_.size());
  for (std::uint32_t id : xf_formats_) {
    auto it = codes_.find(id);
    // A custom code wins over the built-in ranges for the same id.
    out.push_back(is_date_format(id, it == codes_.end() ? std::string_view() : it->second));
  }
  return out;
}

}  // namespace kestrune::core::xlsx
