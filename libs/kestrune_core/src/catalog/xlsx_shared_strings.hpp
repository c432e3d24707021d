#pragma once
// The texts of a workbook's cells: the shared strings table that most cells name, the rich-text
// items that it and inline strings are made of, their _xHHHH_ escapes and the format's limit on
// a cell's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/xlsx_reader.hpp"
#include "catalog/xlsx_xml.hpp"

namespace kestrune::core::xlsx {

// The stored bytes of a text of kMaxCellChars characters at most: four bytes per character, or
// two escaped UTF-16 units of seven bytes each.
inline constexpr std::size_t kMaxCellTextBytes = 14 * kMaxCellChars;

// Characters (code points) of UTF-8 text, the unit in which workbook writers, ours among them,
// hold a cell's text to the format's limit.
inline std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;  // a character begins
  }
  return n;
}

// decode_escapes, handing the text back without a copy when it holds no escape.
inline std::string decoded(std::string&& text) {
  if (text.find("_x") == std::string::npos) return std::move(text);
  return decode_escapes(std::string_view(text));
}

// The text of a shared string or inline string: plain <t>, or the <t> of every rich-text run;
// phonetic runs (<rPh>) are not part of the text. `base` is the depth of the <si> or <is>.
class StringItem {
 public:
  explicit StringItem(int base) : base_(base) { text_.bound = kMaxCellTextBytes; }

  void start(std::string_view name, int depth) {
    if (depth == base_ + 1) {
      in_run_ = name == "r";
      if (name == "t") collect_ = depth;
    } else if (depth == base_ + 2 && in_run_ && name == "t") {
      collect_ = depth;
    }
  }
  void end(int depth) {
    if (depth == collect_) collect_ = 0;
    if (depth == base_ + 1) in_run_ = false;
  }
  void text(std::string_view s, int depth) {
    if (depth == collect_) text_.append(s);
  }
  void clear() {
    text_.clear();
    collect_ = 0;
    in_run_ = false;
  }
  bool too_long() const { return text_.overflow; }
  std::string take() { return decoded(std::move(text_.bytes)); }

 private:
  int base_;
  int collect_ = 0;  // depth of the <t> whose text is taken
  bool in_run_ = false;
  TextBuffer text_;
};

// All shared strings in one block, so that a cell naming one only points into it. A string
// beyond the format's limit keeps no text: no cell may use it.
struct SharedStrings {
  std::string bytes;
  std::vector<std::uint32_t> ends;  // string i is bytes[ends[i-1], ends[i])
  std::vector<bool> too_long;       // beyond the format's limit on a cell's text
  std::size_t size() const { return ends.size(); }
  std::string_view at(std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
};

// The shared strings part (sst > si) into the table, held to the reader's limits on the number
// of strings and on their text.
class SharedStringsReader : public XmlHandler {
 public:
  SharedStringsReader(const std::string& part, SharedStrings& table, const Limits& limits)
      : part_(part), table_(table), limits_(limits) {}
  void start(std::string_view name, const char**) override;
  void end(std::string_view) override;
  void text(std::string_view s) override {
    if (in_item_) item_.text(s, depth);
  }

 private:
  const std::string& part_;
  SharedStrings& table_;
  const Limits& limits_;
  bool in_item_ = false;
  StringItem item_{2};
};

}  // namespace kestrune::core::xlsx
