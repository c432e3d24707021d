#include "playback/mp3_sync.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kestrune::core {
namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kId3HeaderSize = 10;

// Kilobits per second by bitrate index (0 and 15 are no bitrate): MPEG 1, then MPEG 2 and 2.5.
constexpr std::array<int, 16> kMpeg1Kbps{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr std::array<int, 16> kMpeg2Kbps{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
constexpr std::array<int, 3> kMpeg1Rates{44100, 48000, 32000};

// The version field: 0 is MPEG 2.5, 2 MPEG 2, 3 MPEG 1 (1 is reserved).
struct FrameHeader {
  int version;
  int rate_index;
  std::size_t padding;
  // 0 in free format, where only the distance to the next header tells it.
  std::size_t length;
};

std::optional<FrameHeader> layer3_header(const std::uint8_t* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (p[1] >> 3) & 3;
  const int layer = (p[1] >> 1) & 3;
  const int bitrate_index = p[2] >> 4;
  const int rate_index = (p[2] >> 2) & 3;
  if (version == 1 || layer != 1 || bitrate_index == 15 || rate_index == 3) return std::nullopt;
  const std::size_t padding = (p[2] >> 1) & 1;
  if (bitrate_index == 0) return FrameHeader{version, rate_index, padding, 0};
  const bool mpeg1 = version == 3;
  const int bitrate = (mpeg1 ? kMpeg1Kbps : kMpeg2Kbps)[static_cast<std::size_t>(bitrate_index)] * 1000;
  const int rate = kMpeg1Rates[static_cast<std::size_t>(rate_index)] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  // An MPEG 1 layer III frame holds 1152 samples, an MPEG 2 or 2.5 one 576.
  const int length = (mpeg1 ? 144 : 72) * bitrate / rate;
  return FrameHeader{version, rate_index, padding, static_cast<std::size_t>(length) + padding};
}

// The shortest free-format frame without its padding slot: the header, its CRC if it has one,
// and the side information.
std::size_t shortest_free_frame(const std::uint8_t* p, int version) {
  const bool mono = (p[3] >> 6) == 3;
  const std::size_t side = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  return kHeaderSize + ((p[1] & 1) ? 0 : 2) + side;
}

// A header looked at, counted.
std::optional<FrameHeader> look(Mp3ScanWork& work, const std::uint8_t* p) {
  ++work.looks;
  return layer3_header(p);
}

// A look of a free-format search; none once the scan's free-format looks are spent.
std::optional<FrameHeader> free_format_look(Mp3ScanWork& work, const std::uint8_t* p) {
  if (work.free_format_looks == kMp3FreeFormatLooks) return std::nullopt;
  ++work.free_format_looks;
  return look(work, p);
}

bool continues_free(const FrameHeader& first, const std::optional<FrameHeader>& h) {
  return h && h->length == 0 && h->version == first.version && h->rate_index == first.rate_index;
}

// Free format: every free-format header of the same version and rate within a frame's reach is
// the first frame's end in turn, nearest first, so that a lookalike in its data does not hide
// the real one; the third header confirms it. Each candidate costs one look, and a first
// header's search ends at the longest frame or when the scan's free-format looks run out.
bool free_run_at(std::span<const std::uint8_t> bytes, std::size_t at, const FrameHeader& first,
                 Mp3ScanWork& work) {
  static_assert(kMp3FrameRun == 3, "a free-format run is a header, the next and the one that confirms it");
  const std::size_t last = bytes.size() - kHeaderSize;  // the caller has a header at `at`
  const std::size_t end = std::min(last, at + kMp3MaxFreeFrame);
  for (std::size_t q = at + shortest_free_frame(bytes.data() + at, first.version) + first.padding; q <= end;
       ++q) {
    if (work.free_format_looks == kMp3FreeFormatLooks) return false;
    const void* sync = std::memchr(bytes.data() + q, 0xFF, end - q + 1);
    if (!sync) return false;
    q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(sync) - bytes.data());
    const auto second = free_format_look(work, bytes.data() + q);
    if (!continues_free(first, second)) continue;
    const std::size_t length = q - at - first.padding + second->padding;
    if (length > kMp3MaxFreeFrame || length > last - q) continue;
    if (continues_free(first, free_format_look(work, bytes.data() + q + length))) return true;
  }
  return false;
}

bool run_at(std::span<const std::uint8_t> bytes, std::size_t at, Mp3ScanWork& work) {
  std::optional<FrameHeader> first;
  for (std::size_t n = 0; n < kMp3FrameRun; ++n) {
    if (bytes.size() < kHeaderSize || at > bytes.size() - kHeaderSize) return false;
    const auto h = look(work, bytes.data() + at);
    if (!h) return false;
    if (!first) {
      if (h->length == 0) return free_run_at(bytes, at, *h, work);
      first = h;
    } else if (h->length == 0 || h->version != first->version || h->rate_index != first->rate_index) {
      return false;
    }
    at += h->length;
  }
  return true;
}

}  // namespace

std::uint64_t id3v2_tag_size(std::span<const std::uint8_t> head) {
  if (head.size() < kId3HeaderSize || std::memcmp(head.data(), "ID3", 3) != 0) return 0;
  const std::uint8_t major = head[3], revision = head[4], flags = head[5];
  if (major < 2 || major > 4 || revision == 0xFF) return 0;
  std::uint64_t body = 0;
  for (std::size_t i = 6; i < kId3HeaderSize; ++i) {
    if (head[i] & 0x80) return 0;
    body = (body << 7) | head[i];
  }
  // Only ID3v2.4 has a footer.
  const std::uint64_t footer = major == 4 && (flags & 0x10) ? kId3HeaderSize : 0;
  return kId3HeaderSize + body + footer;
}

std::optional<std::size_t> find_mp3_frame_run(std::span<const std::uint8_t> bytes, std::size_t from,
                                              std::size_t to, Mp3ScanWork& work) {
  to = std::min(to, bytes.size());
  for (std::size_t at = from; at < to; ++at) {
    // A 0xFF right after the last candidate is taken as it is: bytes full of them would cost a
    // call of memchr each.
    if (bytes[at] != 0xFF) {
      const void* sync = std::memchr(bytes.data() + at, 0xFF, to - at);
      if (!sync) break;
      at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(sync) - bytes.data());
    }
    if (run_at(bytes, at, work)) return at;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_mp3_frame_run(std::span<const std::uint8_t> bytes, std::size_t from,
                                              std::size_t to) {
  Mp3ScanWork work;
  return find_mp3_frame_run(bytes, from, to, work);
}

std::optional<std::uint64_t> find_mp3_audio_start(const ContentReader& read, std::size_t first_read) {
  Mp3ScanWork work;
  return find_mp3_audio_start(read, work, first_read);
}

std::optional<std::uint64_t> find_mp3_audio_start(const ContentReader& read, Mp3ScanWork& work,
                                                  std::size_t first_read) {
  // Candidates lie below the window; a run that begins at its end reaches further.
  const std::size_t whole = kMp3SearchWindow + kMp3RunReach;
  const std::size_t first_piece = std::max(first_read, kMp3RunReach);
  // `bytes` holds the content from `base` on; `ended` once a read has come back short.
  std::vector<std::uint8_t> bytes;
  std::uint64_t base = 0;
  bool ended = false;
  const auto read_piece = [&](std::uint64_t offset, std::size_t size) {
    bytes.resize(size);
    const std::size_t got = read(offset, bytes);
    ended = got < size;
    bytes.resize(got);
    base = offset;
  };

  // Every ID3v2 tag in a row, each by its size. Running out of read bytes among small tags
  // doubles the next piece, so that a file of many tiny tags takes a few reads; past a large
  // tag the reading starts again with a first piece.
  std::uint64_t start = 0;
  std::size_t piece = first_piece;
  read_piece(0, piece);
  for (;;) {
    const std::uint64_t in = start - base;
    if (in + kId3HeaderSize <= bytes.size()) {
      const std::uint64_t tag = id3v2_tag_size(std::span(bytes).subspan(static_cast<std::size_t>(in)));
      if (tag == 0) break;
      start += tag;
      continue;
    }
    if (ended) break;
    piece = in <= bytes.size() ? std::min(piece * 2, whole) : first_piece;
    read_piece(start, piece);
  }
  const auto in = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(start - base, bytes.size()));
  bytes.erase(bytes.begin(), bytes.begin() + in);

  // The window from the audio's start on, read on in growing pieces.
  std::size_t scanned = 0;
  for (piece = std::max(first_piece, bytes.size());; piece *= 2) {
    const std::size_t had = bytes.size();
    const std::size_t want = std::min(piece, whole);
    if (!ended && want > had) {
      bytes.resize(want);
      const std::size_t got = read(start + had, std::span(bytes).subspan(had));
      ended = got < want - had;
      bytes.resize(had + got);
    }
    const bool at_end = ended || bytes.size() >= whole;
    // Until the content or the window ends, a run must still fit in what has been read.
    const std::size_t to = std::min(
        kMp3SearchWindow, at_end ? bytes.size() : bytes.size() - std::min(bytes.size(), kMp3RunReach));
    if (auto at = find_mp3_frame_run(bytes, scanned, to, work)) return start + *at;
    scanned = std::max(scanned, to);
    if (at_end) return std::nullopt;
  }
}

}  // namespace kestrune::core
