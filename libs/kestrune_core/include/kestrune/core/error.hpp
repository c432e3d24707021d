#pragma once
// The one error type of the core library, and the Result that carries it.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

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
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const CoreError& error() const& { assert(!ok()); return std::get<1>(v_); }
  CoreError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, CoreError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(CoreError error) : err_(std::move(error)), has_err_(true) {}

  bool ok() const { return !has_err_; }
  explicit operator bool() const { return ok(); }
  const CoreError& error() const& { assert(has_err_); return err_; }
  CoreError&& error() && { assert(has_err_); return std::move(err_); }

 private:
  CoreError err_{ErrorKind::Internal, {}};
  bool has_err_ = false;
};

inline Result<void> ok_result() { return {}; }

}  // namespace kestrune::core
