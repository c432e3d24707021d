/*
 * Reads JSON strictly: Parser walks the text once by recursive descent into a Value tree, records
 * each value's start and end as line and column, and stops at the first error, storing its
 * position in Error. It rejects invalid UTF-8 up front, trailing characters, trailing commas,
 * leading zeros, raw control characters, lone surrogates and nesting beyond 128 containers.
 * Numbers keep their source text. to_unsigned, describe and type_error turn values into checked
 * integers and into messages that describe the value found, and append_quoted writes text back as
 * a JSON string.
 */
#include "kestrune/core/json_strict.hpp"

#include "json_ordered.hpp"

#include <charconv>

#include "kestrune/core/text.hpp"

namespace kestrune::core::json {
namespace {

// The top value is at depth 0 and a container at depth 128 fails, so at most 128 containers can
// nest.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  // error is held by reference and must outlive the Parser, which writes to it only when it fails.
  Parser(std::string_view text, Error& error) : s_(text), error_(error) {}

  bool run(Value& out) {
    // Checking the whole text first places the error at the first bad character, not wherever
    // parsing would have stopped.
    if (!is_valid_utf8(s_)) return fail_at(first_invalid_utf8(), "invalid UTF-8");
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    if (i_ < s_.size()) return fail("trailing characters");
    return true;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // Columns count characters, not bytes: a two-byte "é" moves the column by one, and a tab or CR
  // counts as one.
  void advance() {
    auto c = static_cast<unsigned char>(s_[i_++]);
    if (c == '\n') {
      ++pos_.line;
      pos_.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++pos_.column;  // continuation bytes belong to the character already counted
    }
  }

  bool fail(std::string what) { return fail_at(pos_, std::move(what)); }
  bool fail_at(Position at, std::string what) {
    error_.what = std::move(what);
    error_.at = at;
    return false;
  }

  // Where the text stops being valid UTF-8.
  Position first_invalid_utf8() const {
    Position p;
    std::size_t k = 0;
    while (k < s_.size()) {
      std::size_t len = 0;
      // Takes the shortest prefix of one to four bytes that is valid UTF-8, which is the next
      // whole character.
      for (std::size_t n = 1; n <= 4 && k + n <= s_.size(); ++n) {
        if (is_valid_utf8(s_.substr(k, n))) {
          len = n;
          break;
        }
      }
      // No prefix decodes, so k is at the first byte where validity ends.
      if (len == 0) break;
      if (s_[k] == '\n') {
        ++p.line;
        p.column = 1;
      } else {
        ++p.column;
      }
      k += len;
    }
    return p;
  }

  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        advance();
      } else {
        break;
      }
    }
  }

  bool value(Value& v, int depth) {
    // begin is set before the dispatch, so type_error can point at where the value starts.
    v.begin = pos_;
    if (at_end()) return fail("EOF while parsing a value");
    char c = peek();
    bool ok;
    switch (c) {
      case '{': ok = object(v, depth); break;
      case '[': ok = array(v, depth); break;
      case '"':
        v.type = Type::String;
        ok = string(v.text);
        break;
      case 't': ok = literal("true", v, Type::Bool, true); break;
      case 'f': ok = literal("false", v, Type::Bool, false); break;
      case 'n': ok = literal("null", v, Type::Null, false); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = number(v);
        } else {
          return fail("expected value");
        }
    }
    if (ok) v.end = pos_;
    return ok;
  }

  bool literal(std::string_view word, Value& v, Type type, bool b) {
    for (char w : word) {
      if (at_end()) return fail("EOF while parsing a value");
      // "tru" at the end of the text gives an EOF error, while "trux" gives expected ident.
      if (peek() != w) return fail("expected ident");
      advance();
    }
    v.type = type;
    v.boolean = b;
    return true;
  }

  bool digits() {
    if (at_end() || peek() < '0' || peek() > '9') return false;
    while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    return true;
  }

  bool number(Value& v) {
    std::size_t start = i_;
    if (peek() == '-') {
      advance();
      if (at_end()) return fail("EOF while parsing a value");
    }
    // A zero may not be followed by a digit: "0" and "-0" pass, "01" and "-01" fail, and "-a"
    // fails as invalid number.
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (!at_end() && peek() == '.') {
      advance();
      // "1." at the end gives an EOF error, while "1.x" and "1e" followed by a letter give invalid
      // number.
      if (!digits()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (!digits()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    v.type = Type::Number;
    // The number is stored as its exact source text, such as 1.50e+2, so no precision is lost
    // before to_unsigned or to_ordered_json reads it.
    v.text = std::string(s_.substr(start, i_ - start));
    return true;
  }

  bool hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      out = out * 16 + d;
      advance();
    }
    return true;
  }

  bool string(std::string& out) {
    out.clear();
    advance();  // opening quote
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return true;
      }
      // Bytes of 0x80 and above are copied as they are, since run has already checked the UTF-8.
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        advance();
        continue;
      }
      advance();
      if (at_end()) return fail("EOF while parsing a string");
      char e = peek();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          advance();
          unsigned cp;
          if (!hex4(cp)) return false;
          // A trailing surrogate with no leading one before it is rejected.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end() || peek() != '\\') return fail("lone leading surrogate in hex escape");
            advance();
            if (at_end() || peek() != 'u') return fail("lone leading surrogate in hex escape");
            advance();
            unsigned lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          // continue skips the advance below, because hex4 has already consumed the digits.
          continue;
        }
        default: return fail("invalid escape");
      }
      // Moves past the escape letter of a one-character escape.
      advance();
    }
  }

  bool array(Value& v, int depth) {
    if (depth >= kMaxDepth) return fail("recursion limit exceeded");
    v.type = Type::Array;
    advance();  // [
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      return true;
    }
    for (;;) {
      v.items.emplace_back();
      if (!value(v.items.back(), depth + 1)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ']') {
        advance();
        return true;
      }
      if (peek() != ',') return fail("expected `,` or `]`");
      advance();
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      // "[1,]" fails here, after the comma and any blanks.
      if (peek() == ']') return fail("trailing comma");
    }
  }

  bool object(Value& v, int depth) {
    if (depth >= kMaxDepth) return fail("recursion limit exceeded");
    v.type = Type::Object;
    advance();  // {
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      return true;
    }
    for (;;) {
      if (peek() != '"') return fail("key must be a string");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      advance();
      skip_ws();
      // Members keep their text order, and duplicate keys are all kept: find returns the first
      // match, while to_ordered_json keeps the last.
      v.members.emplace_back(std::move(key), Value{});
      if (!value(v.members.back().second, depth + 1)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == '}') {
        advance();
        return true;
      }
      if (peek() != ',') return fail("expected `,` or `}`");
      advance();
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == '}') return fail("trailing comma");
    }
  }

  std::string_view s_;
  Error& error_;
  std::size_t i_ = 0;
  Position pos_;
};

}  // namespace

std::string Error::text() const {
  return what + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

bool Value::is_integer() const {
  // "1e2" is not an integer even though its value is whole, while "-0" is.
  return type == Type::Number && text.find_first_of(".eE") == std::string::npos;
}

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Parsed<Value> parse(std::string_view text) {
  Value out;
  Error error;
  if (!Parser(text, error).run(out)) return error;
  return out;
}

std::string describe(const Value& value) {
  switch (value.type) {
    case Type::Null: return "null";
    case Type::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Type::Number:
      // For example "integer `12`" or "floating point `1e3`".
      return (value.is_integer() ? "integer `" : "floating point `") + value.text + "`";
    case Type::String: {
      std::string out = "string \"";
      for (char c : value.text) {
        // Only quotes and backslashes are escaped, so control characters appear raw in the
        // description.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case Type::Array: return "a sequence";
    case Type::Object: return "a map";
  }
  return "a value";
}

Error type_error(const Value& value, std::string_view expected) {
  // The error points at the value's begin position.
  return Error{"invalid type: " + describe(value) + ", expected " + std::string(expected), value.begin};
}

Parsed<std::uint64_t> to_unsigned(const Value& value, std::uint64_t max, std::string_view expected) {
  if (!value.is_integer()) return type_error(value, expected);
  const std::string& t = value.text;
  // "-0" is taken as 0 before the sign check below rejects other negative numbers.
  if (t == "-0") return std::uint64_t{0};
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // "18446744073709551616" overflows in from_chars and "-5" has a sign, so both give invalid
  // value.
  if (t[0] == '-' || ec != std::errc() || p != t.data() + t.size() || n > max) {
    return Error{"invalid value: integer `" + t + "`, expected " + std::string(expected), value.begin};
  }
  return n;
}

nlohmann::ordered_json to_ordered_json(const Value& value) {
  switch (value.type) {
    case Type::Null: return nullptr;
    case Type::Bool: return value.boolean;
    // Parsing the kept text again lets nlohmann choose integer, unsigned or floating storage.
    case Type::Number: return nlohmann::ordered_json::parse(value.text, nullptr, false);
    case Type::String: return value.text;
    case Type::Array: {
      auto arr = nlohmann::ordered_json::array();
      for (const auto& item : value.items) arr.push_back(to_ordered_json(item));
      return arr;
    }
    case Type::Object: {
      auto obj = nlohmann::ordered_json::object();
      // operator[] assigns in place, so a later duplicate key overwrites the earlier value but
      // keeps its position.
      for (const auto& [k, v] : value.members) obj[k] = to_ordered_json(v);
      return obj;
    }
  }
  return nullptr;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace kestrune::core::json
