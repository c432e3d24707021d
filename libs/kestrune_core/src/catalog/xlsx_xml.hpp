#pragma once
// The workbook reader's XML stream. A part is fed to expat a piece at a time, and its callbacks
// go to a handler that keeps only what it needs: what a part costs is what is taken from it,
// whatever its size. Expat is a conforming parser, so a part that is no well-formed XML 1.0 (a
// character XML does not allow, an undefined entity) is an error here as in other spreadsheet
// programs. Beside it, the small helpers every part's reader uses on attributes and texts.
#include <expat.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrune/core/error.hpp"

namespace kestrune::core::xlsx {

// What is wrong with the package or its file: an Io error whose message is the cause alone.
inline CoreError fault(std::string message) { return CoreError::io(std::move(message)); }

// A limit as the messages name it: "8 MiB", or "1000 bytes" when it is no whole number of MiB.
std::string size_text(std::size_t bytes);

inline std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

inline bool parse_u32(std::string_view s, std::uint32_t& out) {
  s = trim_ascii(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// The attribute with this name and no prefix ("Id", "t", "r").
inline const char* attr(const char** atts, const char* name) {
  for (; *atts; atts += 2) {
    if (std::strcmp(atts[0], name) == 0) return atts[1];
  }
  return nullptr;
}

// A prefixed attribute with this local name, e.g. r:id whatever the prefix.
const char* prefixed_attr(const char** atts, std::string_view local);

// What a part's reader does with the elements as they come. `depth` is the depth of the element
// being started or ended (1 for the document element); text is the character data directly
// inside the innermost open element, in pieces.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view name, const char** atts) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}

  // Ends the parse with this error.
  void fail(CoreError e) {
    if (!error) error = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }

  int depth = 0;
  std::optional<CoreError> error;
  bool doctype = false;  // the error is a document type declaration
  std::size_t events = 0;
  XML_Parser parser = nullptr;
};

// Where a part's bytes come from, a piece at a time.
class PartSource {
 public:
  virtual ~PartSource() = default;
  // Up to `size` bytes into `buffer`: how many, 0 at the end; or why they cannot be read.
  virtual Result<std::size_t> read(void* buffer, std::size_t size) = 0;
};

// Streams the part `name` from `source` through the handler: an error once more than `max_bytes`
// have come, when the bytes are no well-formed XML, or the handler's own.
std::optional<CoreError> parse_part_xml(const std::string& name, PartSource& source, XmlHandler& handler,
                                        std::size_t max_bytes);

// Holds the character data of one element, up to a bound beyond which it only notes that there
// was more (a cell's text has a limit, and nothing else a reader takes is long).
struct TextBuffer {
  std::string bytes;
  bool overflow = false;
  std::size_t bound = 0;

  void clear() {
    bytes.clear();
    overflow = false;
  }
  void append(std::string_view s) {
    if (overflow) return;
    if (bytes.size() + s.size() > bound) {
      overflow = true;
      return;
    }
    bytes.append(s);
  }
};

}  // namespace kestrune::core::xlsx
