// The page asset table compiled into the program: the page files, found by exact key only.
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "kestrune/desktop/manifest.hpp"

using namespace kestrune;

namespace {

// Reads a page source file as raw bytes. A file that fails to open is recorded as a failure, and
// the empty result then makes later comparisons fail instead of crashing.
std::vector<std::uint8_t> file_bytes(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_PAGE_SOURCE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// The table must hold exactly two entries, in this order. Each lookup must return the source file
// byte for byte.
TEST(ManifestPage, HoldsExactlyThePageFiles) {
  const shell::PageAssetTable table = desktop::page_asset_table();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.entries()[0].key, "/index.html");
  EXPECT_EQ(table.entries()[1].key, "/main.js");

  for (const char* name : {"index.html", "main.js"}) {
    const auto got = shell::lookup_asset(table, std::string("/") + name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, file_bytes(name)) << name;
  }
  // The document loads the script under the second key.
  const auto html = shell::lookup_asset(table, "/index.html").value();
  EXPECT_NE(std::string(html.begin(), html.end()).find("./main.js"), std::string::npos);
}

// Each entry must be smaller than its source file and must decode in one BrotliDecoderDecompress
// call.
TEST(ManifestPage, StoredCompressed) {
  const shell::PageAssetTable table = desktop::page_asset_table();
  for (const auto& entry : table.entries()) {
    const std::string name(entry.key.substr(1));
    const auto plain = file_bytes(name);
    EXPECT_LT(entry.compressed.size(), plain.size()) << name;
    // One complete stream, readable by the decoder on its own.
    std::vector<std::uint8_t> out(plain.size() + 1);
    // `size` passes in the buffer's capacity and receives the decoded length, which the resize
    // then applies before the comparison.
    std::size_t size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &size,
                                      out.data()),
              BROTLI_DECODER_RESULT_SUCCESS)
        << name;
    out.resize(size);
    EXPECT_EQ(out, plain) << name;
  }
  // The table references the program's constant data rather than copies of it.
  EXPECT_EQ(desktop::page_asset_table().entries()[0].compressed.data(),
            table.entries()[0].compressed.data());
}

// Lookup is plain string equality. Case, the leading slash, trailing slashes, dot segments, query
// strings and percent encoding are never normalised.
TEST(ManifestPage, OtherKeysGiveNone) {
  const shell::PageAssetTable table = desktop::page_asset_table();
  for (const char* key : {"index.html", "main.js", "/Index.html", "/Main.js", "/INDEX.HTML",
                          "/index.html/", "/main.js/", "/", "", "/index", "/index.htm",
                          "/./index.html", "/src/index.html", "/favicon.ico", "/index.html?x=1",
                          "/main.js ", "%2Fmain.js"}) {
    EXPECT_FALSE(shell::lookup_asset(table, key).has_value()) << '"' << key << '"';
  }
}

// Each lookup returns a fresh decoded buffer, so changing one result affects neither the table nor
// later lookups.
TEST(ManifestPage, LookupsAreIndependent) {
  const shell::PageAssetTable table = desktop::page_asset_table();
  auto a = shell::lookup_asset(table, "/main.js");
  auto b = shell::lookup_asset(table, "/main.js");
  ASSERT_TRUE(a && b && !a->empty());
  EXPECT_NE(a->data(), b->data());
  EXPECT_EQ(*a, *b);
  (*a)[0] ^= 0xff;
  EXPECT_EQ(*shell::lookup_asset(table, "/main.js"), *b);

  // Lookups on several threads at once, each with its own buffer.
  const auto expected = file_bytes("index.html");
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // Each thread writes only its own slot of `ok`, so the join is the only synchronisation
    // needed. A thread that sees a mismatch returns early and leaves its slot at 0.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (shell::lookup_asset(table, "/index.html") != expected) return;
      }
      ok[static_cast<std::size_t>(t)] = 1;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 8);
}

// Three damaged streams are built from the main.js entry: one byte cut off, half the bytes, and
// all zeros. Each must give no value rather than partial or wrong bytes.
TEST(ManifestPage, DamagedContentsGiveNone) {
  const shell::PageAssetTable table = desktop::page_asset_table();
  const auto& entry = table.entries()[1];
  std::vector<std::uint8_t> cut(entry.compressed.begin(), entry.compressed.end() - 1);
  std::vector<std::uint8_t> half(entry.compressed.begin(),
                                 entry.compressed.begin() +
                                     static_cast<std::ptrdiff_t>(entry.compressed.size() / 2));
  std::vector<std::uint8_t> zeros(entry.compressed.size(), 0);

  int none = 0;
  for (const auto* stream : {&cut, &half, &zeros}) {
    const shell::PageAssetTable damaged({{"/main.js", *stream}});
    if (!shell::lookup_asset(damaged, "/main.js").has_value()) ++none;
  }
  EXPECT_EQ(none, 3);
}
