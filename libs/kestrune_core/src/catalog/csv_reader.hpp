#pragma once
// A small RFC 4180 CSV reader over text held in memory: comma, double quote, records ending at
// LF, CR or CRLF. The first record is the header row, records may have any length, Unicode white
// space around every field is dropped, one UTF-8 byte-order mark at the start is skipped and
// empty lines are passed over. An unterminated quoted field is an error.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::core::xlsx {
class SharedText;
}

namespace kestrune::core::csv {

struct Error {
  std::string message;
};

using Record = std::vector<std::string>;

// A catalog file is read whole; beyond this it is refused before it is read, as the workbook
// reader refuses a part beyond its cap.
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;
inline constexpr const char* kTooLargeText = "the file is larger than the limit of 64 MiB";

// trim_white_space, with a quick answer for the common field that has no white space at either
// end (only the two end characters are looked at before the text is checked for valid UTF-8).
std::string trim_field(std::string_view text);
// The same, handing the text back without a copy when there is nothing to trim.
std::string trim_field(std::string&& text);
// The same for a workbook cell's text, which is shared and so always copied.
std::string trim_field(const xlsx::SharedText& text);

class Reader {
 public:
  enum class Step { Record, End, Failed };

  // The text must outlive the reader.
  explicit Reader(std::string_view text);

  // Reads the header row (the first record); an empty text gives no headers. Reading a record
  // first reads the header row if that has not happened yet.
  Step read_headers();
  const Record& headers() const { return headers_; }

  // The next data record.
  Step read_record(Record& out);

  // The 1-based line on which the record read last (the header row, after read_headers) began.
  std::size_t record_line() const { return record_line_; }

  // What went wrong after Step::Failed.
  const Error& error() const { return error_; }

 private:
  Step next(Record& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 1;
  bool have_headers_ = false;
  Step header_step_ = Step::End;
  Record headers_;
  Error error_;
};

}  // namespace kestrune::core::csv
