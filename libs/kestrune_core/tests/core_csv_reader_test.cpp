// The CSV reader: quoting, line ends, trimming, the byte-order mark and records of any length.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core_test_env.hpp"
#include "catalog/csv_reader.hpp"
#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/core/text.hpp"

using kestrune::core::csv::Reader;
using Records = std::vector<std::vector<std::string>>;

namespace {

// Every record, the header row first; "ERROR: ..." closes the list when the reader fails.
Records read_all(const std::string& text) {
  Reader reader(text);
  Records out;
  // A failed header read returns the error row alone.
  if (reader.read_headers() == Reader::Step::Failed) return {{"ERROR: " + reader.error().message}};
  // Empty or blank text has no headers, so nothing is added, matching the empty expectations
  // below.
  if (!reader.headers().empty()) out.push_back(reader.headers());
  std::vector<std::string> rec;
  for (;;) {
    // One vector is reused for every record. Cases with records of different lengths show it is
    // refilled, not appended to.
    auto step = reader.read_record(rec);
    if (step == Reader::Step::End) break;
    if (step == Reader::Step::Failed) {
      out.push_back({"ERROR: " + reader.error().message});
      break;
    }
    out.push_back(rec);
  }
  return out;
}

TEST(CsvReader, Records) {
  struct Case {
    const char* name;
    std::string text;
    Records expect;
  } cases[] = {
      {"empty text", "", {}},
      {"only line ends", "\n\r\n\r", {}},
      {"LF", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"CRLF and no final line end", "a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"CR alone", "a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}},
      {"empty lines are passed over", "\n\na\n\n\r\n1\n\n", {{"a"}, {"1"}}},
      {"white space alone is one empty field", "a,b\n   \n1,2", {{"a", "b"}, {""}, {"1", "2"}}},
      {"records of any length", "a,b,c\n1\n1,2,3,4\n", {{"a", "b", "c"}, {"1"}, {"1", "2", "3", "4"}}},
      {"empty fields and a trailing comma", "a,,\n,", {{"a", "", ""}, {"", ""}}},
      {"quotes", "\"a,b\",\"say \"\"hi\"\"\"\n\"\",x", {{"a,b", "say \"hi\""}, {"", "x"}}},
      {"line ends inside quotes", "\"two\nlines\",\"cr\r\nlf\"\nnext", {{"two\nlines", "cr\r\nlf"}, {"next"}}},
      {"quote inside an unquoted field is literal", "a\"b,c", {{"a\"b", "c"}}},
      {"text after a closing quote is kept", "\"ab\"cd,e", {{"abcd", "e"}}},
      {"trimming around fields, also quoted ones", " a\t, \" b \" ,\xE3\x80\x80" "c\xE3\x80\x80\n",
       {{"a", "b", "c"}}},
      {"one BOM is skipped", "\xEF\xBB\xBF" "歌曲ID,歌名\nS1,夜空", {{"歌曲ID", "歌名"}, {"S1", "夜空"}}},
      {"a second BOM is text", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", {{"\xEF\xBB\xBF" "a"}}},
  };
  // The case name is printed with any mismatch.
  for (const auto& c : cases) EXPECT_EQ(read_all(c.text), c.expect) << c.name;
}

TEST(CsvReader, UnterminatedQuoteIsReported) {
  EXPECT_EQ(read_all("a,b\n1,\"open\nstill open\n"),
            (Records{{"a", "b"}, {"ERROR: unterminated quoted field starting on line 2"}}));
  EXPECT_EQ(read_all("\n\n\"head"), (Records{{"ERROR: unterminated quoted field starting on line 3"}}));
  // The line count goes on across quoted line ends.
  EXPECT_EQ(read_all("\"x\ny\",1\n\"z"),
            (Records{{"x\ny", "1"}, {"ERROR: unterminated quoted field starting on line 3"}}));
}

TEST(CsvReader, QuickTrimAgreesWithTheFullOne) {
  for (std::string t : {"", " ", "a", " a", "a ", "\xC2\xA0" "a", "a\xC2\xA0", "\xC2\x85" "a", "\xE3\x80\x80歌\xE3\x80\x80",
                        "歌", "歌 曲", "\xE2\x80\xAF" "x", "x\xE2\x80\xA8", "\xF0\x9F\x8E\xB5", "caf\xE9", "\xE9",
                        "\xE6\xAD", "a\xE6\xAD", "\x80" "a", "\t\r\n", "x\x0B", "\xE1\x9A\x80" "y"}) {
    // The fast trim must match the general one byte for byte. The inputs cover plain spaces,
    // multi-byte sequences, sequences cut short and stray bytes at either end.
    EXPECT_EQ(kestrune::core::csv::trim_field(t), kestrune::core::trim_white_space(t)) << t;
  }
}

TEST(CsvReader, RecordsWithoutReadingTheHeadersFirst) {
  Reader reader("h1,h2\nv1,v2\n");
  std::vector<std::string> rec;
  // Without an earlier header read, `read_record` consumes the header line itself and returns the
  // first data row.
  ASSERT_EQ(reader.read_record(rec), Reader::Step::Record);
  EXPECT_EQ(rec, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(reader.headers(), (std::vector<std::string>{"h1", "h2"}));
  // A final line end does not produce an extra empty record.
  EXPECT_EQ(reader.read_record(rec), Reader::Step::End);
}

}  // namespace

namespace {

// 200 MB of catalog rows, or a stream without an end: refused before the text is read whole.
class CsvCatalogFiles : public kestrune::core::testing::TempWorld {};

TEST_F(CsvCatalogFiles, OversizedOrEndlessCatalogsAreRefusedBeforeTheyAreReadWhole) {
  namespace core = kestrune::core;
  const std::filesystem::path big = root / "big.csv";
  {
    std::ofstream out(big, std::ios::binary);
    out << "歌曲ID,歌名,素材路径\n";
    std::string chunk;
    // Each chunk holds 20000 rows, and chunks are written until the file reaches at least
    // 200,000,000 bytes.
    for (int i = 0; i < 20000; ++i) chunk += "T" + std::to_string(i) + ",歌,/m/" + std::to_string(i) + ".mp3\n";
    while (out.tellp() < std::streamoff{200'000'000}) out << chunk;
  }
  // /dev/zero has no extension; a link named .csv leads the reader to it.
  const std::filesystem::path endless = root / "endless.csv";
  // Reading the link's target would never reach an end.
  std::filesystem::create_symlink("/dev/zero", endless);
  auto r = core::load_catalog(big);
  ASSERT_FALSE(r);
  // The size check refuses the file with `kTooLargeText` inside the CSV read error.
  EXPECT_EQ(r.error(), core::CoreError::io("无法读取 CSV " + big.string() + ": " + core::csv::kTooLargeText));
  // A device is not read at all.
  r = core::load_catalog(endless);
  ASSERT_FALSE(r);
  // The link leads to a device, which is refused as not a regular file before any read.
  EXPECT_EQ(r.error(), core::CoreError::io("无法读取 CSV " + endless.string() + ": 不是普通文件"));

  // A catalog just under the limit still reads.
  std::filesystem::resize_file(big, 0);
  {
    std::ofstream out(big, std::ios::binary);
    out << "歌曲ID,歌名,素材路径\nT1,歌,/m/1.mp3\n";
    // The header takes 29 bytes, the row 16 and the final line end 1. The file is therefore
    // `kMaxFileBytes - 18` bytes, just under the limit.
    out << std::string(core::csv::kMaxFileBytes - 64, ' ') << "\n";
  }
  auto fits = core::load_catalog(big);
  ASSERT_TRUE(fits) << fits.error().display();
  // The space-only line adds no catalog row, so only T1 counts.
  EXPECT_EQ(fits->size(), 1u);
}

}  // namespace
