#pragma once
// The workbook's styles as the reader needs them: which cell formats show a number as a date or
// a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/xlsx_xml.hpp"

namespace kestrune::core::xlsx {

// The styles part: the custom number formats (numFmts) and the cell formats (cellXfs).
class StylesReader : public XmlHandler {
 public:
  void start(std::string_view name, const char** atts) override;
  void end(std::string_view) override {
    if (depth == 2) section_ = 0;
  }

  // Once the part is read: for each cell format, by cellXfs index, whether it shows a date or a time.
  std::vector<bool> date_styles() const;

 private:
  std::unordered_map<std::uint32_t, std::string> codes_;
  std::vector<std::uint32_t> xf_formats_;  // per cellXfs index
  int section_ = 0;
  bool seen_formats_ = false, seen_xfs_ = false;
};

// Whether a cell's style attribute (none: nullptr) names a cell format that shows a date.
inline bool is_date_style(const std::vector<bool>& date_styles, const char* s) {
  std::uint32_t index = 0;
  if (!s || !parse_u32(s, index)) return false;
  return index < date_styles.size() && date_styles[index];
}

}  // namespace kestrune::core::xlsx
