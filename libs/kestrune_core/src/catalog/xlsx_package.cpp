/*
 * Opens an xlsx package from a zip file and reads its sheets on demand. open checks that the path
 * is a regular file and refuses an empty archive and entry names that differ only in ASCII case.
 * It follows _rels/.rels to the workbook part and reads the sheet list from it. The workbook's
 * relationships map each sheet's id to its part and also name the shared strings and styles parts.
 * read_sheet loads those two parts on the first sheet read, then streams the sheet's part through
 * a SheetReader, parsing it again without the column choice when the reader asks.
 */
#include "catalog/xlsx_reader.hpp"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "catalog/xlsx_shared_strings.hpp"
#include "catalog/xlsx_sheet.hpp"
#include "catalog/xlsx_styles.hpp"
#include "catalog/xlsx_xml.hpp"
#include "kestrune/base/percent.hpp"

namespace kestrune::core::xlsx {
namespace {

struct ZipDeleter {
  // zip_discard closes an archive without writing any changes back.
  void operator()(zip_t* z) const { zip_discard(z); }
};

std::string zip_error_text(zip_error_t* err) {
  // Two codes get their own wording; every other code uses libzip's text.
  switch (zip_error_code_zip(err)) {
    case ZIP_ER_NOZIP:
      return "not a zip archive";
    case ZIP_ER_INCONS:
      return std::string("damaged zip archive (") + zip_error_strerror(err) + ")";
    default:
      return zip_error_strerror(err);
  }
}

// Example: "xl/workbook.xml" gives "xl/". A name without a slash gives an empty string, which is
// the package root.
std::string dir_of(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// Example: "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels".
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

// Example: a type ending in "/worksheet" gives "worksheet", and a type without a slash gives an
// empty segment.
std::string_view type_segment(std::string_view type) {
  auto slash = type.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : type.substr(slash + 1);
}

bool type_is(std::string_view type, std::string_view last_segment) { return type == last_segment; }

}  // namespace

// Percent-decodes the target, then resolves it from the package root when it starts with '/' and
// from the source part's folder otherwise. Empty and '.' segments are dropped, and '..' removes
// the segment before it. Example: source "xl/workbook.xml" with target "../docProps/app.xml" gives
// "docProps/app.xml". Extra '..' segments stop at the root.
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

namespace {

class RelsReader : public XmlHandler {
 public:
  RelsReader(std::string_view source_part, std::vector<Relationship>& out) : source_(source_part), out_(out) {}
  void start(std::string_view name, const char** atts) override {
    // Only Relationship elements at depth 2 are read. An element without Id or Target is skipped,
    // and a missing Type gives an empty type.
    if (depth != 2 || name != "Relationship") return;
    const char* id = attr(atts, "Id");
    const char* type = attr(atts, "Type");
    const char* target = attr(atts, "Target");
    const char* mode = attr(atts, "TargetMode");
    if (!id || !target) return;
    Relationship r{id, std::string(type_segment(type ? type : "")), {}};
    // External relationships keep an empty target, so they are never taken for a part inside the
    // package.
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
      // The root element's name decides whether the part is a workbook at all, and open refuses
      // the package otherwise.
      is_workbook = name == "workbook";
    } else if (depth == 2 && name == "sheets" && !seen_list_) {
      in_list_ = seen_list_ = true;
    } else if (depth == 3 && in_list_ && name == "sheet") {
      const char* n = attr(atts, "name");
      // The relationship id is the prefixed id attribute, and has_rid tells a missing one apart
      // from an empty one.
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

// One entry of the archive, inflated as it is read.
class ZipPart : public PartSource {
 public:
  // The unique_ptr closes the entry with zip_fclose when the part is destroyed.
  explicit ZipPart(zip_file_t* file) : file_(file, zip_fclose) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    const zip_int64_t n = zip_fread(file_.get(), buffer, size);
    // A negative count from zip_fread becomes an error carrying libzip's text for the entry.
    if (n < 0) return fault(zip_error_text(zip_file_get_error(file_.get())));
    return static_cast<std::size_t>(n);
  }

 private:
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file_;
};

}  // namespace

// Holds the package's open archive and what is read once for all sheets. That covers the part
// names found by open, plus the shared strings and the per-style date flags, which load_shared
// fills in.
struct Package::Impl {
  Limits limits;
  std::unique_ptr<zip_t, ZipDeleter> zip;
  std::string workbook_part;
  std::string shared_strings_part;
  std::string styles_part;
  bool loaded_shared = false;
  // The shared strings are handed to each SheetReader. They start empty, and they stay that way
  // for a package without a shared strings part.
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
    // A declared size above the limit is refused before anything is inflated, and the limit is
    // also passed on to the parse.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.max_part_bytes) {
      return fault("part " + name + " declares " + std::to_string(st.size) + " bytes, more than the limit of " +
                   size_text(limits.max_part_bytes));
    }
    zip_file_t* f = zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0);
    if (!f) return fault("cannot read part " + name + ": " + zip_error_text(zip_get_error(zip.get())));
    ZipPart part(f);
    return parse_part_xml(name, part, handler, limits.max_part_bytes);
  }

  // The relationships of a part; unless required, a missing .rels part is an empty list.
  std::optional<CoreError> relationships(const std::string& source_part, std::vector<Relationship>& out,
                                         bool required) {
    // An empty source stands for the package itself, whose relationships are in _rels/.rels.
    std::string name = source_part.empty() ? std::string("_rels/.rels") : rels_part_of(source_part);
    RelsReader reader(source_part, out);
    bool missing = false;
    if (auto e = parse_part(name, reader, &missing)) {
      // Only a missing part is passed over, and only when it is not required; a part that fails to
      // parse is still an error.
      if (missing && !required) return std::nullopt;
      return e;
    }
    return std::nullopt;
  }

  // The shared strings and the styles, read once, when the first sheet is.
  std::optional<CoreError> load_shared() {
    // loaded_shared is set only at the end, so after a failed load the next read_sheet tries the
    // load again.
    if (loaded_shared) return std::nullopt;
    if (!shared_strings_part.empty()) {
      SharedStringsReader reader(shared_strings_part, *shared_strings, limits);
      if (auto e = parse_part(shared_strings_part, reader)) return e;
      // Shrinking gives back the spare capacity left over from growing while reading.
      shared_strings->bytes.shrink_to_fit();
      shared_strings->ends.shrink_to_fit();
    }
    if (!styles_part.empty()) {
      StylesReader reader;
      if (auto e = parse_part(styles_part, reader)) return e;
      // A package without a styles part keeps date_styles empty.
      date_styles = reader.date_styles();
    }
    loaded_shared = true;
    return std::nullopt;
  }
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
    // Only ASCII letters are folded, so "XL/Workbook.xml" and "xl/workbook.xml" give the same key.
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

// These members are defined here, where Impl is a complete type, because unique_ptr<Impl> needs
// the full type to destroy it.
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
  // A path that is neither a regular file nor a folder is refused before any open. A folder is let
  // through so that it fails below with EISDIR.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fault("不是普通文件");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fault(std::strerror(errno));
  // fstat on the descriptor checks the file actually opened, which may differ from what stat saw.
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
  // A start of 0 and a length of -1 let libzip read the whole file.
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
  // Root relationships are required: without _rels/.rels the archive is not read as a workbook.
  if (auto e = impl->relationships("", root_rels, true)) return *e;
  for (const auto& r : root_rels) {
    // The first officeDocument relationship with an internal target names the workbook part.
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
  // The map holds views into rels, which lives until open returns.
  std::unordered_map<std::string_view, std::string_view> targets;  // the first of each id
  targets.reserve(rels.size());
  for (const auto& r : rels) {
    // The first sharedStrings and the first styles relationships are used, and later ones are
    // ignored.
    if (type_is(r.type, "sharedStrings") && impl->shared_strings_part.empty()) impl->shared_strings_part = r.target;
    if (type_is(r.type, "styles") && impl->styles_part.empty()) impl->styles_part = r.target;
    targets.emplace(r.id, r.target);
  }

  if (!book.is_workbook) return fault("not a workbook: " + impl->workbook_part + " holds no workbook");
  std::vector<SheetInfo> sheets;
  sheets.reserve(book.sheets.size());
  for (auto& s : book.sheets) {
    SheetInfo info{std::move(s.name), {}};
    // A sheet with no id, or with an id that no relationship has, keeps an empty part, and
    // read_sheet refuses it.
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
  // Sheet names are matched exactly, and the first sheet with the name is used.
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

  std::optional<SheetReader> reader;
  // The first pass uses the column choice when one is given, and every later pass uses none. A new
  // SheetReader is built for each pass, so nothing from a failed pass carries over.
  for (const ColumnChoice* columns = choose ? &choose : nullptr;; columns = nullptr) {
    reader.emplace(impl_->shared_strings, impl_->date_styles, impl_->limits, *info, columns);
    auto e = impl_->parse_part(info->part, *reader);
    if (!e) break;
    // When the reader asks for another pass, the part is parsed again from the start without a
    // column choice.
    if (reader->read_again()) continue;
    // The sheet's own errors name the part themselves.
    if (reader->error) return *reader->error;
    return *e;
  }
  // take_range hands over what the last, successful pass read.
  return reader->take_range();
}

}  // namespace kestrune::core::xlsx
