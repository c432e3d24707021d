// The strict JSON reader: what it accepts, what it refuses and where it says the fault is.
#include <gtest/gtest.h>

#include "json_ordered.hpp"
#include "kestrune/core/json_strict.hpp"

namespace kestrune::core::json {
namespace {

// The input mixes leading blanks, a trailing CRLF, a repeated key and a mix of value types, so the
// test can show that parse keeps members in source order and keeps both "b" entries instead of
// merging them.
TEST(JsonStrict, ParsesValuesKeepingOrderAndDuplicates) {
  auto parsed = parse(" {\"b\": [1, -2.5e3, true, null], \"a\": \"x\\u00e9\\ud83c\\udfb5\\n\", \"b\": {}}\r\n");
  ASSERT_TRUE(parsed) << parsed.error().text();
  const Value& v = *parsed;
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].first, "b");
  EXPECT_EQ(v.members[2].first, "b");
  const Value& arr = v.members[0].second;
  ASSERT_EQ(arr.items.size(), 4u);
  EXPECT_TRUE(arr.items[0].is_integer());
  // Numbers keep their source text as written, so "-2.5e3" is not rewritten; its fraction and
  // exponent make is_integer false.
  EXPECT_EQ(arr.items[1].text, "-2.5e3");
  EXPECT_FALSE(arr.items[1].is_integer());
  EXPECT_TRUE(arr.items[2].boolean);
  EXPECT_TRUE(arr.items[3].is_null());
  EXPECT_EQ(v.find("a")->text, "xé\xF0\x9F\x8E\xB5\n");
  // find returns the first member with the key and points into members itself, so it gives the
  // address of the array and not the later empty object.
  EXPECT_EQ(v.find("b"), &v.members[0].second);
  EXPECT_EQ((Position{1, 9}), arr.items[0].begin);
  // Of duplicate keys the last one wins in the nlohmann form.
  EXPECT_EQ(to_ordered_json(v).dump(), R"({"b":{},"a":"xé🎵\n"})");
}

// Each case holds an input, the exact message and the 1-based position of the fault. For example,
// "{} x" is faulted at column 4, the first character after the blank. A leading byte order mark is
// refused as "expected value" at column 1. Of 200 open brackets, the 129th is where the depth
// limit trips.
TEST(JsonStrict, RefusesWhatRfc8259Refuses) {
  struct Case {
    std::string text;
    std::string what;
    Position at;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value", {1, 1}},
      {"  \n ", "EOF while parsing a value", {2, 2}},
      {"\xEF\xBB\xBF{}", "expected value", {1, 1}},
      {"{} x", "trailing characters", {1, 4}},
      {"{}{}", "trailing characters", {1, 3}},
      {"{\"a\":1,}", "trailing comma", {1, 8}},
      {"[1,]", "trailing comma", {1, 4}},
      {"{'a':1}", "key must be a string", {1, 2}},
      {"{\"a\" 1}", "expected `:`", {1, 6}},
      {"[1 2]", "expected `,` or `]`", {1, 4}},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", {1, 8}},
      {"// c\n{}", "expected value", {1, 1}},
      {"[01]", "invalid number", {1, 3}},
      {"[1.]", "invalid number", {1, 4}},
      {"[-]", "invalid number", {1, 3}},
      {"[+1]", "expected value", {1, 2}},
      {"[NaN]", "expected value", {1, 2}},
      {"[tru]", "expected ident", {1, 5}},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", {1, 3}},
      {"\"\\x\"", "invalid escape", {1, 3}},
      {"\"\\ud800\"", "lone leading surrogate in hex escape", {1, 8}},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape", {1, 8}},
      {"{\"总歌单\": \"x", "EOF while parsing a string", {1, 11}},
      {"[\n  1,\n  ", "EOF while parsing a list", {3, 3}},
      {"{\"a\": 1", "EOF while parsing an object", {1, 8}},
      {"[\"\xFF\"]", "invalid UTF-8", {1, 3}},
      {std::string(200, '['), "recursion limit exceeded", {1, 129}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    // A case that parses is reported and skipped, because error() holds nothing to compare.
    if (parsed) {
      ADD_FAILURE() << "accepted: " << c.text;
      continue;
    }
    const Error& e = parsed.error();
    EXPECT_EQ(e.what, c.what) << c.text;
    // On a mismatch the full "at line L column C" text is printed next to the input.
    EXPECT_EQ(e.at, c.at) << c.text << " -> " << e.text();
  }
}

// text() joins the message and the position as "<what> at line L column C".
TEST(JsonStrict, ErrorTextAndTypeHelpers) {
  EXPECT_EQ((Error{"expected value", {3, 7}}).text(), "expected value at line 3 column 7");
  auto parsed = parse("[\"a\\\"b\", 3.0, -1, 4294967296, 4294967295, 0, -0, false, {}, [], null]");
  ASSERT_TRUE(parsed);
  const Value& v = *parsed;
  // The error of a refused conversion.
  auto refused = [](const Parsed<std::uint64_t>& r) { return r ? Error{"accepted", {}} : r.error(); };
  EXPECT_EQ(type_error(v.items[0], "u32").what, "invalid type: string \"a\\\"b\", expected u32");
  EXPECT_EQ(type_error(v.items[7], "a string").what, "invalid type: boolean `false`, expected a string");
  EXPECT_EQ(describe(v.items[8]), "a map");
  EXPECT_EQ(describe(v.items[9]), "a sequence");
  EXPECT_EQ(describe(v.items[10]), "null");
  // "3.0" is refused as floating point even though its value is whole: the literal's form decides,
  // and the message quotes the source text.
  EXPECT_EQ(refused(to_unsigned(v.items[1], 0xFFFFFFFF, "u32")).what,
            "invalid type: floating point `3.0`, expected u32");
  EXPECT_EQ(refused(to_unsigned(v.items[2], 0xFFFFFFFF, "u32")).what, "invalid value: integer `-1`, expected u32");
  // 4294967296 is one more than the 0xFFFFFFFF limit, so it is a value error rather than a type
  // error. It is placed at the element: its first digit is column 19 of the array text.
  const Error big = refused(to_unsigned(v.items[3], 0xFFFFFFFF, "u32"));
  EXPECT_EQ(big.what, "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(big.at, (Position{1, 19}));
  // The limit itself, 0 and -0 are all accepted. -0 converts to 0 and is not refused as negative.
  for (auto [index, want] : {std::pair{4, std::uint64_t{4294967295u}}, {5, 0}, {6, 0}}) {
    auto n = to_unsigned(v.items[index], 0xFFFFFFFF, "u32");
    ASSERT_TRUE(n) << index;
    EXPECT_EQ(*n, want) << index;
  }
  // A literal far beyond 64 bits still parses, because numbers keep their text. Only the
  // conversion refuses it, even with the full u64 limit ~0ull.
  auto huge = parse("[99999999999999999999999]");
  ASSERT_TRUE(huge);
  EXPECT_EQ(refused(to_unsigned(huge->items[0], ~0ull, "u64")).what,
            "invalid value: integer `99999999999999999999999`, expected u64");
}

}  // namespace
}  // namespace kestrune::core::json
