#include "kestrune/core/error.hpp"

namespace kestrune::core {

const char* kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "未找到";
    case ErrorKind::OutOfRange: return "越界";
    case ErrorKind::Audio: return "音频";
    case ErrorKind::Io: return "IO";
    case ErrorKind::Internal: return "内部";
  }
  return "内部";
}

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::OutOfRange: return "OutOfRange";
    case ErrorKind::Audio: return "Audio";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Internal: return "Internal";
  }
  return "Internal";
}

std::string CoreError::display() const {
  std::string out;
  format_core_error(*this, out);
  return out;
}

void format_core_error(const CoreError& e, std::string& sink) {
  sink += kind_text(e.kind());
  sink += ": ";
  sink += e.message();
}

std::string core_error_to_string(const CoreError& e) { return e.display(); }

}  // namespace kestrune::core
