// The decoder on MP3 files with bytes in front of their first frame: each decodes sample for
// sample like the same MP3 without them; content without MP3 frames stays refused. And which
// tracks it takes for holding no frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio_test_support.hpp"
#include "kestrune/test_support/mp3_lookalikes.hpp"
#include "playback/audio_decoder.hpp"
#include "playback/mp3_sync.hpp"

namespace kestrune::core::audio_test {
namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

std::string be32(std::uint32_t v, int bits_per_byte = 8) {
  std::string out;
  const std::uint32_t mask = (1u << bits_per_byte) - 1;
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (i * bits_per_byte)) & mask);
  return out;
}

std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (i * 8)) & 0xFF);
  return out;
}

// A title frame: ID3v2.3 writes its size as a plain number, ID3v2.4 syncsafe.
std::string id3_title(int major, const std::string& title) {
  const std::string text = std::string(1, '\0') + title;  // ISO-8859-1
  return "TIT2" + be32(static_cast<std::uint32_t>(text.size()), major == 4 ? 7 : 8) + std::string(2, '\0') +
         text;
}

std::string id3_tag(int major, std::uint8_t flags, const std::string& body) {
  const std::string size = be32(static_cast<std::uint32_t>(body.size()), 7);
  std::string tag =
      "ID3" + std::string{static_cast<char>(major), '\0', static_cast<char>(flags)} + size + body;
  if (flags & 0x10)
    tag += "3DI" + std::string{static_cast<char>(major), '\0', static_cast<char>(flags)} + size;
  return tag;
}

// A cover picture frame of ID3v2.4 around `picture` (any bytes will do: nothing reads them).
std::string id3_picture(const std::string& picture) {
  const std::string body =
      std::string(1, '\0') + "image/jpeg" + std::string(1, '\0') + "\x03" + std::string(1, '\0') + picture;
  return "APIC" + be32(static_cast<std::uint32_t>(body.size()), 7) + std::string(2, '\0') + body;
}

// An APEv2 tag with a header, one item and a footer.
std::string ape_tag() {
  const std::string item = le32(5) + le32(0) + "Title" + std::string(1, '\0') + "Intro";
  const auto frame = [&](std::uint32_t flags) {
    return "APETAGEX" + le32(2000) + le32(static_cast<std::uint32_t>(item.size() + 32)) + le32(1) +
           le32(flags) + std::string(8, '\0');
  };
  constexpr std::uint32_t kHasHeader = 1u << 31, kIsHeader = 1u << 29;
  return frame(kHasHeader | kIsHeader) + item + frame(kHasHeader);
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string lookalikes(std::size_t n) {
  const std::vector<std::uint8_t> bytes = test_support::free_format_lookalikes(n);
  return {bytes.begin(), bytes.end()};
}

struct Decoded {
  int rate = 0, channels = 0;
  std::vector<float> samples;
};

// Every sample of the file; none when it does not open.
std::optional<Decoded> decode_all(const fs::path& p) {
  auto opened = AudioDecoder::open(p);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().display());
  if (!opened.ok()) return std::nullopt;
  auto& d = *opened.value();
  Decoded out{d.sample_rate(), d.channels(), {}};
  std::vector<float> buf(4096 * static_cast<std::size_t>(d.channels()));
  while (const std::size_t n = d.read(buf.data(), 4096))
    out.samples.insert(out.samples.end(), buf.begin(),
                       buf.begin() + static_cast<std::ptrdiff_t>(n) * d.channels());
  return out;
}

// The frames from `frame` on after a seek, `count` of them.
std::vector<float> after_seek(const fs::path& p, std::uint64_t frame, std::size_t count) {
  auto opened = AudioDecoder::open(p);
  if (!opened.ok()) return {};
  auto& d = *opened.value();
  EXPECT_TRUE(d.seek(frame));
  std::vector<float> out(count * static_cast<std::size_t>(d.channels()));
  out.resize(d.read(out.data(), count) * static_cast<std::size_t>(d.channels()));
  return out;
}

struct Lead {
  const char* name;
  std::string bytes;
};

std::vector<Lead> leads() {
  return {
      {"one_zero_byte", std::string(1, '\0')},
      {"id3v23_tag_then_padding_it_does_not_count",
       id3_tag(3, 0, id3_title(3, "Intro")) + std::string(256, '\0')},
      {"id3v24_tag_with_footer", id3_tag(4, 0x10, id3_title(4, "Intro"))},
      {"ape_tag", ape_tag()},
      {"500_random_bytes", random_bytes(500, 27)},
      // A hundred free-format headers that make no run, between zero bytes: four, and as many as a
      // run reaches.
      {"free_format_headers_that_lead_nowhere",
       std::string(4, '\0') + lookalikes(300) + std::string(kMp3RunReach, '\0')},
      // The audio lies past the first tag and a mebibyte more: only skipping the second finds it.
      {"two_id3_tags_the_second_with_a_picture_over_a_mebibyte_then_padding",
       id3_tag(3, 0, id3_title(3, "Intro")) + id3_tag(4, 0, id3_picture(random_bytes(1100 * 1024, 5))) +
           std::string(64, '\0')},
  };
}

// MPEG 1 as most MP3s are, and MPEG 2.5, whose frames are shorter for their bitrate; then free
// format (bitrate index 0), whose frame length no header tells, up to the longest frame that
// mpg123 plays (3456 bytes: 384 kbit/s at 8 kHz).
struct Encoding {
  const char* name;
  const char* sox;   // the source tone's format
  const char* lame;  // lame's options
  int rate, channels;
};

const Encoding kEncodings[] = {
    {"mpeg1_44k_stereo", "-r 44100 -c 2", "-b 128", 44100, 2},
    {"mpeg25_8k_mono", "-r 8000 -c 1", "-b 16 --resample 8", 8000, 1},
    {"mpeg1_44k_stereo_free_format_200k", "-r 44100 -c 2", "--freeformat -b 200", 44100, 2},
    {"mpeg25_8k_stereo_free_format_384k", "-r 8000 -c 2", "--freeformat -b 384 --resample 8", 8000, 2},
};

TEST(AudioDecoderTest, Mp3WithBytesBeforeItsFirstFrameDecodesLikeTheMp3Alone) {
  TempDir dir;
  for (const Encoding& enc : kEncodings) {
    SCOPED_TRACE(enc.name);
    const fs::path wav = dir / (std::string(enc.name) + ".wav");
    const fs::path mp3 = dir / (std::string(enc.name) + ".mp3");
    run(std::string("sox -n ") + enc.sox + " -b 16 -t wav " + quote(wav) + " synth 1 sine 440 vol 0.5");
    run(std::string("lame --quiet ") + enc.lame + " " + quote(wav) + " " + quote(mp3));
    const std::string frames = read_file(mp3);
    const auto decoded_alone = decode_all(mp3);
    ASSERT_TRUE(decoded_alone);
    const Decoded& alone = *decoded_alone;
    ASSERT_EQ(alone.rate, enc.rate);
    ASSERT_EQ(alone.channels, enc.channels);
    ASSERT_GT(alone.samples.size(), static_cast<std::size_t>(enc.rate * enc.channels) * 9 / 10);
    const std::uint64_t later = static_cast<std::uint64_t>(enc.rate) / 2;
    const std::vector<float> alone_later = after_seek(mp3, later, 1000);
    ASSERT_EQ(alone_later.size(), 1000u * static_cast<std::size_t>(enc.channels));
    for (const Lead& lead : leads()) {
      SCOPED_TRACE(lead.name);
      const fs::path file =
          write_file(dir / (std::string(enc.name) + "-" + lead.name + ".mp3"), lead.bytes + frames);
      const auto decoded = decode_all(file);
      if (!decoded) continue;
      const Decoded& d = *decoded;
      EXPECT_EQ(d.rate, alone.rate);
      EXPECT_EQ(d.channels, alone.channels);
      EXPECT_TRUE(d.samples == alone.samples)
          << d.samples.size() << " samples, alone " << alone.samples.size();
      EXPECT_TRUE(after_seek(file, later, 1000) == alone_later)
          << "a seek lands where it does in the MP3 alone";
    }
  }
}

TEST(AudioDecoderTest, ContentWithoutARunOfMp3FramesIsRefused) {
  TempDir dir;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"random_bytes", random_bytes(256 * 1024, 1)},
      {"text_with_a_stray_frame_sync",
       "Setlist, Friday\n1 Intro\n\xFF\xFB\x90\x64 2 Ballad (capo 2)\n3 Finale\n" + std::string(600, '.') +
           "\n"},
      {"id3_tag_then_text", id3_tag(3, 0, id3_title(3, "Intro")) + "just some words\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = AudioDecoder::open(write_file(dir / (std::string(c.name) + ".mp3"), c.bytes));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(),
              CoreError::audio("无法解码音频: unrecognised audio content (neither WAV nor MP3)"));
  }
}

// A track is taken for empty exactly when its first read gives no frame: a WAV with a header
// and no frames, and one whose data chunk claims none (libsndfile then reads nothing of what
// follows), are; a WAV of one frame, one written as a stream (data size 0xFFFFFFFF) with frames
// after it, and an MP3 are not.
TEST(AudioDecoderTest, EmptyIsWhatTheFirstReadFinds) {
  TempDir dir;
  const auto wav_bytes = [](std::uint32_t data_size, int frames) {
    std::string b = "RIFF" + le32(36 + 4 * static_cast<std::uint32_t>(frames)) + "WAVEfmt " + le32(16);
    b += std::string("\x01\x00\x02\x00", 4) + le32(44100) + le32(44100 * 4) +
         std::string("\x04\x00\x10\x00", 4) + "data" + le32(data_size);
    for (int i = 0; i < frames; ++i) b += std::string("\x10\x27\x10\x27", 4);
    return b;
  };
  const fs::path mp3 = make_mp3(dir.path(), "tone.mp3", 0.1);
  const struct {
    const char* name;
    fs::path file;
    bool empty;
  } cases[] = {
      {"header only", write_file(dir / "none.wav", wav_bytes(0, 0)), true},
      {"data chunk of size 0 before frames", write_file(dir / "zero.wav", wav_bytes(0, 100)), true},
      {"one frame", write_file(dir / "one.wav", wav_bytes(4, 1)), false},
      {"written as a stream", write_file(dir / "stream.wav", wav_bytes(0xFFFFFFFF, 100)), false},
      {"mp3", mp3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = AudioDecoder::open(c.file);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened.value()->empty(), c.empty);
    std::vector<float> buf(64 * 2);
    EXPECT_EQ(opened.value()->read(buf.data(), 64) == 0, c.empty);
  }
}

}  // namespace
}  // namespace kestrune::core::audio_test
