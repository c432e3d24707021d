// Page asset table built at run time: exact-key lookup, fresh buffers, damaged streams.
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <string>

#include "kestrune/shell/page_assets.hpp"

using kestrune::shell::brotli_store;
using kestrune::shell::lookup_asset;
using kestrune::shell::make_asset_table;
using kestrune::shell::PageAssetTable;

namespace {

// Copies the bytes into a string, so a mismatch prints as text in the failure message.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Views the string's own storage without copying; the view is valid only while s lives, which
// holds here because each view is used at once.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Independent decoder call, so the stored stream is checked against the library itself.
std::optional<std::string> decode_once(const std::vector<std::uint8_t>& stream, std::size_t size) {
  // The buffer starts at the full capacity, and decoded carries that capacity in; on success the
  // decoder writes back how many bytes it produced.
  std::string out(size, '\0');
  std::size_t decoded = size;
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  // Trims to the produced length, so a short decode shows up as a mismatch rather than as trailing
  // zero bytes.
  out.resize(decoded);
  return out;
}

// Each byte is computed from its index alone, so the same n always gives the same text and a test
// can rebuild the expected bytes instead of storing them.
std::string pattern_text(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7919 + i / 253) & 0xff));
  return s;
}

}  // namespace

TEST(ManifestAssets, StoredStreamsDecodeToTheirBytes) {
  // Empty, small, one full block, just over a block, several blocks.
  for (std::size_t n : {0u, 1u, 100u, 65536u, 65537u, 200000u}) {
    const std::string data = pattern_text(n);
    const auto stream = brotli_store(bytes_of(data));
    // Leaves room for 16 bytes beyond n: output a little longer than the input still decodes and
    // is caught by the equality check, instead of showing up only as a decoder failure.
    const auto back = decode_once(stream, n + 16);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, data) << n;
  }
  // Empty input is pinned to an exact one-byte stream.
  EXPECT_EQ(brotli_store({}), std::vector<std::uint8_t>{0x06});
}

TEST(ManifestAssets, LookupMatchesExactKeysOnly) {
  const std::string html = "<!doctype html><script src=\"./main.js\"></script>\n";
  const std::string js = "console.log('\xe4\xbd\xa0\xe5\xa5\xbd');\n";
  const PageAssetTable table = make_asset_table({{"/index.html", html}, {"/main.js", js}});

  // The two entries sit at positions 0 and 1, keyed as given.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.entries()[0].key, "/index.html");
  EXPECT_EQ(table.entries()[1].key, "/main.js");

  auto page = lookup_asset(table, "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(text_of(*page), html);
  auto script = lookup_asset(table, "/main.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(text_of(*script), js);

  // Near misses: no leading slash, another case, a trailing slash, the bare root, empty, a prefix,
  // surrounding space, a doubled slash, percent-encoding and an unknown file; none is normalised
  // into a match, and contains must agree with lookup_asset on each.
  for (const char* key : {"index.html", "/Index.html", "/index.html/", "/", "", "/index.htm",
                          "/index.html ", " /index.html", "/main", "/MAIN.JS", "//index.html",
                          "/index%2Ehtml", "/other.css"}) {
    EXPECT_FALSE(lookup_asset(table, key).has_value()) << '"' << key << '"';
    EXPECT_FALSE(table.contains(key)) << '"' << key << '"';
  }
  // The key is compared as bytes, with an embedded NUL taking part.
  EXPECT_FALSE(lookup_asset(table, std::string_view("/main.js\0", 9)).has_value());
}

TEST(ManifestAssets, EachLookupGivesItsOwnBuffer) {
  const std::string js(10000, 'x');
  const PageAssetTable table = make_asset_table({{"/main.js", js}});
  auto first = lookup_asset(table, "/main.js");
  auto second = lookup_asset(table, "/main.js");
  ASSERT_TRUE(first && second);
  // Different data pointers show two separate buffers; writing into one must leave the other and
  // any later lookup untouched.
  EXPECT_NE(first->data(), second->data());
  (*first)[0] = 'y';
  EXPECT_EQ(text_of(*second), js);
  EXPECT_EQ(text_of(*lookup_asset(table, "/main.js")), js);
}

TEST(ManifestAssets, TableSurvivesMovesWithShortKeys) {
  // Short keys live inside their strings; the table must not point at moved-from storage.
  PageAssetTable moved;
  {
    PageAssetTable table = make_asset_table({{"/a", "A"}, {"/b", "B"}});
    // The source table is destroyed at the end of this scope, so the lookups below only work if
    // the moved-to table, and the copy made from it, hold their own keys.
    moved = std::move(table);
  }
  PageAssetTable copy = moved;
  ASSERT_TRUE(lookup_asset(copy, "/a").has_value());
  EXPECT_EQ(text_of(*lookup_asset(copy, "/a")), "A");
  EXPECT_EQ(text_of(*lookup_asset(moved, "/b")), "B");
}

TEST(ManifestAssets, DamagedStreamsGiveNone) {
  const std::string data = pattern_text(3000);
  const std::vector<std::uint8_t> good = brotli_store(bytes_of(data));

  std::vector<std::uint8_t> cut(good.begin(), good.end() - 100);
  std::vector<std::uint8_t> no_end(good.begin(), good.end() - 1);  // final meta-block missing
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0x00);
  std::vector<std::uint8_t> reserved_bit = good;
  reserved_bit[0] |= 0x80;  // MLEN nibbles claim more data than there is
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x13, 0x37};
  const std::vector<std::uint8_t> empty;

  const std::vector<std::pair<const char*, const std::vector<std::uint8_t>*>> cases{
      {"cut", &cut},        {"no_end", &no_end},     {"trailing", &trailing},
      {"flipped", &reserved_bit}, {"garbage", &garbage}, {"empty", &empty}};
  // Built straight from stored streams, without make_asset_table, so the damaged bytes are kept as
  // they are and only the decode at lookup meets the damage.
  for (const auto& [name, stream] : cases) {
    PageAssetTable table({{"/main.js", *stream}});
    EXPECT_FALSE(lookup_asset(table, "/main.js").has_value()) << name;
  }
  // Same constructor with the intact stream, so the misses above come from the damage and not from
  // this way of building a table.
  PageAssetTable intact({{"/main.js", good}});
  ASSERT_TRUE(lookup_asset(intact, "/main.js").has_value());
  EXPECT_EQ(text_of(*lookup_asset(intact, "/main.js")), data);
}

TEST(ManifestAssets, EmptyFileIsServedAsEmptyBuffer) {
  const PageAssetTable table = make_asset_table({{"/empty.txt", ""}});
  auto got = lookup_asset(table, "/empty.txt");
  // An empty file is found and gives an empty buffer, unlike a missing key, which gives no value
  // at all.
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}
