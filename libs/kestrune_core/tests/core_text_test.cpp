// Text helpers, audio kinds and the two text forms of CoreError.
#include <gtest/gtest.h>

#include "kestrune/core/error.hpp"
#include "kestrune/core/catalog/show.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core {
namespace {

// Each ill-formed part of the input becomes exactly one U+FFFD (bytes EF BF BD), and the
// well-formed characters around it are kept unchanged.
TEST(Utf8, LossyReplacesEachIllFormedPartOnce) {
  EXPECT_EQ(utf8_lossy("abc"), "abc");
  EXPECT_EQ(utf8_lossy("总歌单"), "总歌单");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, then the next character stands.
  EXPECT_EQ(utf8_lossy("\xE6\x80" "x"), "\xEF\xBF\xBD" "x");
  // Surrogates encoded in UTF-8 and overlong forms are ill-formed.
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  // C0 AF puts a one-byte character into two bytes, an overlong form that the check must reject.
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x8E\xB5"));
  // path_to_text applies the same lossy replacement to the raw bytes of a path, so the stray 0xFF
  // becomes one U+FFFD.
  EXPECT_EQ(path_to_text(std::filesystem::path("/music/\xFFintro.mp3")), "/music/\xEF\xBF\xBDintro.mp3");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("  \t\n abc \r\n"), "abc");
  // U+3000 ideographic space, U+00A0 no-break space, U+2003 em space are White_Space.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80" "总歌单\xC2\xA0\xE2\x80\x83"), "总歌单");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  // Text made only of white space trims to the empty string.
  EXPECT_EQ(trim_white_space("   "), "");
  // U+200B zero width space is not White_Space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");
}

TEST(Utf8, LowerCaseIsFullUnicode) {
  EXPECT_EQ(to_lower_unicode("Intro.MP3"), "intro.mp3");
  // Lower-casing depends on position: the last Σ of the word becomes final ς, the first becomes σ.
  EXPECT_EQ(to_lower_unicode("ÄÖÜ ΣΑΣ"), "äöü σας");
  // The byte length can grow, from two bytes to three, so callers must not assume the lowered text
  // is as long as the input.
  EXPECT_EQ(to_lower_unicode("İ"), "i\xCC\x87");  // one letter becomes two characters
  EXPECT_EQ(to_lower_unicode("ＡＢ"), "ａｂ");
}

// Only the lower-cased ending decides the kind: ".mp3" alone counts, while "mp3", "" and
// ".mp3.bak" do not, and an invalid byte before the ending does not stop it.
TEST(AudioKind, DecidedByTheLowerCasedEnd) {
  struct Case {
    const char* path;
    std::optional<AudioKind> kind;
  };
  const Case cases[] = {
      {"/s/Intro.MP3", AudioKind::Mp3}, {"/s/Intro.Mp3", AudioKind::Mp3},
      {"/s/Intro.mP3", AudioKind::Mp3}, {"/s/Intro.WAV", AudioKind::Wav},
      {"/s/Intro.Wav", AudioKind::Wav}, {"/s/.mp3", AudioKind::Mp3},
      {".wav", AudioKind::Wav},         {"/s/intro.mp3.bak", std::nullopt},
      {"/s/intro.flac", std::nullopt},  {"/s/intro.mp4", std::nullopt},
      {"/s/intro_mp3", std::nullopt},   {"mp3", std::nullopt},
      {"", std::nullopt},               {"/s/\xFF.mp3", AudioKind::Mp3},
      {"/s/ÜBER.WAV", AudioKind::Wav},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_kind_of(c.path), c.kind) << c.path;
}

TEST(CoreErrorText, DisplayKeepsKindColonBlankAndMessage) {
  // Even an empty message keeps the colon and the blank after the kind.
  EXPECT_EQ(CoreError::io("").display(), "IO: ");
  EXPECT_EQ(CoreError::not_found("/a.mp3").display(), "未找到: /a.mp3");
  EXPECT_EQ(CoreError::out_of_range("3 / 2").display(), "越界: 3 / 2");
  EXPECT_EQ(CoreError::internal("a\nb").display(), "内部: a\nb");
  EXPECT_EQ(CoreError::lock_failed().display(), "内部: 锁失败");
  const CoreError engine = CoreError::io("disk");
  // Wrapping another error's display text nests the two kind prefixes.
  EXPECT_EQ(CoreError::audio(engine.display()).display(), "音频: IO: disk");
}

TEST(CoreErrorText, DebugQuotesAndEscapes) {
  struct Case {
    CoreError error;
    const char* debug;
  };
  const Case cases[] = {
      {CoreError::io(""), "Io(\"\")"},
      {CoreError::not_found("总歌单"), "NotFound(\"总歌单\")"},
      {CoreError::internal("a\\b\"c"), "Internal(\"a\\\\b\\\"c\")"},
      {CoreError::audio("t\tr\rn\n"), "Audio(\"t\\tr\\rn\\n\")"},
      {CoreError::out_of_range(std::string("x\0y", 3)), "OutOfRange(\"x\\0y\")"},
      {CoreError::io("bell\x07" "esc\x1B"), "Io(\"bell\\u{7}esc\\u{1b}\")"},
      {CoreError::io("del\x7F"), "Io(\"del\\u{7f}\")"},
      {CoreError::io("nbsp\xC2\xA0" "bom\xEF\xBB\xBF"), "Io(\"nbsp\\u{a0}bom\\u{feff}\")"},
      {CoreError::io("it's ok é ♪"), "Io(\"it's ok é ♪\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

}  // namespace
}  // namespace kestrune::core
