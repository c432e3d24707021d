#include "catalog/xlsx_reader.hpp"

#include <expat.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "kestrune/base/percent.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core::xlsx {
namespace {

// What is wrong with the package or its file: an Io error whose message is the cause alone.
CoreError fault(std::string message) { return CoreError::io(std::move(message)); }

// ---------------------------------------------------------------------------------------------
// Small text helpers

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool parse_u32(std::string_view s, std::uint32_t& out) {
  s = trim_ascii(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

std::string column_letters(std::uint32_t column) {
  std::string out;
  std::uint32_t n = column + 1;
  while (n > 0) {
    n -= 1;
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return out;
}

std::string cell_name(std::uint32_t row, std::uint32_t column) {
  return column_letters(column) + std::to_string(row + 1);
}


// An _xHHHH_ escape at text[i]; the code unit, or nothing.
std::optional<char16_t> escape_at(std::string_view text, std::size_t i) {
  if (i + 7 > text.size() || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = base::hex_value(text[k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return static_cast<char16_t>(v);
}

// Characters (code points) of UTF-8 text, the unit in which workbook writers, ours among them,
// hold a cell's text to the format's limit.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;  // a character begins
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Package access

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};

std::string zip_error_text(zip_error_t* err) {
  switch (zip_error_code_zip(err)) {
    case ZIP_ER_NOZIP:
      return "not a zip archive";
    case ZIP_ER_INCONS:
      return std::string("damaged zip archive (") + zip_error_strerror(err) + ")";
    default:
      return zip_error_strerror(err);
  }
}

std::string dir_of(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string rels_part_of(std::string_view part) {
  auto slash = part.rfind('/');
  std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return dir_of(part) + "_rels/" + std::string(file) + ".rels";
}

struct Relationship {
  std::string id;
  std::string type;    // the last segment of the type's URI, e.g. "worksheet"; empty for none
  std::string target;  // resolved part name; empty for external targets
};

std::string_view type_segment(std::string_view type) {
  auto slash = type.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : type.substr(slash + 1);
}

bool type_is(std::string_view type, std::string_view last_segment) { return type == last_segment; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public helpers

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

bool is_date_format(std::uint32_t id, std::string_view code) {
  if (code.empty()) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
  }
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    switch (c) {
      case '"': {
        auto end = code.find('"', i + 1);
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

bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& column) {
  std::size_t i = 0;
  std::uint32_t col = 0;
  while (i < ref.size() && i < 4) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    ++i;
  }
  if (i == 0 || i > 3 || col > kMaxColumns) return false;
  std::uint32_t r = 0;
  std::string_view digits = ref.substr(i);
  // Leading zeros, as in E02, name the same row (LibreOffice and openpyxl read them so).
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 7) return false;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r);
  if (ec != std::errc{} || p != digits.data() + digits.size() || r == 0 || r > kMaxRows) return false;
  row = r - 1;
  column = col - 1;
  return true;
}

std::string resolve_target(std::string_view source_part, std::string_view target) {
  std::string t = base::percent_decode(target);
  std::string joined = (!t.empty() && t.front() == '/') ? t.substr(1) : dir_of(source_part) + t;
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string seg = joined.substr(start, slash - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(std::move(seg));
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// SheetRange

const Cell& SheetRange::at(std::uint32_t row, std::uint32_t column) const {
  static const Cell kEmpty;
  auto r = std::lower_bound(rows.begin(), rows.end(), row, [](const Row& a, std::uint32_t v) { return a.index < v; });
  if (r == rows.end() || r->index != row) return kEmpty;
  auto c = std::lower_bound(r->cells.begin(), r->cells.end(), column,
                            [](const Entry& a, std::uint32_t v) { return a.column < v; });
  if (c == r->cells.end() || c->column != column) return kEmpty;
  return c->cell;
}

std::vector<Cell> SheetRange::dense_row(const Row& row) const {
  std::vector<Cell> out(width());
  for (const auto& e : row.cells) out[e.column - first_column] = e.cell;
  return out;
}


// ---------------------------------------------------------------------------------------------
// Streaming XML. A part is inflated a chunk at a time and fed to expat, whose callbacks go to a
// handler that keeps only what it needs: what a part costs is what is taken from it, whatever
// its size. Expat is a conforming parser, so a part that is no well-formed XML 1.0 (a character
// XML does not allow, an undefined entity) is an error here as in other spreadsheet programs.

namespace {

std::string_view local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

// The attribute with this name and no prefix ("Id", "t", "r").
const char* attr(const char** atts, const char* name) {
  for (; *atts; atts += 2) {
    if (std::strcmp(atts[0], name) == 0) return atts[1];
  }
  return nullptr;
}

// A prefixed attribute with this local name, e.g. r:id whatever the prefix.
const char* prefixed_attr(const char** atts, std::string_view local) {
  for (; *atts; atts += 2) {
    std::string_view n(atts[0]);
    auto colon = n.find(':');
    if (colon != std::string_view::npos && n.substr(0, colon) != "xmlns" && n.substr(colon + 1) == local) {
      return atts[1];
    }
  }
  return nullptr;
}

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

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* h = static_cast<XmlHandler*>(data);
  if (h->error) return;
  ++h->events;
  ++h->depth;
  h->start(local_name(name), atts);
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto* h = static_cast<XmlHandler*>(data);
  if (h->error) return;
  ++h->events;
  h->end(local_name(name));
  --h->depth;
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto* h = static_cast<XmlHandler*>(data);
  if (h->error) return;
  ++h->events;
  h->text(std::string_view(s, static_cast<std::size_t>(len)));
}

// Whatever else the document holds: white space around the document element, comments.
void XMLCALL on_other(void* data, const XML_Char*, int) { ++static_cast<XmlHandler*>(data)->events; }

// Expat reads a token again from its start each time more of it arrives, so one vast tag or
// comment costs time by the square of its size: beyond this much input without any event, the
// part is refused. Real tags are a few hundred bytes.
constexpr std::size_t kMaxQuietBytes = std::size_t{8} << 20;

// A plain <!DOCTYPE worksheet> declares nothing and is read, as other programs read it. An
// internal subset could only declare entities that amplify, so it is refused before any of it is
// parsed; an external subset is never read, and expat would then pass over an undefined entity
// without a word, so it is refused unless the document declares itself standalone.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int internal_subset) {
  if (!internal_subset) return;
  auto* h = static_cast<XmlHandler*>(data);
  h->doctype = true;
  h->fail(fault("a document type declaration with an internal subset, which workbook parts never hold"));
}

int XMLCALL not_standalone(void*) { return XML_STATUS_ERROR; }

void refuse_declarations(XML_Parser p) {
  XML_SetStartDoctypeDeclHandler(p, on_doctype);
  XML_SetNotStandaloneHandler(p, not_standalone);
}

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

// The stored bytes of a text of kMaxCellChars characters at most: four bytes per character, or
// two escaped UTF-16 units of seven bytes each.
constexpr std::size_t kMaxCellTextBytes = 14 * kMaxCellChars;

// decode_escapes, handing the text back without a copy when it holds no escape.
std::string decoded(std::string&& text) {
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

class RelsReader : public XmlHandler {
 public:
  RelsReader(std::string_view source_part, std::vector<Relationship>& out) : source_(source_part), out_(out) {}
  void start(std::string_view name, const char** atts) override {
    if (depth != 2 || name != "Relationship") return;
    const char* id = attr(atts, "Id");
    const char* type = attr(atts, "Type");
    const char* target = attr(atts, "Target");
    const char* mode = attr(atts, "TargetMode");
    if (!id || !target) return;
    Relationship r{id, std::string(type_segment(type ? type : "")), {}};
    if (!(mode && std::string_view(mode) == "External")) r.target = resolve_target(source_, target);
    out_.push_back(std::move(r));
  }
  void end(std::string_view) override {}

 private:
  std::string_view source_;
  std::vector<Relationship>& out_;
};

class WorkbookReader : public XmlHandler {
 public:
  struct Sheet {
    std::string name, rid;
    bool has_rid = false;
  };
  bool is_workbook = false;
  std::vector<Sheet> sheets;

  void start(std::string_view name, const char** atts) override {
    if (depth == 1) {
      is_workbook = name == "workbook";
    } else if (depth == 2 && name == "sheets" && !seen_list_) {
      in_list_ = seen_list_ = true;
    } else if (depth == 3 && in_list_ && name == "sheet") {
      const char* n = attr(atts, "name");
      const char* rid = prefixed_attr(atts, "id");
      sheets.push_back({decode_escapes(n ? n : ""), rid ? rid : "", rid != nullptr});
    }
  }
  void end(std::string_view) override {
    if (depth == 2) in_list_ = false;
  }

 private:
  bool in_list_ = false, seen_list_ = false;
};

class StylesReader : public XmlHandler {
 public:
  std::unordered_map<std::uint32_t, std::string> codes;
  std::vector<std::uint32_t> xf_formats;  // per cellXfs index

  void start(std::string_view name, const char** atts) override {
    if (depth == 2) {
      if (name == "numFmts" && !seen_formats_) section_ = seen_formats_ = 1;
      if (name == "cellXfs" && !seen_xfs_) section_ = 2, seen_xfs_ = true;
    } else if (depth == 3 && section_ == 1 && name == "numFmt") {
      std::uint32_t id = 0;
      const char* id_text = attr(atts, "numFmtId");
      const char* code = attr(atts, "formatCode");
      if (id_text && code && parse_u32(id_text, id)) codes[id] = code;
    } else if (depth == 3 && section_ == 2 && name == "xf") {
      std::uint32_t id = 0;
      if (const char* id_text = attr(atts, "numFmtId")) parse_u32(id_text, id);
      xf_formats.push_back(id);
    }
  }
  void end(std::string_view) override {
    if (depth == 2) section_ = 0;
  }

 private:
  int section_ = 0;
  bool seen_formats_ = false, seen_xfs_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Package

struct Package::Impl {
  Limits limits;
  std::unique_ptr<zip_t, ZipDeleter> zip;
  std::string workbook_part;
  std::string shared_strings_part;
  std::string styles_part;
  bool loaded_shared = false;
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
  std::shared_ptr<SharedStrings> shared_strings = std::make_shared<SharedStrings>();
  std::vector<bool> date_styles;  // per cellXfs index

  // Inflates a part through the handler. A part's name is found regardless of letter case, as
  // the package format compares names (open refuses a package with two entries of one name).
  std::optional<CoreError> parse_part(const std::string& name, XmlHandler& handler, bool* missing = nullptr) {
    if (missing) *missing = false;
    zip_int64_t index = zip_name_locate(zip.get(), name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) {
      if (missing) *missing = true;
      return fault("missing part " + name);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0) {
      return fault("cannot read part " + name + ": " + zip_error_text(zip_get_error(zip.get())));
    }
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.max_part_bytes) {
      return fault("part " + name + " declares " + std::to_string(st.size) + " bytes, more than the limit of " +
                   size_text(limits.max_part_bytes));
    }
    zip_file_t* f = zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0);
    if (!f) return fault("cannot read part " + name + ": " + zip_error_text(zip_get_error(zip.get())));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(f, zip_fclose);
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                                     XML_ParserFree);
    if (!parser) return fault("cannot read part " + name + ": out of memory");
    XML_Parser p = parser.get();
    handler.parser = p;
    XML_SetUserData(p, &handler);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    XML_SetDefaultHandlerExpand(p, on_other);
    refuse_declarations(p);
    constexpr int kChunk = 1 << 18;
    std::size_t total = 0, quiet = 0;
    for (;;) {
      void* buf = XML_GetBuffer(p, kChunk);
      if (!buf) return fault("cannot read part " + name + ": out of memory");
      zip_int64_t n = zip_fread(f, buf, kChunk);
      if (n < 0) return fault("cannot read part " + name + ": " + zip_error_text(zip_file_get_error(f)));
      total += static_cast<std::size_t>(n);
      if (total > limits.max_part_bytes) {
        return fault("part " + name + " is larger than the limit of " + size_text(limits.max_part_bytes));
      }
      if (XML_ParseBuffer(p, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
        if (handler.error && handler.doctype) {
          return fault("XML error in " + name + ": " + handler.error->message());
        }
        if (handler.error) return handler.error;
        return fault("XML error in " + name + ": " + XML_ErrorString(XML_GetErrorCode(p)) + " at offset " +
                     std::to_string(XML_GetCurrentByteIndex(p)));
      }
      if (handler.error) return handler.error;
      if (n == 0) break;
      quiet = handler.events == 0 ? quiet + static_cast<std::size_t>(n) : 0;
      handler.events = 0;
      if (quiet > kMaxQuietBytes) {
        return fault("XML error in " + name + ": a tag or comment longer than " + size_text(kMaxQuietBytes) +
                     " at offset " + std::to_string(XML_GetCurrentByteIndex(p)));
      }
    }
    return std::nullopt;
  }

  // The relationships of a part; unless required, a missing .rels part is an empty list.
  std::optional<CoreError> relationships(const std::string& source_part, std::vector<Relationship>& out,
                                         bool required) {
    std::string name = source_part.empty() ? std::string("_rels/.rels") : rels_part_of(source_part);
    RelsReader reader(source_part, out);
    bool missing = false;
    if (auto e = parse_part(name, reader, &missing)) {
      if (missing && !required) return std::nullopt;
      return e;
    }
    return std::nullopt;
  }

  class SharedStringsReader : public XmlHandler {
   public:
    SharedStringsReader(const std::string& part, SharedStrings& table, const Limits& limits)
        : part_(part), table_(table), limits_(limits) {}
    void start(std::string_view name, const char**) override {
      if (depth == 2 && name == "si") {
        in_item_ = true;
        item_.clear();
      } else if (in_item_) {
        item_.start(name, depth);
      }
    }
    void end(std::string_view) override {
      if (!in_item_) return;
      if (depth != 2) {
        item_.end(depth);
        return;
      }
      in_item_ = false;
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
      if (too_long) text.clear();
      const std::size_t cap = std::min<std::size_t>(limits_.max_text_bytes, std::uint32_t(-1));
      if (table_.bytes.size() + text.size() > cap) {
        fail(fault("part " + part_ + " holds more than " + size_text(cap) + " of text, the reader's limit"));
        return;
      }
      table_.too_long.push_back(too_long);
      table_.bytes += text;
      table_.ends.push_back(static_cast<std::uint32_t>(table_.bytes.size()));
    }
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

  std::optional<CoreError> load_shared() {
    if (loaded_shared) return std::nullopt;
    if (!shared_strings_part.empty()) {
      SharedStringsReader reader(shared_strings_part, *shared_strings, limits);
      if (auto e = parse_part(shared_strings_part, reader)) return e;
      shared_strings->bytes.shrink_to_fit();
      shared_strings->ends.shrink_to_fit();
    }
    if (!styles_part.empty()) {
      StylesReader reader;
      if (auto e = parse_part(styles_part, reader)) return e;
      date_styles.reserve(reader.xf_formats.size());
      for (std::uint32_t id : reader.xf_formats) {
        auto it = reader.codes.find(id);
        date_styles.push_back(is_date_format(id, it == reader.codes.end() ? std::string_view() : it->second));
      }
    }
    loaded_shared = true;
    return std::nullopt;
  }

  bool is_date_style(const char* s) const {
    std::uint32_t index = 0;
    if (!s || !parse_u32(s, index)) return false;
    return index < date_styles.size() && date_styles[index];
  }

  static std::string too_long_text() {
    return "text longer than " + std::to_string(kMaxCellChars) + " characters, the format's limit";
  }

  // One <c> as the sheet reader saw it.
  struct RawCell {
    std::string type;       // the t attribute, "n" when absent
    std::string style;      // the s attribute
    bool has_style = false;
    bool has_value = false;  // a <v>
    TextBuffer value;
    bool has_inline = false;  // an <is>
    std::string inline_text;
    bool inline_too_long = false;
  };

  // The value of one <c>; an Empty cell when it holds none.
  std::optional<CoreError> cell_value(RawCell& c, std::uint32_t row, std::uint32_t col, Cell& out) const {
    if (auto e = cell_value_of(c, row, col, out)) return e;
    // Shared strings were measured once when the table was read.
    if (c.type != "s" && !out.text.empty() && characters(out.text) > kMaxCellChars) {
      return fault("cell " + cell_name(row, col) + ": " + too_long_text());
    }
    return std::nullopt;
  }

  std::optional<CoreError> cell_value_of(RawCell& c, std::uint32_t row, std::uint32_t col, Cell& out) const {
    std::string_view type = c.type;
    auto where = [&] { return "cell " + cell_name(row, col) + ": "; };
    out = Cell{};
    // LibreOffice reads a cell of an empty type, or of "S" for "s", as one without a value.
    if (type.empty() || type == "S") return std::nullopt;
    if (type == "inlineStr") {
      if (c.has_inline) {
        if (c.inline_too_long) return fault(where() + too_long_text());
        out = Cell::make_text(std::move(c.inline_text));
      } else if (c.has_value) {
        if (c.value.overflow) return fault(where() + too_long_text());
        out = Cell::make_text(decoded(std::move(c.value.bytes)));
      }
      return std::nullopt;
    }
    if (!c.has_value) return std::nullopt;
    if (c.value.overflow) return fault(where() + too_long_text());
    std::string_view value = c.value.bytes;
    if (type == "s") {
      // As LibreOffice reads them: no index is no value, and +1 is index 1.
      std::string_view digits = trim_ascii(value);
      if (digits.empty()) return std::nullopt;
      if (digits.front() == '+') digits.remove_prefix(1);
      std::uint32_t index = 0;
      if (!parse_u32(digits, index)) return fault(where() + "invalid shared string index '" + std::string(value) + "'");
      if (index >= shared_strings->size()) {
        return fault(where() + "shared string index " + std::to_string(index) + " out of range (" +
                     std::to_string(shared_strings->size()) + " strings)");
      }
      if (shared_strings->too_long[index]) return fault(where() + too_long_text());
      out = Cell::make_text(SharedText(shared_strings, shared_strings->at(index)));
      return std::nullopt;
    } else if (type == "str") {
      out = Cell::make_text(decode_escapes(value));
    } else if (type == "b") {
      std::string_view b = trim_ascii(value);
      if (b == "1" || b == "true") {
        out = Cell::make_boolean(true);
      } else if (b == "0" || b == "false") {
        out = Cell::make_boolean(false);
      } else {
        return fault(where() + "invalid boolean '" + std::string(value) + "'");
      }
    } else if (type == "e") {
      out = Cell::make_error(std::string(value));
    } else if (type == "d") {
      std::string_view d = trim_ascii(value);
      if (d.empty()) return std::nullopt;
      out.kind = (d.front() == 'P' || (d.size() > 1 && d[0] == '-' && d[1] == 'P')) ? CellKind::DurationIso
                                                                                   : CellKind::DateTimeIso;
      out.text = std::string(value);
    } else if (type == "n") {
      std::string_view n = trim_ascii(value);
      if (!n.empty() && n.front() == '+') n.remove_prefix(1);
      if (n.empty()) return std::nullopt;
      bool date = is_date_style(c.has_style ? c.style.c_str() : nullptr);
      bool integral = std::all_of(n.begin() + (n.front() == '-' ? 1 : 0), n.end(),
                                  [](char k) { return k >= '0' && k <= '9'; }) &&
                      n.size() > (n.front() == '-' ? 1u : 0u);
      if (integral && !date) {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), i);
        if (ec == std::errc{} && p == n.data() + n.size()) {
          out = Cell::make_integer(i);
          return std::nullopt;
        }
      }
      double d = 0;
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), d);
      if (ec != std::errc{} || p != n.data() + n.size() || !std::isfinite(d)) {
        return fault(where() + "invalid number '" + std::string(value) + "'");
      }
      out = date ? Cell::make_date_time(d) : Cell::make_float(d);
    } else {
      return fault(where() + "unknown cell type '" + std::string(type) + "'");
    }
    return std::nullopt;
  }

  // The sheet part: worksheet > sheetData > row > c > (v | is). Rows and cells are placed as they
  // come: writers emit them in order, and the range is built in place. Cells out of order (or
  // whose reference names another row) are set aside and everything is sorted at the end, the
  // last of duplicate cells winning.
  // With a choice of columns, every cell is read until the header row has ended; after it, a
  // cell of another column is passed over once its reference is known. A row or cell that then
  // comes at or above the header row puts the choice in doubt: the part is read again whole.
  class SheetReader : public XmlHandler {
   public:
    struct Placed {
      std::uint32_t row, column;
      Cell cell;
    };

    SheetReader(const Impl& impl, const Package::SheetInfo& info, const Package::ColumnChoice* choose)
        : impl_(impl), info_(info), choose_(choose) {
      raw_.value.bound = kMaxCellTextBytes;
    }

    SheetRange range;
    std::vector<Placed> stray;
    bool ordered = true;
    std::size_t count = 0;
    bool read_again = false;

    void start(std::string_view name, const char** atts) override {
      switch (depth) {
        case 2:
          if (name == "sheetData" && !seen_data_) in_data_ = seen_data_ = true;
          break;
        case 3:
          if (in_data_ && name == "row") start_row(atts);
          break;
        case 4:
          if (in_row_ && name == "c") start_cell(atts);
          break;
        case 5:
          if (!in_cell_) break;
          if (name == "v" && !raw_.has_value) {
            raw_.has_value = true;
            in_value_ = true;
          } else if (name == "is" && !raw_.has_inline) {
            raw_.has_inline = true;
            in_inline_ = true;
            item_.clear();
          }
          break;
        default:
          if (in_inline_) item_.start(name, depth);
          break;
      }
    }

    void end(std::string_view) override {
      switch (depth) {
        case 2:
          in_data_ = false;
          break;
        case 3:
          if (in_row_) end_row();
          break;
        case 4:
          if (in_cell_) end_cell();
          break;
        case 5:
          if (in_inline_) {
            raw_.inline_too_long = item_.too_long();
            if (!raw_.inline_too_long) raw_.inline_text = item_.take();
          }
          in_value_ = in_inline_ = false;
          break;
        default:
          if (in_inline_) item_.end(depth);
          break;
      }
    }

    void text(std::string_view s) override {
      if (in_value_ && depth == 5) {
        raw_.value.append(s);
      } else if (in_inline_) {
        item_.text(s, depth);
      }
    }

   private:
    void start_row(const char** atts) {
      in_row_ = true;
      row_index_ = next_row_;
      if (const char* r = attr(atts, "r")) {
        std::uint32_t n = 0;
        if (!parse_u32(r, n) || n == 0 || n > kMaxRows) {
          return fail(fault("row number '" + std::string(r) + "' out of range in " + info_.part));
        }
        row_index_ = n - 1;
      }
      if (row_index_ >= kMaxRows) return fail(fault("more than " + std::to_string(kMaxRows) + " rows in " + info_.part));
      if (chosen_ && row_index_ <= header_row_) return start_again();
      next_row_ = row_index_ + 1;
      if (!range.rows.empty() && range.rows.back().index >= row_index_) ordered = false;
      row_ = SheetRange::Row{row_index_, {}};
      next_col_ = 0;
    }

    void end_row() {
      in_row_ = false;
      if (!row_.cells.empty()) {
        if (choose_ && !chosen_) choose_columns();
        range.rows.push_back(std::move(row_));
      }
      row_ = {};
    }

    // The header row has ended: the first row that holds a value, unless cells came out of order,
    // and then every cell is read.
    void choose_columns() {
      if (!ordered || !stray.empty()) {
        choose_ = nullptr;
        return;
      }
      chosen_ = true;
      header_row_ = row_.index;
      for (std::uint32_t column : (*choose_)(row_)) {
        if (column >= kMaxColumns) continue;
        if (column >= keep_.size()) keep_.resize(column + 1);
        keep_[column] = true;
      }
    }

    void start_again() {
      read_again = true;
      fail(fault("read the part again whole"));
    }

    void start_cell(const char** atts) {
      cell_row_ = row_index_;
      cell_col_ = next_col_;
      if (const char* ref = attr(atts, "r")) {
        if (!parse_cell_ref(ref, cell_row_, cell_col_)) {
          return fail(fault("invalid cell reference '" + std::string(ref) + "' in " + info_.part));
        }
      } else if (cell_col_ >= kMaxColumns) {
        return fail(fault("more than " + std::to_string(kMaxColumns) + " columns in row " +
                          std::to_string(row_index_ + 1) + " of " + info_.part));
      }
      next_col_ = cell_col_ + 1;
      if (chosen_) {
        if (cell_row_ <= header_row_) return start_again();
        if (cell_col_ >= keep_.size() || !keep_[cell_col_]) return;  // passed over unread
      }
      in_cell_ = true;
      const char* t = attr(atts, "t");
      raw_.type = t ? t : "n";
      const char* s = attr(atts, "s");
      raw_.has_style = s != nullptr;
      raw_.style = s ? s : "";
      raw_.has_value = raw_.has_inline = raw_.inline_too_long = false;
      raw_.value.clear();
      raw_.inline_text.clear();
    }

    void end_cell() {
      in_cell_ = false;
      Cell cell;
      if (auto e = impl_.cell_value(raw_, cell_row_, cell_col_, cell)) {
        return fail(fault(e->message() + " in " + info_.part));
      }
      if (cell.kind == CellKind::Empty) return;
      const Limits& limits = impl_.limits;
      if (++count > limits.max_cells) {
        return fail(fault("sheet '" + info_.name + "' holds more than " + std::to_string(limits.max_cells) +
                          " cells with values, the reader's limit"));
      }
      text_bytes_ += cell.text.size();
      if (text_bytes_ > limits.max_text_bytes) {
        return fail(fault("sheet '" + info_.name + "' holds more than " + size_text(limits.max_text_bytes) +
                          " of cell text, the reader's limit"));
      }
      if (cell_row_ != row_index_) {
        stray.push_back({cell_row_, cell_col_, std::move(cell)});
        return;
      }
      if (!row_.cells.empty() && row_.cells.back().column >= cell_col_) ordered = false;
      row_.cells.push_back({cell_col_, std::move(cell)});
    }

    const Impl& impl_;
    const Package::SheetInfo& info_;
    const Package::ColumnChoice* choose_;  // none: every column
    bool chosen_ = false;                  // the header row has ended, and keep_ is known
    std::uint32_t header_row_ = 0;
    std::vector<bool> keep_;               // by column
    bool in_data_ = false, seen_data_ = false, in_row_ = false, in_cell_ = false;
    bool in_value_ = false, in_inline_ = false;
    std::uint32_t next_row_ = 0, row_index_ = 0, next_col_ = 0, cell_row_ = 0, cell_col_ = 0;
    SheetRange::Row row_;
    RawCell raw_;
    StringItem item_{5};
    std::size_t text_bytes_ = 0;
  };
};

namespace {

// The package's entry names, compared as the package format compares part names (ASCII letters
// without case): a second entry of one name would be read by one program and not by another.
std::optional<CoreError> check_entry_names(zip_t* z) {
  const zip_int64_t n = zip_get_num_entries(z, 0);
  std::unordered_set<std::string> seen;
  seen.reserve(static_cast<std::size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;
    std::string key(name);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!seen.insert(std::move(key)).second) {
      return fault("damaged package: it holds more than one entry named " + std::string(name) +
                   " (letter case aside)");
    }
  }
  return std::nullopt;
}

}  // namespace

Package::Package(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

Result<Package> Package::open(const std::filesystem::path& path, Limits limits) {
  zip_error_t err;
  zip_error_init(&err);
  // Open the file ourselves so that the system's own text names what went wrong.
  // Not blocking: a FIFO put at the path must not hold the open; only a regular file is read.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fault("不是普通文件");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fault(std::strerror(errno));
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return fault(std::strerror(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fault(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "不是普通文件");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    const int code = errno;
    ::close(fd);
    return fault(std::strerror(code));
  }
  zip_source_t* src = zip_source_filep_create(file, 0, -1, &err);
  if (!src) {
    std::fclose(file);
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    return fault(text);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    zip_source_free(src);
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    return fault(text);
  }
  zip_error_fini(&err);

  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->zip.reset(z);
  if (zip_get_num_entries(z, 0) <= 0) return fault("not a workbook: the zip archive is empty");
  if (auto e = check_entry_names(z)) return *e;

  std::vector<Relationship> root_rels;
  if (auto e = impl->relationships("", root_rels, true)) return *e;
  for (const auto& r : root_rels) {
    if (type_is(r.type, "officeDocument") && !r.target.empty()) {
      impl->workbook_part = r.target;
      break;
    }
  }
  if (impl->workbook_part.empty()) return fault("not a workbook: _rels/.rels names no workbook part");

  WorkbookReader book;
  if (auto e = impl->parse_part(impl->workbook_part, book)) return *e;
  std::vector<Relationship> rels;
  if (auto e = impl->relationships(impl->workbook_part, rels, false)) return *e;
  std::unordered_map<std::string_view, std::string_view> targets;  // the first of each id
  targets.reserve(rels.size());
  for (const auto& r : rels) {
    if (type_is(r.type, "sharedStrings") && impl->shared_strings_part.empty()) impl->shared_strings_part = r.target;
    if (type_is(r.type, "styles") && impl->styles_part.empty()) impl->styles_part = r.target;
    targets.emplace(r.id, r.target);
  }

  if (!book.is_workbook) return fault("not a workbook: " + impl->workbook_part + " holds no workbook");
  std::vector<SheetInfo> sheets;
  sheets.reserve(book.sheets.size());
  for (auto& s : book.sheets) {
    SheetInfo info{std::move(s.name), {}};
    if (s.has_rid) {
      auto it = targets.find(s.rid);
      if (it != targets.end()) info.part = std::string(it->second);
    }
    sheets.push_back(std::move(info));
  }
  Package wb(std::move(impl));
  wb.sheets_ = std::move(sheets);
  return wb;
}

std::vector<std::string> Package::sheet_names() const {
  std::vector<std::string> out;
  out.reserve(sheets_.size());
  for (const auto& s : sheets_) out.push_back(s.name);
  return out;
}

Result<SheetRange> Package::read_sheet(std::string_view name, const ColumnChoice& choose) {
  const SheetInfo* info = nullptr;
  for (const auto& s : sheets_) {
    if (s.name == name) {
      info = &s;
      break;
    }
  }
  if (!info) return fault("no sheet named '" + std::string(name) + "'");
  if (info->part.empty()) return fault("sheet '" + info->name + "' names no part in the workbook relationships");
  if (auto e = impl_->load_shared()) return *e;

  std::optional<Impl::SheetReader> read;
  for (const ColumnChoice* columns = choose ? &choose : nullptr;; columns = nullptr) {
    read.emplace(*impl_, *info, columns);
    auto e = impl_->parse_part(info->part, *read);
    if (!e) break;
    if (read->read_again) continue;
    // The sheet's own errors name the part themselves.
    if (read->error) return *read->error;
    return *e;
  }
  Impl::SheetReader& reader = *read;
  SheetRange& range = reader.range;
  std::vector<Impl::SheetReader::Placed>& stray = reader.stray;
  if (!reader.ordered || !stray.empty()) {
    using Placed = Impl::SheetReader::Placed;
    std::vector<Placed> all;
    all.reserve(reader.count);
    for (auto& row : range.rows) {
      for (auto& e : row.cells) all.push_back({row.index, e.column, std::move(e.cell)});
    }
    for (auto& p : stray) all.push_back(std::move(p));
    std::stable_sort(all.begin(), all.end(), [](const Placed& a, const Placed& b) {
      return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    range.rows.clear();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i + 1 < all.size() && all[i + 1].row == all[i].row && all[i + 1].column == all[i].column) continue;
      if (range.rows.empty() || range.rows.back().index != all[i].row) range.rows.push_back({all[i].row, {}});
      range.rows.back().cells.push_back({all[i].column, std::move(all[i].cell)});
    }
  }
  if (!range.rows.empty()) {
    range.first_row = range.rows.front().index;
    range.last_row = range.rows.back().index;
    range.first_column = range.rows.front().cells.front().column;
    range.last_column = range.first_column;
    for (const auto& row : range.rows) {
      range.first_column = std::min(range.first_column, row.cells.front().column);
      range.last_column = std::max(range.last_column, row.cells.back().column);
    }
  }
  return std::move(range);
}

// ---------------------------------------------------------------------------------------------
// XmlCheck

struct XmlCheck::Impl : XmlHandler {
  void start(std::string_view, const char**) override {}
  void end(std::string_view) override {}
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> owned{XML_ParserCreate(nullptr),
                                                                                 XML_ParserFree};
  std::string problem;
};

XmlCheck::XmlCheck() : impl_(std::make_unique<Impl>()) {
  XML_Parser p = impl_->owned.get();
  if (!p) {
    impl_->problem = "out of memory";
    return;
  }
  impl_->parser = p;
  XML_SetUserData(p, static_cast<XmlHandler*>(impl_.get()));
  refuse_declarations(p);
}

XmlCheck::~XmlCheck() = default;

bool XmlCheck::feed(const char* data, std::size_t size, bool last) {
  if (!impl_->problem.empty()) return false;
  XML_Parser p = impl_->parser;
  constexpr std::size_t kPiece = std::size_t{1} << 30;  // expat takes an int
  do {
    const std::size_t n = std::min(size, kPiece);
    const bool final_piece = last && n == size;
    if (XML_Parse(p, data, static_cast<int>(n), final_piece) != XML_STATUS_OK) {
      impl_->problem = impl_->error ? impl_->error->message()
                                    : std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at offset " +
                                          std::to_string(XML_GetCurrentByteIndex(p));
      return false;
    }
    data += n;
    size -= n;
  } while (size > 0);
  return true;
}

std::string XmlCheck::error() const { return impl_->problem; }

}  // namespace kestrune::core::xlsx
