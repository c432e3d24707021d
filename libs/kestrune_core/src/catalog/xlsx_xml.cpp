#include "catalog/xlsx_xml.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>

#include "catalog/xlsx_reader.hpp"

namespace kestrune::core::xlsx {
namespace {

std::string_view local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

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

}  // namespace

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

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

std::optional<CoreError> parse_part_xml(const std::string& name, PartSource& source, XmlHandler& handler,
                                        std::size_t max_bytes) {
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
    auto read = source.read(buf, kChunk);
    if (!read) return fault("cannot read part " + name + ": " + read.error().message());
    const std::size_t n = *read;
    total += n;
    if (total > max_bytes) return fault("part " + name + " is larger than the limit of " + size_text(max_bytes));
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
    quiet = handler.events == 0 ? quiet + n : 0;
    handler.events = 0;
    if (quiet > kMaxQuietBytes) {
      return fault("XML error in " + name + ": a tag or comment longer than " + size_text(kMaxQuietBytes) +
                   " at offset " + std::to_string(XML_GetCurrentByteIndex(p)));
    }
  }
  return std::nullopt;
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
