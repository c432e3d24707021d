// The pedal configuration file: strict reading, defaults, the written form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kestrune/pedal/hotkey_config.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using kestrune::pedal::default_hotkey_config;
using kestrune::pedal::HotkeyConfig;
using kestrune::pedal::load_hotkey_config;
using kestrune::pedal::save_hotkey_config;

namespace {

using kestrune::test_support::read_file;
using kestrune::test_support::TempDir;
using kestrune::test_support::write_file;

// The exact saved form of the defaults: two-space indent, fixed key order, no trailing newline; 12
// lines and 211 bytes, as the first test checks.
const char* kDefaultFile =
    "{\n"
    "  \"enabled\": true,\n"
    "  \"prev_key\": \"4\",\n"
    "  \"next_key\": \"5\",\n"
    "  \"play_key\": \"2\",\n"
    "  \"stop_key\": \"3\",\n"
    "  \"require_modifier\": true,\n"
    "  \"modifier\": \"alt\",\n"
    "  \"debounce_ms\": 1200,\n"
    "  \"swallow_keys\": true,\n"
    "  \"debug\": false\n"
    "}";

class HotkeyConfigFile : public ::testing::Test {
 protected:
  // Writes text to c.json in this test's TempDir and loads it; each call overwrites the same file.
  kestrune::base::Result<HotkeyConfig, std::string> load_text(const std::string& text) {
    write_file(dir.path() / "c.json", text);
    return load_hotkey_config(dir.path() / "c.json");
  }
  TempDir dir;
};

// Save, compare byte for byte with kDefaultFile, then load back and get the defaults again.
TEST_F(HotkeyConfigFile, DefaultsAreWrittenAsTwelveLinesOf211Bytes) {
  const fs::path p = dir.path() / "config.hotkey.json";
  ASSERT_TRUE(save_hotkey_config(p, default_hotkey_config()));
  const std::string text = read_file(p);
  EXPECT_EQ(text, kDefaultFile);
  EXPECT_EQ(text.size(), 211u);
  auto loaded = load_hotkey_config(p);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded.value(), default_hotkey_config());
}

TEST_F(HotkeyConfigFile, AcceptedFilesAndWhatTheyGive) {
  struct Case {
    const char* text;
    HotkeyConfig expected;
  };
  // Each expected value is a default-constructed HotkeyConfig with one or two fields changed.
  HotkeyConfig off;
  off.enabled = false;
  HotkeyConfig zero;
  zero.debounce_ms = 0;
  HotkeyConfig max;
  // 2^64 − 1, the largest accepted value; one more is rejected in the next test.
  max.debounce_ms = 18446744073709551615ull;
  HotkeyConfig kp4;
  kp4.prev_key = " KP4 ";
  HotkeyConfig option;
  option.modifier = "option";
  HotkeyConfig mixed;
  mixed.debug = true;
  mixed.next_key = "f13";
  const Case cases[] = {
      {"{}", default_hotkey_config()},
      {" \t\r\n{}\n\n ", default_hotkey_config()},
      {R"({"Enabled": false, "comment": [1, {"a": null}], "comment": 2})", default_hotkey_config()},
      {"[false]", off},
      {"[]", default_hotkey_config()},
      {R"({"debounce_ms": 0})", zero},
      {R"({"debounce_ms": 18446744073709551615})", max},
      {R"({"prev_key": " KP4 "})", kp4},
      {R"({"modifier": "option"})", option},
      {R"({"debug": true, "next_key": "f\u0031\u0033"})", mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = load_text(c.text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), c.expected);
  }
}

// Every error must contain the given fragment: where reading stopped, the offending text, or the
// expected type. A BOM or U+3000 between tokens fails; numbers must be non-negative 64-bit
// integers, so 1200.0, 1.2e3, -5, -0 and 2^64 fail; a known key may not repeat, and comments,
// single quotes, trailing commas or text after the value are refused.
TEST_F(HotkeyConfigFile, RejectedFilesNameTheFaultAndWhereReadingStopped) {
  struct Case {
    std::string text;
    const char* must_contain;
  };
  const Case cases[] = {
      {"", "line 1"},
      {"   \n ", "line 2"},
      {"\xEF\xBB\xBF{}", "line 1"},
      {"{\xE3\x80\x80}", "line 1"},  // U+3000 between tokens
      {"{\"modifier\": \"\xC4\"}", "UTF-8"},
      {R"({"debounce_ms": 1200.0})", "1200.0"},
      {R"({"debounce_ms": 1.2e3})", "line 1"},
      {R"({"debounce_ms": -5})", "-5"},
      {R"({"debounce_ms": -0})", "-0"},
      {R"({"debounce_ms": 18446744073709551616})", "line 1"},
      {R"({"prev_key": 4})", "expected a string"},
      {R"({"enabled": null})", "null"},
      {R"({"enabled": "true"})", "expected a boolean"},
      {"{\"debug\": false,\n \"debug\": false}", "debug"},
      {R"({} x)", "line 1"},
      {R"({}{})", "line 1"},
      {R"({"a": 1,})", "line 1"},
      {"[true,\"4\",\"5\",\"2\",\"3\",true,\"alt\",1200,true,false,false]", "struct HotkeyConfig"},
      {R"("x")", "struct HotkeyConfig"},
      {R"(12)", "struct HotkeyConfig"},
      {R"({'enabled': true})", "line 1"},
      {"{// c\n}", "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = load_text(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.must_contain), std::string::npos) << r.error();
  }
  auto dup = load_text("{\"debug\": false,\n \"debug\": false}");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("line 2"), std::string::npos) << dup.error();
}

TEST_F(HotkeyConfigFile, TextsAreEscapedOnlyWhereJsonNeedsItAndRoundTrip) {
  HotkeyConfig c;
  c.prev_key = "a\"b\\c";
  c.next_key = "line\nbreak\ttab\x01";
  c.modifier = "选项";
  c.debounce_ms = 0;
  c.swallow_keys = false;
  const fs::path p = dir.path() / "x.json";
  ASSERT_TRUE(save_hotkey_config(p, c));
  const std::string text = read_file(p);
  EXPECT_NE(text.find(R"("prev_key": "a\"b\\c",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("next_key": "line\nbreak\ttab\u0001",)"), std::string::npos) << text;
  EXPECT_NE(text.find("\"modifier\": \"选项\","), std::string::npos) << text;
  EXPECT_NE(text.find("\"debounce_ms\": 0,"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  auto back = load_hotkey_config(p);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value(), c);
}

// Read failures carry the OS text with its code, os error 2 for a missing file; save creates
// missing parent folders, and fails without touching anything when a parent is a regular file.
TEST_F(HotkeyConfigFile, FileSystemFailuresGiveTheSystemText) {
  auto missing = load_hotkey_config(dir.path() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();

  auto folder = load_hotkey_config(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("os error"), std::string::npos) << folder.error();

  const fs::path nested = dir.path() / "a" / "b" / "config.hotkey.json";
  ASSERT_TRUE(save_hotkey_config(nested, default_hotkey_config()));
  EXPECT_EQ(read_file(nested), kDefaultFile);

  write_file(dir.path() / "plain", "x");
  auto blocked = save_hotkey_config(dir.path() / "plain" / "config.hotkey.json", default_hotkey_config());
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
  EXPECT_EQ(read_file(dir.path() / "plain"), "x");
}

// 153 chunks of 65536 ",1" pairs add 10,027,008 numbers, about 20 MB, far over the 1 MiB limit;
// the error is the fixed limit message, and /dev/zero, which has no end, is refused as not a
// regular file.
TEST_F(HotkeyConfigFile, OversizedOrEndlessFilesAreRefusedBeforeTheyAreReadWhole) {
  // 20 MB: an unknown key holding ten million numbers.
  const fs::path big = dir.path() / "config.hotkey.json";
  {
    std::ofstream out(big, std::ios::binary);
    out << "{\"enabled\": false, \"x\": [1";
    std::string chunk;
    for (int i = 0; i < 65536; ++i) chunk += ",1";
    for (int n = 0; n < 153; ++n) out << chunk;
    out << "]}";
  }
  const auto size = fs::file_size(big);
  ASSERT_GT(size, 20'000'000u);
  auto r = load_hotkey_config(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the file is larger than the limit of 1 MiB");
  // A stream without an end or a size is not read at all.
  auto endless = load_hotkey_config("/dev/zero");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "不是普通文件");
  EXPECT_EQ(fs::file_size(big), size) << "the file is left as it was";
}

// Saving onto a directory fails and leaves the directory, its contents and the config saved
// earlier unchanged.
TEST_F(HotkeyConfigFile, AFailedSaveChangesNothing) {
  const fs::path p = dir.path() / "config.hotkey.json";
  ASSERT_TRUE(save_hotkey_config(p, default_hotkey_config()));
  const fs::path folder = dir.path() / "occupied";
  fs::create_directories(folder / "inner");
  EXPECT_FALSE(save_hotkey_config(folder, default_hotkey_config()));
  EXPECT_TRUE(fs::is_directory(folder / "inner"));
  EXPECT_EQ(read_file(p), kDefaultFile);
}

// config.hotkey.json as a FIFO or a device, or a link to one: reading answers at once (a FIFO
// without a writer would block the open) and saving never replaces the node with a file.
TEST_F(HotkeyConfigFile, FifoOrDeviceAtThePathIsNeitherReadNorReplaced) {
  struct Node {
    const char* kind;
    fs::path path;
  };
  std::vector<Node> nodes;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  nodes.push_back({"fifo", fifo});
  const fs::path device = dir.path() / "null";
  // mknod needs root; without it only the FIFO is checked and the test is reported as skipped at
  // the end.
  const bool device_made = ::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  if (device_made) nodes.push_back({"device", device});
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.kind);
    struct stat before {};
    ASSERT_EQ(::lstat(node.path.c_str(), &before), 0);
    const fs::path link = dir.path() / (std::string(node.kind) + "-config.hotkey.json");
    fs::create_symlink(node.path, link);
    // Both the symlink and the node itself: loading and saving each fail with the
    // not-a-regular-file message.
    for (const fs::path& p : {link, node.path}) {
      auto loaded = load_hotkey_config(p);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), "不是普通文件");
      auto saved = save_hotkey_config(p, default_hotkey_config());
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), "不是普通文件");
    }
    struct stat after {};
    ASSERT_EQ(::lstat(node.path.c_str(), &after), 0);
    // The node keeps its file type and device number across the attempts, and the link stays a
    // link.
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_TRUE(fs::is_symlink(link));
  }
  // Only each node and its link may remain; a temporary file left by a refused save would raise
  // the count above two per node.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2 * nodes.size()) << "the nodes and their links, no temporary file";
  if (!device_made) GTEST_SKIP() << "no device node: mknod needs root (the FIFO was checked)";
}

}  // namespace
