// The Windows resource script, compiled with mingw's windres and read back from the .res.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "image_files.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"

using namespace manifest_test;
namespace fs = std::filesystem;

namespace {

// The cross-compiling resource compiler must be found on PATH; otherwise the fixture skips its
// tests.
constexpr const char* kWindres = "x86_64-w64-mingw32-windres";

// Splits PATH at ':' and checks each directory for an executable with this name, so
// "/usr/bin:/bin" tries "/usr/bin/<program>" and then "/bin/<program>". An empty segment,
// including one after a trailing ':', gives a bare relative name that access resolves against the
// working directory.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // When no ':' is left, find returns npos, and min clamps it so the last segment ends at the
    // end of the string.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Runs a program in a folder without a shell; the exit status, or -1.
int run_in(const fs::path& dir, std::vector<std::string> args) {
  const pid_t pid = kestrune::test_support::spawn(args, {.cwd = dir});
  // A negative pid is taken to mean the program never started.
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal also gives -1, so callers see only real exit codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A type or id of 0 means the record's word was not numeric.
struct Resource {
  std::uint16_t type = 0;
  std::uint16_t id = 0;
  std::vector<std::uint8_t> data;
};

// Resources of a .res file whose types and names are numeric (as in our script).
std::vector<Resource> read_res(const std::vector<std::uint8_t>& d) {
  std::vector<Resource> out;
  std::size_t at = 0;
  // Each record needs a header of at least 32 bytes. Its data size is at 0, its header size at 4,
  // then the type and name fields at 8 and 12.
  while (at + 32 <= d.size()) {
    const std::uint32_t data_size = le32(&d[at]);
    const std::uint32_t header_size = le32(&d[at + 4]);
    Resource r;
    // When the first word is 0xffff, the next word is taken as the numeric value; otherwise type
    // or id stays 0.
    if (le16(&d[at + 8]) == 0xffff) r.type = le16(&d[at + 10]);
    if (le16(&d[at + 12]) == 0xffff) r.id = le16(&d[at + 14]);
    const std::size_t data_at = at + header_size;
    // A record whose data would run past the end stops the parse, keeping the resources read so
    // far.
    if (data_at + data_size > d.size()) break;
    r.data.assign(d.begin() + static_cast<std::ptrdiff_t>(data_at),
                  d.begin() + static_cast<std::ptrdiff_t>(data_at + data_size));
    // Records with type 0 and no data are dropped, such as an empty header record.
    if (!(r.type == 0 && data_size == 0)) out.push_back(std::move(r));
    // Rounds up to the next 4-byte boundary, so data ending at 90 gives (90 + 3) & ~3 = 92.
    at = (data_at + data_size + 3) & ~std::size_t{3};
  }
  return out;
}

std::u16string utf16_of(const std::vector<std::uint8_t>& d) {
  std::u16string s;
  // Builds each UTF-16 unit from a little-endian byte pair; an odd trailing byte is dropped.
  for (std::size_t i = 0; i + 1 < d.size(); i += 2) s.push_back(static_cast<char16_t>(d[i] | (d[i + 1] << 8)));
  return s;
}

// The value that follows a key in a version block's string table.
std::u16string version_string(const std::u16string& block, const std::u16string& key) {
  // Appending the terminator makes a match end exactly where the key ends.
  std::u16string needle = key;
  needle.push_back(u'\0');
  std::size_t at = block.find(needle);
  // A missing key returns a visible marker, so the comparison that fails shows why.
  if (at == std::u16string::npos) return u"<missing>";
  at += needle.size();
  while (at < block.size() && block[at] == u'\0') ++at;  // padding
  // Without a closing NUL, end is npos and substr takes the rest of the block.
  const std::size_t end = block.find(u'\0', at);
  return block.substr(at, end - at);
}

class ManifestResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test skips rather than fails when the tool is absent, and dir_ then stays empty.
    if (!on_path(kWindres)) {
      GTEST_SKIP() << kWindres << " is not installed (package binutils-mingw-w64-x86-64); "
                   << "the resource script was not checked";
    }
    dir_ = kestrune::test_support::make_temp_dir(std::string("kestrune-res-") +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing, and the empty check covers a
    // skipped SetUp.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

}  // namespace

// Compiles the script twice: to .res for parsing, and to COFF to check that an object is produced.
TEST_F(ManifestResources, ScriptCompiles) {
  const fs::path res = dir_ / "kestrune.res";
  const fs::path obj = dir_ / "kestrune.o";
  // The host preprocessor: the script includes no system header.
  ASSERT_EQ(run_in(KESTRUNE_MANIFEST_DIR, {kWindres, "--preprocessor=cpp", "-i", "kestrune.rc",
                                         "-O", "res", "-o", res.string()}),
            0);
  ASSERT_EQ(run_in(KESTRUNE_MANIFEST_DIR, {kWindres, "--preprocessor=cpp", "-i", "kestrune.rc",
                                         "-O", "coff", "-o", obj.string()}),
            0);
  EXPECT_GT(fs::file_size(obj), 0u);

  const auto resources = read_res(read_file(res.string()));
  std::map<std::pair<int, int>, const Resource*> by;
  // The map stores pointers into `resources`, which stay valid because the vector is not changed
  // afterwards.
  for (const Resource& r : resources) by[{r.type, r.id}] = &r;

  // Icon group 32512: seven images of 16 to 256 pixels at 32 bits, each an RGB PNG.
  constexpr int kIcon = 3, kGroupIcon = 14, kVersion = 16, kManifest = 24;
  ASSERT_TRUE(by.count({kGroupIcon, 32512}));
  const auto& group = by[{kGroupIcon, 32512}]->data;
  // The group data is a 6-byte header with a type word at 2 and a count at 4, followed by 14-byte
  // entries, so seven images take 6 + 7 × 14 = 104 bytes.
  ASSERT_GE(group.size(), 6u);
  EXPECT_EQ(le16(&group[2]), 1u);
  ASSERT_EQ(le16(&group[4]), 7u);
  ASSERT_EQ(group.size(), 6u + 7u * 14u);
  const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (std::size_t i = 0; i < 7; ++i) {
    const std::uint8_t* e = &group[6 + 14 * i];
    // A width byte of 0 stands for 256, since one byte cannot hold 256.
    EXPECT_EQ(e[0] == 0 ? 256u : e[0], sizes[i]);
    EXPECT_EQ(le16(e + 6), 32u);
    // The entry's id at +12 links to the icon resource, and its byte count at +8 must equal that
    // resource's length.
    const std::uint16_t id = le16(e + 12);
    ASSERT_TRUE(by.count({kIcon, id})) << id;
    const Resource& icon = *by[std::make_pair(kIcon, int{id})];
    const auto png = decode_png(icon.data);
    ASSERT_TRUE(png.has_value()) << id;
    EXPECT_EQ(png->width, sizes[i]);
    EXPECT_EQ(png->colour_type, 2);
    EXPECT_EQ(le32(e + 8), icon.data.size());
  }

  // Version block: fixed version 0.1.0.0, NT 32-bit, application; one neutral Unicode table.
  ASSERT_TRUE(by.count({kVersion, 1}));
  const auto& version = by[{kVersion, 1}]->data;
  const std::uint8_t sig[4] = {0xbd, 0x04, 0xef, 0xfe};
  // Finds the fixed version structure by its signature bytes instead of walking the block's
  // headers.
  const auto fixed = std::search(version.begin(), version.end(), sig, sig + 4);
  ASSERT_NE(fixed, version.end());
  const std::uint8_t* f = &*fixed;
  EXPECT_EQ(le32(f + 8), 0x00000001u);   // file version 0.1
  EXPECT_EQ(le32(f + 12), 0x00000000u);  // .0.0
  EXPECT_EQ(le32(f + 16), 0x00000001u);  // product version 0.1
  EXPECT_EQ(le32(f + 20), 0x00000000u);
  EXPECT_EQ(le32(f + 32), 0x00040004u);  // 32-bit Windows NT
  EXPECT_EQ(le32(f + 36), 1u);           // application
  // The block's keys and values are stored as UTF-16, so the search runs on the decoded text.
  const std::u16string block = utf16_of(version);
  EXPECT_NE(block.find(u"000004b0"), std::u16string::npos);
  EXPECT_EQ(version_string(block, u"CompanyName"), u"kestrune");
  EXPECT_EQ(version_string(block, u"FileDescription"), u"Kestrune");
  EXPECT_EQ(version_string(block, u"FileVersion"), u"0.1.0");
  EXPECT_EQ(version_string(block, u"ProductName"), u"Kestrune");
  EXPECT_EQ(version_string(block, u"ProductVersion"), u"0.1.0");

  // Application manifest: common controls 6.0.0.0, any processor, any language.
  ASSERT_TRUE(by.count({kManifest, 1}));
  const auto& m = by[{kManifest, 1}]->data;
  const std::string text(m.begin(), m.end());
  // These are substring checks, so the attributes may appear in any order or layout.
  for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                           "processorArchitecture=\"*\"", "language=\"*\"", "type=\"win32\""}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}
