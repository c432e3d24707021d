/*
 * Reads CSV text held in memory into a header record and data records, trimming Unicode white
 * space from every field. A Reader keeps its position and line count in the text. read_headers
 * reads the first record only once and keeps its step, and read_record calls it first when needed,
 * so a failed header row makes every later read fail. next skips empty lines, then reads quoted or
 * bare fields up to a line end.
 */
#include "catalog/csv_reader.hpp"

#include "catalog/xlsx_reader.hpp"

#include "kestrune/core/text.hpp"

namespace kestrune::core::csv {
namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of a UTF-8 sequence that must span exactly `bytes`; U+FFFF for anything odd.
char32_t decode_one(std::string_view bytes) {
  auto b0 = static_cast<unsigned char>(bytes[0]);
  // The lead byte decides the length: 0xE4 >> 4 == 0xE gives 3, and a continuation byte or 0xF8
  // and above gives 0, which is treated as malformed.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len != bytes.size()) return 0xFFFF;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

std::size_t sequence_length(unsigned char b0) {
  return b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
}

}  // namespace

namespace {

// True when the text is valid UTF-8 and neither end is white space.
bool nothing_to_trim(std::string_view text) {
  if (text.empty()) return true;
  std::size_t first_len = sequence_length(static_cast<unsigned char>(text.front()));
  std::size_t last_start = text.size() - 1;
  // Walks back over at most three continuation bytes to find where the last sequence starts; for
  // "aé" (61 C3 A9) it stops at index 1.
  while (last_start > 0 && text.size() - last_start < 4 && (static_cast<unsigned char>(text[last_start]) & 0xC0) == 0x80) {
    --last_start;
  }
  if (first_len == 0 || first_len > text.size()) return false;
  char32_t first = decode_one(text.substr(0, first_len));
  char32_t last = decode_one(text.substr(last_start));
  // A malformed end gives U+FFFF and so false, leaving the full trim to handle it. is_valid_utf8
  // runs last because it is the only check that scans the whole text.
  return first != 0xFFFF && last != 0xFFFF && !is_white_space(first) && !is_white_space(last) && is_valid_utf8(text);
}

}  // namespace

std::string trim_field(std::string_view text) {
  return nothing_to_trim(text) ? std::string(text) : trim_white_space(text);
}

std::string trim_field(std::string&& text) {
  return nothing_to_trim(text) ? std::move(text) : trim_white_space(text);
}

std::string trim_field(const xlsx::SharedText& text) { return trim_field(text.view()); }

Reader::Reader(std::string_view text) : text_(text) {
  // Only a byte-order mark at the very start is skipped, so it never becomes part of the first
  // header.
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

Reader::Step Reader::read_headers() {
  if (!have_headers_) {
    have_headers_ = true;
    header_step_ = next(headers_);
    // An empty text leaves no headers, yet the step reported is Record, because only Failed is
    // passed on.
    if (header_step_ == Step::End) headers_.clear();
  }
  return header_step_ == Step::Failed ? Step::Failed : Step::Record;
}

Reader::Step Reader::read_record(Record& out) {
  if (!have_headers_ && read_headers() == Step::Failed) return Step::Failed;
  if (header_step_ == Step::Failed) return Step::Failed;
  return next(out);
}

Reader::Step Reader::next(Record& out) {
  out.clear();
  const std::size_t n = text_.size();
  auto at_line_end = [&](std::size_t i) { return text_[i] == '\n' || text_[i] == '\r'; };
  auto skip_line_end = [&] {
    // CRLF counts as a single line end and adds one to the line count.
    if (text_[pos_] == '\r' && pos_ + 1 < n && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  };
  // Empty lines are no records.
  while (pos_ < n && at_line_end(pos_)) skip_line_end();
  if (pos_ >= n) return Step::End;
  record_line_ = line_;

  std::string field;
  for (;;) {
    field.clear();
    // Fields are trimmed, so blanks before an opening quote do not make the quote literal.
    std::size_t lead = pos_;
    while (lead < n && (text_[lead] == ' ' || text_[lead] == '\t')) ++lead;
    // The reader jumps past the blanks only when a quote follows them; otherwise they stay in the
    // bare field and trimming removes them.
    if (lead < n && text_[lead] == '"') pos_ = lead;
    if (pos_ < n && text_[pos_] == '"') {
      const std::size_t start_line = line_;
      ++pos_;
      for (;;) {
        std::size_t quote = text_.find('"', pos_);
        if (quote == std::string_view::npos) {
          error_ = {"unterminated quoted field starting on line " + std::to_string(start_line)};
          pos_ = n;
          return Step::Failed;
        }
        for (std::size_t i = pos_; i < quote; ++i) {
          // Counts line breaks inside the quotes so that later record_line values stay right; a CR
          // followed by LF is counted once, at the LF.
          if (text_[i] == '\n' || (text_[i] == '\r' && (i + 1 >= n || text_[i + 1] != '\n'))) ++line_;
        }
        field.append(text_.substr(pos_, quote - pos_));
        pos_ = quote + 1;
        // A doubled quote stands for one literal quote, and the search for the closing quote goes
        // on.
        if (pos_ < n && text_[pos_] == '"') {
          field += '"';
          ++pos_;
          continue;
        }
        break;
      }
      // Anything between the closing quote and the delimiter is kept as it stands.
      while (pos_ < n && text_[pos_] != ',' && !at_line_end(pos_)) field += text_[pos_++];
    } else {
      std::size_t start = pos_;
      while (pos_ < n && text_[pos_] != ',' && !at_line_end(pos_)) ++pos_;
      field.assign(text_.substr(start, pos_ - start));
    }
    out.push_back(trim_field(std::string_view(field)));
    if (pos_ < n && text_[pos_] == ',') {
      ++pos_;
      // A comma that ends the text still opens one last field, so "a," gives two fields, "a" and
      // "".
      if (pos_ >= n) {
        out.emplace_back();
        return Step::Record;
      }
      continue;
    }
    if (pos_ < n) skip_line_end();
    return Step::Record;
  }
}

}  // namespace kestrune::core::csv
