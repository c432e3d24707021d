#pragma once
// The one error type of the core library, and the Result that carries it.
#include <string>
#include <utility>

#include "kestrune/base/result.hpp"

namespace kestrune::core {

enum class ErrorKind { NotFound, OutOfRange, Audio, Io, Internal };

class CoreError {
 public:
  CoreError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static CoreError not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
  static CoreError out_of_range(std::string m) { return {ErrorKind::OutOfRange, std::move(m)}; }
  static CoreError audio(std::string m) { return {ErrorKind::Audio, std::move(m)}; }
  static CoreError io(std::string m) { return {ErrorKind::Io, std::move(m)}; }
  static CoreError internal(std::string m) { return {ErrorKind::Internal, std::move(m)}; }
  // The error of a mutex that another thread left broken.
  static CoreError lock_failed() { return internal("锁失败"); }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "未找到: {}", "越界: {}", "音频: {}", "IO: {}", "内部: {}".
  std::string display() const;
  // Kind name and the quoted, escaped message: Io("...").
  std::string debug() const;

  bool operator==(const CoreError&) const = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

const char* kind_text(ErrorKind kind);
const char* kind_name(ErrorKind kind);

// Writes the display text into the sink.
void format_core_error(const CoreError& e, std::string& sink);
std::string core_error_to_string(const CoreError& e);

// A value or a CoreError; no exceptions cross the core's interface.
template <class T>
using Result = base::Result<T, CoreError>;

inline Result<void> ok_result() { return {}; }

}  // namespace kestrune::core
