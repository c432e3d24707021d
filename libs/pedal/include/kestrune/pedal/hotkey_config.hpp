#pragma once
// The pedal configuration, config.hotkey.json.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

namespace kestrune::pedal {

// A value, or the text of the error that prevented it.
template <class T>
class [[nodiscard]] TextResult {
 public:
  TextResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static TextResult failure(std::string error) { return TextResult(std::in_place_index<1>, std::move(error)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  template <std::size_t I, class A>
  TextResult(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] TextResult<void> {
 public:
  TextResult() = default;
  static TextResult failure(std::string error) {
    TextResult r;
    r.error_ = std::move(error);
    r.failed_ = true;
    return r;
  }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

// The ten fields in file order. Texts are kept exactly as read.
struct HotkeyConfig {
  bool enabled = true;
  std::string prev_key = "4";
  std::string next_key = "5";
  std::string play_key = "2";
  std::string stop_key = "3";
  bool require_modifier = true;
  std::string modifier = "alt";
  std::uint64_t debounce_ms = 1200;
  bool swallow_keys = true;
  bool debug = false;

  bool operator==(const HotkeyConfig&) const = default;
};

// Reads the file with the strict JSON reader. Missing keys take their defaults; unknown keys are
// skipped. The error text is the file system's message or the reader's, with line and column.
TextResult<HotkeyConfig> load_hotkey_config(const std::filesystem::path& path);

// Creates the file's folder and writes the record, pretty-printed with a 2-space indent.
TextResult<void> save_hotkey_config(const std::filesystem::path& path, const HotkeyConfig& config);

HotkeyConfig default_hotkey_config();

// The file text that save_hotkey_config writes.
std::string format_hotkey_config(const HotkeyConfig& config);

}  // namespace kestrune::pedal
