/*
 * Splits CSV text into records of trimmed fields, one record per call. The first read_record call
 * reads the header row through read_headers. Both share the read position pos_ and the line
 * counter line_. Once the header step has failed, every later read fails too. Quoted fields may
 * span lines and use doubled quotes for a literal quote. An unclosed quote records an error naming
 * the line where it began, and the reader jumps to the end of the text.
 */
#include "csv_reader.hpp"

#include "kestrune/core/text.hpp"

namespace kestrune::core::csv {

Reader::Reader(std::string_view text) : text_(text) {
  // A UTF-8 byte order mark at the very start is skipped, so the first header does not carry it.
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

Reader::Step Reader::read_headers() {
  if (!have_headers_) {
    have_headers_ = true;
    header_step_ = next(headers_);
    // Text holding only blank lines gives End and an empty header list, yet read_headers still
    // reports Record.
    if (header_step_ == Step::End) headers_.clear();
  }
  return header_step_ == Step::Failed ? Step::Failed : Step::Record;
}

Reader::Step Reader::read_record(Record& out) {
  // The header row is consumed before the first record, so it is never returned as data.
  if (!have_headers_ && read_headers() == Step::Failed) return Step::Failed;
  if (header_step_ == Step::Failed) return Step::Failed;
  return next(out);
}

Reader::Step Reader::next(Record& out) {
  out.clear();
  const std::size_t n = text_.size();
  auto at_line_end = [&](std::size_t i) { return text_[i] == '\n' || text_[i] == '\r'; };
  auto skip_line_end = [&] {
    // CRLF counts as one line end, and a lone CR or LF also ends a line.
    if (text_[pos_] == '\r' && pos_ + 1 < n && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  };
  // Empty lines are no records.
  while (pos_ < n && at_line_end(pos_)) skip_line_end();
  if (pos_ >= n) return Step::End;

  std::string field;
  for (;;) {
    field.clear();
    // Fields are trimmed, so blanks before an opening quote do not make the quote literal.
    std::size_t lead = pos_;
    while (lead < n && (text_[lead] == ' ' || text_[lead] == '\t')) ++lead;
    // For `  "a,b"` the blanks are dropped, so the quoted field reads as a,b with its comma kept.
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
          // Counts the line ends inside the quotes, with CRLF once, so later error messages name
          // the right line.
          if (text_[i] == '\n' || (text_[i] == '\r' && (i + 1 >= n || text_[i + 1] != '\n'))) ++line_;
        }
        field.append(text_.substr(pos_, quote - pos_));
        pos_ = quote + 1;
        // A doubled quote is a literal quote and the field goes on: "a""b" gives a"b.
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
    out.push_back(trim_white_space(field));
    if (pos_ < n && text_[pos_] == ',') {
      ++pos_;
      // A comma as the last byte of the text means one more empty field, so "a," gives two fields.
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
