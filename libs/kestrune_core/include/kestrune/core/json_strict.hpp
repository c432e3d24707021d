#pragma once
// A strict JSON reader (RFC 8259 only): UTF-8 without a byte-order mark, exactly one value
// with optional white space around it, no comments, no trailing commas, no NaN. Every error
// carries the line and column where it was found. Objects keep their members in document
// order, duplicate keys included, so that callers can report a field given twice.
//
// Typical use for a configuration record:
//
//   auto parsed = json::parse(text);
//   if (!parsed) return fail(parsed.error().text());
//   for (const auto& [key, value] : parsed->members) {
//     if (key == "enabled") {
//       if (!value.is_bool()) return fail(json::type_error(value, "a boolean").text());
//       ...
//   }
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrune/base/result.hpp"

namespace kestrune::core::json {

// 1-based line; 1-based column counted in characters (code points) of that line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const Position&) const = default;
};

struct Error {
  std::string what;  // e.g. "duplicate field `audio_dirs`"
  Position at;
  // "{what} at line {line} column {column}"
  std::string text() const;
};

enum class Type { Null, Bool, Number, String, Array, Object };

struct Value {
  // Declared here and defaulted below the class: the members hold Value itself, so the special
  // members may only be instantiated once the type is complete.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Type type = Type::Null;
  bool boolean = false;
  // String: the decoded UTF-8 text. Number: the literal exactly as written (e.g. "-1", "3.0").
  std::string text;
  std::vector<Value> items;                           // Array
  std::vector<std::pair<std::string, Value>> members; // Object, document order, duplicates kept
  Position begin;  // first character of the value
  Position end;    // just after the last character of the value

  bool is_null() const { return type == Type::Null; }
  bool is_bool() const { return type == Type::Bool; }
  bool is_number() const { return type == Type::Number; }
  bool is_string() const { return type == Type::String; }
  bool is_array() const { return type == Type::Array; }
  bool is_object() const { return type == Type::Object; }
  // A number written without fraction and exponent.
  bool is_integer() const;

  // The first member with this key, or null.
  const Value* find(std::string_view key) const;
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// A value or the error that stopped the reading.
template <class T>
using Parsed = base::Result<T, Error>;

// Parses the whole text. Nesting deeper than 128 arrays/objects is refused.
Parsed<Value> parse(std::string_view text);

// How a value shows in an error: `string "abc"`, "integer `3`", "floating point `3.0`",
// "boolean `true`", "null", "a sequence", "a map".
std::string describe(const Value& value);

// "invalid type: {describe(value)}, expected {expected}" at the value's position.
Error type_error(const Value& value, std::string_view expected);

// An unsigned integer value no larger than `max`. Fails with a type error for a non-number or
// a fraction, and with "invalid value: integer `N`, expected {expected}" for a negative or a
// larger one. `expected` names the wanted type, e.g. "u32".
Parsed<std::uint64_t> to_unsigned(const Value& value, std::uint64_t max, std::string_view expected);

// Appends text as a JSON string: quotes, backslash and control characters escaped, everything
// else (Chinese included) as it is. The text must already be UTF-8.
void append_quoted(std::string& out, std::string_view text);

}  // namespace kestrune::core::json
