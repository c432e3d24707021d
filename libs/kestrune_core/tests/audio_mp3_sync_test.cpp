// The MP3 frame scan on hand-made bytes: which headers count, how long their frames are, how
// the ID3v2 tags in a row are skipped and how far the search reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kestrune/test_support/mp3_lookalikes.hpp"
#include "playback/mp3_sync.hpp"

namespace kestrune::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::bitrate_lookalikes;
using test_support::free_format_lookalikes;

// A frame as it lies in a stream: the header's second and third bytes, and how many bytes
// the frame takes up before the next header.
struct Frame {
  std::uint8_t b1, b2;
  std::size_t length;
};

// Second header bytes: MPEG 1, 2, 2.5, each layer III without CRC; and MPEG 1 layer II.
constexpr std::uint8_t kMpeg1 = 0xFB, kMpeg2 = 0xF3, kMpeg25 = 0xE3, kMpeg1LayerII = 0xFD;

void append_frames(Bytes& out, const std::vector<Frame>& frames) {
  for (const Frame& f : frames) {
    const std::size_t at = out.size();
    out.resize(at + f.length, 0x55);
    out[at] = 0xFF;
    out[at + 1] = f.b1;
    out[at + 2] = f.b2;
    out[at + 3] = 0x64;
  }
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct RunCase {
  const char* name;
  Bytes lead;
  std::vector<Frame> frames;
  std::optional<std::size_t> found;  // where the run begins, if one is found
};

const Bytes kLead(7, 0x00);
// 0xFF 0xFB 0x90: MPEG 1, 128 kbit/s, 44.1 kHz, 417 bytes (418 with padding, 0x92).
const Frame k128{kMpeg1, 0x90, 417};
// Free format, MPEG 1, 44.1 kHz, at 200 kbit/s: 653 bytes (654 with padding, 0x02).
const Frame kFree{kMpeg1, 0x00, 653}, kFreePadded{kMpeg1, 0x02, 654};
// Free-format headers that make no run after the lead, a hundred or twenty thousand of them,
// then as many zero bytes as a run reaches, so that none makes one with what follows. Made on
// first use: the many take a while.
Bytes lookalikes_after_the_lead(std::size_t size) {
  return kLead + free_format_lookalikes(size) + Bytes(kMp3RunReach, 0x00);
}
const Bytes& few_lookalikes() {
  static const Bytes bytes = lookalikes_after_the_lead(300);
  return bytes;
}
const Bytes& many_lookalikes() {
  static const Bytes bytes = lookalikes_after_the_lead(64 * 1024);
  return bytes;
}

std::vector<RunCase> run_cases() {
  return {
      {"mpeg1_128k_44k", kLead, {k128, k128, k128}, 7},
      {"mpeg1_padded_frames", kLead, {{kMpeg1, 0x92, 418}, k128, {kMpeg1, 0x92, 418}}, 7},
      {"mpeg1_320k_32k_padded", kLead, {{kMpeg1, 0xEA, 1441}, {kMpeg1, 0xEA, 1441}, {kMpeg1, 0xE8, 1440}}, 7},
      {"mpeg1_32k_48k", kLead, {{kMpeg1, 0x14, 96}, {kMpeg1, 0x14, 96}, {kMpeg1, 0x14, 96}}, 7},
      // MPEG 2 and 2.5 frames hold half the samples: 72 bytes per kbit/s and kHz, not 144.
      {"mpeg2_64k_22k", kLead, {{kMpeg2, 0x80, 208}, {kMpeg2, 0x80, 208}, {kMpeg2, 0x80, 208}}, 7},
      {"mpeg25_8k_8k", kLead, {{kMpeg25, 0x18, 72}, {kMpeg25, 0x18, 72}, {kMpeg25, 0x18, 72}}, 7},
      {"mpeg25_160k_8k_padded",
       kLead,
       {{kMpeg25, 0xEA, 1441}, {kMpeg25, 0xEA, 1441}, {kMpeg25, 0xE8, 1440}},
       7},
      {"bitrates_may_change", kLead, {k128, {kMpeg1, 0xB0, 626}, {kMpeg1, 0x50, 208}}, 7},
      {"at_the_very_start", {}, {k128, k128, k128}, 0},
      // A header whose next one is not where its length says, then a real run.
      {"false_header_in_the_lead", {0xFF, 0xFB, 0x90, 0x64, 0x00, 0x00}, {k128, k128, k128}, 6},
      {"only_two_headers", kLead, {k128, k128}, std::nullopt},
      {"frame_one_byte_short", kLead, {k128, {kMpeg1, 0x90, 416}, k128}, std::nullopt},
      {"frame_one_byte_long", kLead, {{kMpeg1, 0x90, 418}, k128, k128}, std::nullopt},
      {"mpeg2_taken_for_mpeg1_length",
       kLead,
       {{kMpeg2, 0x80, 417}, {kMpeg2, 0x80, 417}, {kMpeg2, 0x80, 417}},
       std::nullopt},
      {"sample_rate_changes", kLead, {k128, k128, {kMpeg1, 0x94, 384}}, std::nullopt},
      {"version_changes", kLead, {k128, k128, {kMpeg2, 0x80, 208}}, std::nullopt},
      {"bitrate_index_15", kLead, {k128, {kMpeg1, 0xF0, 417}, k128}, std::nullopt},
      {"bitrate_index_0", kLead, {{kMpeg1, 0x00, 417}, k128, k128}, std::nullopt},
      {"sample_rate_index_3", kLead, {{kMpeg1, 0x9C, 417}, k128, k128}, std::nullopt},
      {"reserved_version", kLead, {{0xEB, 0x90, 417}, {0xEB, 0x90, 417}, {0xEB, 0x90, 417}}, std::nullopt},
      {"layer_ii",
       kLead,
       {{kMpeg1LayerII, 0x90, 417}, {kMpeg1LayerII, 0x90, 417}, {kMpeg1LayerII, 0x90, 417}},
       std::nullopt},
      // Free format: bitrate index 0, each frame as long as the first, plus its padding slot.
      {"free_format", kLead, {kFree, kFree, kFree}, 7},
      {"free_format_padded", kLead, {kFreePadded, kFree, kFreePadded}, 7},
      {"free_format_padded_later", kLead, {kFree, kFreePadded, kFreePadded}, 7},
      {"free_format_mpeg2_22k", kLead, {{kMpeg2, 0x00, 700}, {kMpeg2, 0x00, 700}, {kMpeg2, 0x00, 700}}, 7},
      {"free_format_longest_that_mpg123_plays",
       kLead,
       {{kMpeg25, 0x08, 3456}, {kMpeg25, 0x08, 3456}, {kMpeg25, 0x08, 3456}},
       7},
      {"free_format_one_byte_too_long",
       kLead,
       {{kMpeg25, 0x0A, 3457}, {kMpeg25, 0x0A, 3457}, {kMpeg25, 0x0A, 3457}},
       std::nullopt},
      // The header and the side information of a joint stereo MPEG 1 frame: 4 + 32 bytes.
      {"free_format_frame_just_holds_its_side_information",
       kLead,
       {{kMpeg1, 0x00, 36}, {kMpeg1, 0x00, 36}, {kMpeg1, 0x00, 36}},
       7},
      {"free_format_frame_shorter_than_its_side_information",
       kLead,
       {{kMpeg1, 0x00, 35}, {kMpeg1, 0x00, 35}, {kMpeg1, 0x00, 35}},
       std::nullopt},
      {"free_format_third_frame_one_byte_off", kLead, {kFree, {kMpeg1, 0x00, 654}, kFree}, std::nullopt},
      {"free_format_padding_bit_not_counted", kLead, {kFree, {kMpeg1, 0x02, 653}, kFree}, std::nullopt},
      {"free_format_sample_rate_changes", kLead, {kFree, kFree, {kMpeg1, 0x04, 653}}, std::nullopt},
      {"free_format_version_changes", kLead, {kFree, kFree, {kMpeg2, 0x00, 653}}, std::nullopt},
      {"free_format_then_a_bitrate", kLead, {kFree, kFree, {kMpeg1, 0x90, 417}}, std::nullopt},
      {"free_format_layer_ii",
       kLead,
       {{kMpeg1LayerII, 0x00, 653}, {kMpeg1LayerII, 0x00, 653}, {kMpeg1LayerII, 0x00, 653}},
       std::nullopt},
      // Behind headers that lead nowhere: free format is searched for a while, a bitrate always.
      {"free_format_behind_a_few_free_format_lookalikes",
       few_lookalikes(),
       {kFree, kFree, kFree},
       few_lookalikes().size()},
      {"free_format_behind_many_free_format_lookalikes",
       many_lookalikes(),
       {kFree, kFree, kFree},
       std::nullopt},
      {"bitrate_behind_many_free_format_lookalikes",
       many_lookalikes(),
       {k128, k128, k128},
       many_lookalikes().size()},
  };
}

// Every case as it is, then with its last frame cut by one byte: the last header must fit.
TEST(Mp3FrameRunTest, RunsOfThreeValidHeadersWhereTheLengthsPutThem) {
  for (const RunCase& c : run_cases()) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.lead;
    append_frames(bytes, c.frames);
    EXPECT_EQ(find_mp3_frame_run(bytes, 0, bytes.size()), c.found);
    // The same stream ending in the middle of the last header.
    const std::size_t last_header = bytes.size() - c.frames.back().length;
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(last_header + 3));
    EXPECT_EQ(find_mp3_frame_run(cut, 0, cut.size()), std::nullopt);
  }
}

// A free-format frame whose data holds what looks like the next header (one of the same
// version and rate, one of another rate) before its real end: the first frame is still found.
TEST(Mp3FrameRunTest, FreeFormatRunIsFoundPastAHeaderInsideItsFirstFrame) {
  for (const std::uint8_t inner : {std::uint8_t{0x00}, std::uint8_t{0x04}}) {
    SCOPED_TRACE(static_cast<int>(inner));
    Bytes bytes = kLead;
    append_frames(bytes, {kFree, kFree, kFree, kFree});
    const std::size_t at = kLead.size() + 300;
    bytes[at] = 0xFF;
    bytes[at + 1] = kMpeg1;
    bytes[at + 2] = inner;
    EXPECT_EQ(find_mp3_frame_run(bytes, 0, bytes.size()), kLead.size());
  }
}

TEST(Mp3FrameRunTest, OnlyCandidatesFromFromToToCount) {
  Bytes bytes = kLead;
  append_frames(bytes, {k128, k128, k128, k128});
  EXPECT_EQ(find_mp3_frame_run(bytes, 0, 7), std::nullopt);
  EXPECT_EQ(find_mp3_frame_run(bytes, 0, 8), 7u);
  EXPECT_EQ(find_mp3_frame_run(bytes, 8, bytes.size()), 7u + 417);
  EXPECT_EQ(find_mp3_frame_run(bytes, 0, bytes.size() * 2), 7u);
}

Bytes id3_header(std::uint8_t major, std::uint8_t flags, std::uint32_t body) {
  return {'I',
          'D',
          '3',
          major,
          0,
          flags,
          static_cast<std::uint8_t>((body >> 21) & 0x7F),
          static_cast<std::uint8_t>((body >> 14) & 0x7F),
          static_cast<std::uint8_t>((body >> 7) & 0x7F),
          static_cast<std::uint8_t>(body & 0x7F)};
}

TEST(Mp3FrameRunTest, Id3v2TagSizeCountsHeaderBodyAndFooter) {
  struct Case {
    const char* name;
    Bytes head;
    std::uint64_t size;
  } cases[] = {
      {"v2.3", id3_header(3, 0, 257), 10 + 257},
      {"v2.2", id3_header(2, 0, 5), 10 + 5},
      {"v2.4_footer", id3_header(4, 0x10, 257), 10 + 257 + 10},
      {"v2.4_no_footer", id3_header(4, 0x00, 257), 10 + 257},
      {"v2.3_has_no_footer", id3_header(3, 0x10, 257), 10 + 257},
      {"largest", id3_header(4, 0x10, 0x0FFFFFFF), 10 + 0x0FFFFFFFull + 10},
      {"empty_body", id3_header(3, 0, 0), 10},
      {"size_byte_not_syncsafe", {'I', 'D', '3', 3, 0, 0, 0, 0, 0x80, 0}, 0},
      {"major_5", id3_header(5, 0, 257), 0},
      {"revision_ff", {'I', 'D', '3', 3, 0xFF, 0, 0, 0, 2, 1}, 0},
      {"nine_bytes", {'I', 'D', '3', 3, 0, 0, 0, 0, 2}, 0},
      {"no_tag", {'T', 'A', 'G', 3, 0, 0, 0, 0, 2, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(id3v2_tag_size(c.head), c.size);
  }
}

ContentReader reader_of(const Bytes& content) {
  return [&content](std::uint64_t offset, std::span<std::uint8_t> out) -> std::size_t {
    if (offset >= content.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), content.size() - offset);
    std::memcpy(out.data(), content.data() + offset, n);
    return n;
  };
}

// Content: `tag` (if any), `gap` zero bytes, then four frames.
Bytes content_with_gap(const Bytes& tag, std::size_t gap) {
  Bytes out = tag;
  out.resize(out.size() + gap, 0);
  append_frames(out, {k128, k128, k128, k128});
  return out;
}

TEST(Mp3FrameRunTest, AudioStartIsSearchedWithinAMebibyteAfterTheTags) {
  Bytes tag = id3_header(4, 0x10, 300);
  tag.resize(10 + 300 + 10, 0);
  // A tag as large as the window, as a cover picture makes it.
  Bytes picture = id3_header(3, 0, kMp3SearchWindow);
  picture.resize(10 + kMp3SearchWindow, 0);
  const Bytes tags = tag + picture + id3_header(2, 0, 0);
  const std::size_t window = kMp3SearchWindow;
  struct Case {
    const char* name;
    Bytes content;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {"right_after_the_tag", content_with_gap(tag, 0), tag.size()},
      {"after_padding", content_with_gap(tag, 256), tag.size() + 256},
      {"last_byte_of_the_window", content_with_gap(tag, window - 1), tag.size() + window - 1},
      {"past_the_window", content_with_gap(tag, window), std::nullopt},
      {"no_tag_last_byte_of_the_window", content_with_gap({}, window - 1), window - 1},
      {"no_tag_past_the_window", content_with_gap({}, window), std::nullopt},
      {"right_after_three_tags", content_with_gap(tags, 0), tags.size()},
      {"three_tags_last_byte_of_the_window", content_with_gap(tags, window - 1), tags.size() + window - 1},
      {"three_tags_past_the_window", content_with_gap(tags, window), std::nullopt},
      // Only a tag that follows the one before it directly is skipped.
      {"tag_after_padding_is_searched", content_with_gap(tag + Bytes(1, 0) + picture, 0), std::nullopt},
      {"tag_larger_than_the_content", id3_header(3, 0, 100000), std::nullopt},
      {"second_tag_larger_than_the_content", tag + id3_header(3, 0, 100000), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_mp3_audio_start(reader_of(c.content)), c.start);
  }
}

// A hostile file of tiny tags in a row, more than the window holds: each is skipped, in reads
// that grow instead of one read per tag.
TEST(Mp3FrameRunTest, ManyTagsInARowAreSkippedInAFewReads) {
  Bytes tags;
  const Bytes empty_tag = id3_header(3, 0, 0);
  for (std::size_t n = 0; n < 2 * kMp3SearchWindow / empty_tag.size(); ++n)
    tags.insert(tags.end(), empty_tag.begin(), empty_tag.end());
  const Bytes content = content_with_gap(tags, 5);
  std::size_t reads = 0;
  std::uint64_t bytes_read = 0;
  const ContentReader reader = reader_of(content);
  const auto counted = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    const std::size_t n = reader(offset, out);
    ++reads;
    bytes_read += n;
    return n;
  };
  EXPECT_EQ(find_mp3_audio_start(counted), tags.size() + 5);
  EXPECT_LE(reads, 12u);
  EXPECT_LE(bytes_read, 2 * content.size());
}

// Headers that lead nowhere: free-format ones, whose frames no header tells, cost the scan no
// more header looks than twice what a window full of headers with a bitrate costs at their
// worst, nor do 0xFF bytes; a run behind them is still found.
TEST(Mp3FrameRunTest, FreeFormatLookalikesCostAtMostTwiceTheWorstOfBitrateOnes) {
  Mp3ScanWork bitrate;
  ASSERT_EQ(find_mp3_audio_start(reader_of(kLead + bitrate_lookalikes(kMp3SearchWindow)), bitrate),
            std::nullopt);
  Bytes then_a_run = many_lookalikes();
  append_frames(then_a_run, {k128, k128, k128});
  struct Case {
    const char* name;
    Bytes content;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {"free_format_lookalikes", many_lookalikes(), std::nullopt},
      {"free_format_lookalikes_then_bitrate_ones",
       many_lookalikes() + bitrate_lookalikes(kMp3SearchWindow - many_lookalikes().size()), std::nullopt},
      {"free_format_lookalikes_then_a_run", then_a_run, many_lookalikes().size()},
      // Each search meets a 0xFF at every step, and a header of its own kind now and then.
      {"free_format_lookalikes_far_apart_among_0xff_bytes",
       kLead + free_format_lookalikes(kMp3SearchWindow, 1000), std::nullopt},
      // Every byte a candidate.
      {"0xff_bytes", kLead + Bytes(kMp3SearchWindow, 0xFF), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp3ScanWork work;
    EXPECT_EQ(find_mp3_audio_start(reader_of(c.content), work), c.start);
    EXPECT_LE(work.looks, 2 * bitrate.looks);
  }
}

// The content is read in growing pieces: a run across the end of a piece is found all the same.
TEST(Mp3FrameRunTest, RunAcrossTheEndOfAReadPieceIsFound) {
  for (const std::size_t first_read : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kMp3RunReach + 1}) {
    for (std::size_t gap = 0; gap < 3 * kMp3RunReach; gap += 97) {
      SCOPED_TRACE("first read " + std::to_string(first_read) + ", gap " + std::to_string(gap));
      const Bytes content = content_with_gap({}, gap);
      EXPECT_EQ(find_mp3_audio_start(reader_of(content), first_read), gap);
    }
  }
}

}  // namespace
}  // namespace kestrune::core
