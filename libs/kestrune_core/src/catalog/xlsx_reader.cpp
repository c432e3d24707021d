#include "catalog/xlsx_reader.hpp"

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>

#include "kestrune/core/text.hpp"

namespace kestrune::core::xlsx {
namespace {

// ---------------------------------------------------------------------------------------------
// Small text helpers

// Element names are compared by their local part, so that prefixed documents (x:row) read too.
// Names are mostly unprefixed: try the whole name first.
bool is_named(const pugi::xml_node& node, const char* local) {
  if (node.type() != pugi::node_element) return false;
  const char* n = node.name();
  if (std::strcmp(n, local) == 0) return true;
  const char* colon = std::strrchr(n, ':');
  return colon && std::strcmp(colon + 1, local) == 0;
}

pugi::xml_node child_named(const pugi::xml_node& parent, const char* local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (is_named(c, local)) return c;
  }
  return {};
}

// The attribute with this name and no prefix ("Id", "t", "r").
const char* attr(const pugi::xml_node& node, const char* name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (std::strcmp(name, a.name()) == 0) return a.value();
  }
  return nullptr;
}

// A prefixed attribute with this local name, e.g. r:id whatever the prefix.
const char* prefixed_attr(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view n(a.name());
    auto colon = n.find(':');
    if (colon != std::string_view::npos && n.substr(0, colon) != "xmlns" && n.substr(colon + 1) == local) {
      return a.value();
    }
  }
  return nullptr;
}

// All character data directly inside an element; usually one text node, seen without a copy.
std::string_view text_view(const pugi::xml_node& node, std::string& scratch) {
  pugi::xml_node first = node.first_child();
  if (!first) return {};
  if (!first.next_sibling() && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
    return first.value();
  }
  scratch.clear();
  for (pugi::xml_node c = first; c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) scratch += c.value();
  }
  return scratch;
}

std::string text_of(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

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


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An _xHHHH_ escape at text[i]; the code unit, or nothing.
std::optional<char16_t> escape_at(std::string_view text, std::size_t i) {
  if (i + 7 > text.size() || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(text[k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return static_cast<char16_t>(v);
}

// ---------------------------------------------------------------------------------------------
// The parsed tree's budget. A part of tiny elements grows many times over once parsed (a node
// is some 64 bytes), so the tree of each part is held to a budget: pugixml allocates through
// these functions, and while a part is parsed on this thread they refuse to go beyond what is
// left. Everywhere else they are plain malloc and free, as pugixml's own.

thread_local std::size_t* tree_budget = nullptr;

void* budgeted_allocate(std::size_t size) {
  if (tree_budget) {
    if (size > *tree_budget) return nullptr;
    *tree_budget -= size;
  }
  return std::malloc(size);
}

void budgeted_deallocate(void* p) { std::free(p); }

class TreeBudget {
 public:
  explicit TreeBudget(std::size_t bytes) : left_(bytes) {
    static const bool installed = [] {
      pugi::set_memory_management_functions(budgeted_allocate, budgeted_deallocate);
      return true;
    }();
    (void)installed;
    tree_budget = &left_;
  }
  ~TreeBudget() { tree_budget = nullptr; }
  TreeBudget(const TreeBudget&) = delete;
  TreeBudget& operator=(const TreeBudget&) = delete;

 private:
  std::size_t left_;
};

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

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // resolved part name; empty for external targets
};

bool type_is(std::string_view type, std::string_view last_segment) {
  auto slash = type.rfind('/');
  return slash != std::string_view::npos && type.substr(slash + 1) == last_segment;
}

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
  if (digits.empty() || digits.size() > 7 || digits.front() == '0') return false;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r);
  if (ec != std::errc{} || p != digits.data() + digits.size() || r == 0 || r > kMaxRows) return false;
  row = r - 1;
  column = col - 1;
  return true;
}

std::string resolve_target(std::string_view source_part, std::string_view target) {
  std::string t = percent_decode(target);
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
// Workbook

namespace {

// decode_escapes, handing the text back without a copy when it holds no escape.
std::string decoded(std::string&& text) {
  if (text.find("_x") == std::string::npos) return std::move(text);
  return decode_escapes(std::string_view(text));
}

}  // namespace

struct Workbook::Impl {
  Limits limits;
  std::unique_ptr<zip_t, ZipDeleter> zip;
  std::string workbook_part;
  std::string shared_strings_part;
  std::string styles_part;
  bool loaded_shared = false;
  // All shared strings in one block, so that a cell naming one only points into it.
  struct SharedStrings {
    std::string bytes;
    std::vector<std::size_t> ends;  // string i is bytes[ends[i-1], ends[i])
    std::vector<bool> too_long;     // beyond the format's limit on a cell's text
    std::size_t size() const { return ends.size(); }
    std::string_view at(std::size_t i) const {
      std::size_t begin = i == 0 ? 0 : ends[i - 1];
      return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
  };
  std::shared_ptr<SharedStrings> shared_strings = std::make_shared<SharedStrings>();
  std::vector<bool> date_styles;  // per cellXfs index

  std::optional<Error> read_part(const std::string& name, std::string& out, bool* missing = nullptr) {
    if (missing) *missing = false;
    zip_int64_t index = zip_name_locate(zip.get(), name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) {
      if (missing) *missing = true;
      return Error{"missing part " + name};
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0) {
      return Error{"cannot read part " + name + ": " + zip_error_text(zip_get_error(zip.get()))};
    }
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.max_part_bytes) {
      return Error{"part " + name + " declares " + std::to_string(st.size) + " bytes, more than the limit of " +
                   size_text(limits.max_part_bytes)};
    }
    zip_file_t* f = zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0);
    if (!f) return Error{"cannot read part " + name + ": " + zip_error_text(zip_get_error(zip.get()))};
    out.clear();
    if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(st.size));
    char buf[65536];
    for (;;) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        std::string text = zip_error_text(zip_file_get_error(f));
        zip_fclose(f);
        return Error{"cannot read part " + name + ": " + text};
      }
      if (n == 0) break;
      if (out.size() + static_cast<std::size_t>(n) > limits.max_part_bytes) {
        zip_fclose(f);
        return Error{"part " + name + " is larger than the limit of " + size_text(limits.max_part_bytes)};
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    zip_fclose(f);
    return std::nullopt;
  }

  std::optional<Error> parse_part(const std::string& name, std::string& buffer, pugi::xml_document& doc) {
    pugi::xml_parse_result r;
    {
      TreeBudget budget(limits.max_tree_bytes);
      r = doc.load_buffer_inplace(buffer.data(), buffer.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                                  pugi::encoding_auto);
    }
    if (r.status == pugi::status_out_of_memory) {
      return Error{"part " + name + " holds more XML than the reader's limit of " + size_text(limits.max_tree_bytes) +
                   " once parsed"};
    }
    if (!r) {
      return Error{"XML error in " + name + ": " + r.description() + " at offset " + std::to_string(r.offset)};
    }
    return std::nullopt;
  }

  // Reads and parses a part; the buffer must outlive the document.
  std::optional<Error> load_xml(const std::string& name, std::string& buffer, pugi::xml_document& doc,
                                bool* missing = nullptr) {
    if (auto e = read_part(name, buffer, missing)) return e;
    return parse_part(name, buffer, doc);
  }

  // The relationships of a part; unless required, a missing .rels part is an empty list.
  std::optional<Error> relationships(const std::string& source_part, std::vector<Relationship>& out,
                                     bool required) {
    std::string name = source_part.empty() ? std::string("_rels/.rels") : rels_part_of(source_part);
    std::string buffer;
    pugi::xml_document doc;
    bool missing = false;
    if (auto e = load_xml(name, buffer, doc, &missing)) {
      if (missing && !required) return std::nullopt;
      return e;
    }
    pugi::xml_node root = doc.document_element();
    for (pugi::xml_node rel = root.first_child(); rel; rel = rel.next_sibling()) {
      if (!is_named(rel, "Relationship")) continue;
      const char* id = attr(rel, "Id");
      const char* type = attr(rel, "Type");
      const char* target = attr(rel, "Target");
      const char* mode = attr(rel, "TargetMode");
      if (!id || !target) continue;
      Relationship r{id, type ? type : "", {}};
      if (!(mode && std::string_view(mode) == "External")) r.target = resolve_target(source_part, target);
      out.push_back(std::move(r));
    }
    return std::nullopt;
  }

  // A shared string or inline string: plain <t>, or the <t> of every rich-text run; phonetic runs
  // are not part of the text.
  static std::string string_item(const pugi::xml_node& si) {
    std::string out, scratch;
    for (pugi::xml_node c = si.first_child(); c; c = c.next_sibling()) {
      if (is_named(c, "t")) {
        out += text_view(c, scratch);
      } else if (is_named(c, "r")) {
        for (pugi::xml_node t = c.first_child(); t; t = t.next_sibling()) {
          if (is_named(t, "t")) out += text_view(t, scratch);
        }
      }
    }
    return decoded(std::move(out));
  }

  std::optional<Error> load_shared() {
    if (loaded_shared) return std::nullopt;
    if (!shared_strings_part.empty()) {
      std::string buffer;
      pugi::xml_document doc;
      if (auto e = load_xml(shared_strings_part, buffer, doc)) return e;
      SharedStrings& table = *shared_strings;
      for (pugi::xml_node si = doc.document_element().first_child(); si; si = si.next_sibling()) {
        if (!is_named(si, "si")) continue;
        std::string text = string_item(si);
        table.too_long.push_back(characters(text) > kMaxCellChars);
        table.bytes += text;
        table.ends.push_back(table.bytes.size());
      }
      table.bytes.shrink_to_fit();
      table.ends.shrink_to_fit();
    }
    if (!styles_part.empty()) {
      std::string buffer;
      pugi::xml_document doc;
      if (auto e = load_xml(styles_part, buffer, doc)) return e;
      pugi::xml_node root = doc.document_element();
      std::unordered_map<std::uint32_t, std::string_view> codes;  // views into the buffer
      if (pugi::xml_node fmts = child_named(root, "numFmts")) {
        for (pugi::xml_node f = fmts.first_child(); f; f = f.next_sibling()) {
          if (!is_named(f, "numFmt")) continue;
          std::uint32_t id = 0;
          const char* id_text = attr(f, "numFmtId");
          const char* code = attr(f, "formatCode");
          if (id_text && code && parse_u32(id_text, id)) codes[id] = code;
        }
      }
      if (pugi::xml_node xfs = child_named(root, "cellXfs")) {
        for (pugi::xml_node xf = xfs.first_child(); xf; xf = xf.next_sibling()) {
          if (!is_named(xf, "xf")) continue;
          std::uint32_t id = 0;
          const char* id_text = attr(xf, "numFmtId");
          if (id_text) parse_u32(id_text, id);
          auto it = codes.find(id);
          date_styles.push_back(is_date_format(id, it == codes.end() ? std::string_view() : it->second));
        }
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

  // The value of one <c>; an Empty cell when it holds none.
  std::optional<Error> cell_value(const pugi::xml_node& c, std::uint32_t row, std::uint32_t col, Cell& out) const {
    if (auto e = cell_value_of(c, row, col, out)) return e;
    // Shared strings were measured once when the table was read.
    const char* t = attr(c, "t");
    const bool shared = t && std::strcmp(t, "s") == 0;
    if (!shared && !out.text.empty() && characters(out.text) > kMaxCellChars) {
      return Error{"cell " + cell_name(row, col) + ": " + too_long_text()};
    }
    return std::nullopt;
  }

  std::optional<Error> cell_value_of(const pugi::xml_node& c, std::uint32_t row, std::uint32_t col, Cell& out) const {
    const char* t_attr = attr(c, "t");
    std::string_view type = t_attr ? t_attr : "n";
    pugi::xml_node v = child_named(c, "v");
    auto where = [&] { return "cell " + cell_name(row, col) + ": "; };
    out = Cell{};
    if (type == "inlineStr") {
      if (pugi::xml_node is = child_named(c, "is")) {
        out = Cell::make_text(string_item(is));
      } else if (v) {
        out = Cell::make_text(decoded(text_of(v)));
      }
      return std::nullopt;
    }
    if (!v) return std::nullopt;
    std::string scratch;
    std::string_view value = text_view(v, scratch);
    if (type == "s") {
      std::uint32_t index = 0;
      if (!parse_u32(value, index)) return Error{where() + "invalid shared string index '" + std::string(value) + "'"};
      if (index >= shared_strings->size()) {
        return Error{where() + "shared string index " + std::to_string(index) + " out of range (" +
                     std::to_string(shared_strings->size()) + " strings)"};
      }
      if (shared_strings->too_long[index]) return Error{where() + too_long_text()};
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
        return Error{where() + "invalid boolean '" + std::string(value) + "'"};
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
      bool date = is_date_style(attr(c, "s"));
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
        return Error{where() + "invalid number '" + std::string(value) + "'"};
      }
      out = date ? Cell::make_date_time(d) : Cell::make_float(d);
    } else {
      return Error{where() + "unknown cell type '" + std::string(type) + "'"};
    }
    return std::nullopt;
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Expected<Workbook> Workbook::open(const std::filesystem::path& path, Limits limits) {
  zip_error_t err;
  zip_error_init(&err);
  // Open the file ourselves so that the system's own text names what went wrong.
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return Error{std::strerror(errno)};
  struct stat st;
  if (::fstat(::fileno(file), &st) != 0 || S_ISDIR(st.st_mode)) {
    int code = S_ISDIR(st.st_mode) ? EISDIR : errno;
    std::fclose(file);
    return Error{std::strerror(code)};
  }
  zip_source_t* src = zip_source_filep_create(file, 0, -1, &err);
  if (!src) {
    std::fclose(file);
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    return Error{text};
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    zip_source_free(src);
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    return Error{text};
  }
  zip_error_fini(&err);

  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->zip.reset(z);
  if (zip_get_num_entries(z, 0) <= 0) return Error{"not a workbook: the zip archive is empty"};

  std::vector<Relationship> root_rels;
  if (auto e = impl->relationships("", root_rels, true)) return *e;
  for (const auto& r : root_rels) {
    if (type_is(r.type, "officeDocument") && !r.target.empty()) {
      impl->workbook_part = r.target;
      break;
    }
  }
  if (impl->workbook_part.empty()) return Error{"not a workbook: _rels/.rels names no workbook part"};

  std::string buffer;
  pugi::xml_document doc;
  if (auto e = impl->load_xml(impl->workbook_part, buffer, doc)) return *e;
  std::vector<Relationship> rels;
  if (auto e = impl->relationships(impl->workbook_part, rels, false)) return *e;
  for (const auto& r : rels) {
    if (type_is(r.type, "sharedStrings") && impl->shared_strings_part.empty()) impl->shared_strings_part = r.target;
    if (type_is(r.type, "styles") && impl->styles_part.empty()) impl->styles_part = r.target;
  }

  pugi::xml_node root = doc.document_element();
  if (!is_named(root, "workbook")) return Error{"not a workbook: " + impl->workbook_part + " holds no workbook"};
  std::vector<SheetInfo> sheets;
  if (pugi::xml_node list = child_named(root, "sheets")) {
    for (pugi::xml_node s = list.first_child(); s; s = s.next_sibling()) {
      if (!is_named(s, "sheet")) continue;
      const char* name = attr(s, "name");
      const char* rid = prefixed_attr(s, "id");
      SheetInfo info{decode_escapes(name ? name : ""), {}};
      if (rid) {
        for (const auto& r : rels) {
          if (r.id == rid) {
            info.part = r.target;
            break;
          }
        }
      }
      sheets.push_back(std::move(info));
    }
  }
  Workbook wb(std::move(impl));
  wb.sheets_ = std::move(sheets);
  return wb;
}

std::vector<std::string> Workbook::sheet_names() const {
  std::vector<std::string> out;
  out.reserve(sheets_.size());
  for (const auto& s : sheets_) out.push_back(s.name);
  return out;
}

Expected<SheetRange> Workbook::read_sheet(std::string_view name) {
  const SheetInfo* info = nullptr;
  for (const auto& s : sheets_) {
    if (s.name == name) {
      info = &s;
      break;
    }
  }
  if (!info) return Error{"no sheet named '" + std::string(name) + "'"};
  if (info->part.empty()) return Error{"sheet '" + info->name + "' names no part in the workbook relationships"};
  if (auto e = impl_->load_shared()) return *e;

  std::string buffer;
  pugi::xml_document doc;
  if (auto e = impl_->load_xml(info->part, buffer, doc)) return *e;

  // Writers emit rows and cells in order, and the range is built in place as they come. Cells
  // out of order (or whose reference names another row) are set aside and everything is sorted
  // at the end, the last of duplicate cells winning.
  struct Placed {
    std::uint32_t row, column;
    Cell cell;
  };
  SheetRange range;
  std::vector<Placed> stray;
  bool ordered = true;
  std::size_t count = 0;
  pugi::xml_node data = child_named(doc.document_element(), "sheetData");
  std::size_t text_bytes = 0;
  std::uint32_t next_row = 0;
  for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
    if (!is_named(row, "row")) continue;
    std::uint32_t row_index = next_row;
    if (const char* r = attr(row, "r")) {
      std::uint32_t n = 0;
      if (!parse_u32(r, n) || n == 0 || n > kMaxRows) {
        return Error{"row number '" + std::string(r) + "' out of range in " + info->part};
      }
      row_index = n - 1;
    }
    if (row_index >= kMaxRows) return Error{"more than " + std::to_string(kMaxRows) + " rows in " + info->part};
    next_row = row_index + 1;
    if (!range.rows.empty() && range.rows.back().index >= row_index) ordered = false;
    SheetRange::Row out{row_index, {}};
    std::uint32_t next_col = 0;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
      if (!is_named(c, "c")) continue;
      std::uint32_t cr = row_index, cc = next_col;
      if (const char* ref = attr(c, "r")) {
        if (!parse_cell_ref(ref, cr, cc)) {
          return Error{"invalid cell reference '" + std::string(ref) + "' in " + info->part};
        }
      } else if (cc >= kMaxColumns) {
        return Error{"more than " + std::to_string(kMaxColumns) + " columns in row " + std::to_string(row_index + 1) +
                     " of " + info->part};
      }
      next_col = cc + 1;
      Cell cell;
      if (auto e = impl_->cell_value(c, cr, cc, cell)) return Error{e->message + " in " + info->part};
      if (cell.kind == CellKind::Empty) continue;
      if (++count > impl_->limits.max_cells) {
        return Error{"sheet '" + info->name + "' holds more than " + std::to_string(impl_->limits.max_cells) +
                     " cells with values, the reader's limit"};
      }
      text_bytes += cell.text.size();
      if (text_bytes > impl_->limits.max_text_bytes) {
        return Error{"sheet '" + info->name + "' holds more than " + size_text(impl_->limits.max_text_bytes) +
                     " of cell text, the reader's limit"};
      }
      if (cr != row_index) {
        stray.push_back({cr, cc, std::move(cell)});
        continue;
      }
      if (!out.cells.empty() && out.cells.back().column >= cc) ordered = false;
      out.cells.push_back({cc, std::move(cell)});
    }
    if (!out.cells.empty()) range.rows.push_back(std::move(out));
  }

  if (!ordered || !stray.empty()) {
    std::vector<Placed> all;
    all.reserve(count);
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
  return range;
}

}  // namespace kestrune::core::xlsx
