#pragma once
// Finding where MP3 audio begins in content that does not start with it (a stray byte, padding
// after an ID3v2 tag that its size does not count, an APE tag, other junk), as players do: skip
// the ID3v2 tags in a row at the start by their sizes, then take the first MPEG audio layer III
// frame header that further headers follow exactly where the frame lengths put them. A run is
// needed because two bytes of noise pass for a header often enough. A free-format stream
// (bitrate index 0) tells no frame length: the distance to its next header does.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace kestrune::core {

// Headers in a row that make a run: the first and two more.
inline constexpr std::size_t kMp3FrameRun = 3;
// How far past the ID3v2 tags the run may begin.
inline constexpr std::size_t kMp3SearchWindow = std::size_t{1} << 20;
// The longest free-format frame, with its padding slot: the longest that mpg123 plays (384 kbit/s
// at 8 kHz). The longest frame with a bitrate from the table is 1441 bytes.
inline constexpr std::size_t kMp3MaxFreeFrame = 3456;
// The bytes a run needs at most from its first header's start to its last header's end:
// two frames of the longest kind and a header.
inline constexpr std::size_t kMp3RunReach = (kMp3FrameRun - 1) * kMp3MaxFreeFrame + 4;
// The header looks that the free-format searches of one scan take together, at most. A
// free-format header searches up to a frame's reach for its next one, a look at every 0xFF
// there: junk in front of real audio holds such a header every few hundred KiB and real audio
// confirms its first in a few looks, but a window of nothing but such headers would take
// hundreds of millions. This many, the longest search four times over, take a fraction
// of what headers with a bitrate take at their worst.
inline constexpr std::size_t kMp3FreeFormatLooks = std::size_t{1} << 14;

// The whole size of the ID3v2 tag at the start of `head`: its 10-byte header, its body and,
// for ID3v2.4 with flag 0x10, its 10-byte footer; 0 when `head` does not begin with a
// well-formed tag header.
std::uint64_t id3v2_tag_size(std::span<const std::uint8_t> head);

// What one scan has done: the frame headers it looked at, and how many of those looks its
// free-format searches took. Each scan starts from a fresh one; a scan of content read in
// pieces passes the same one to each of its calls.
struct Mp3ScanWork {
  std::size_t looks = 0;
  std::size_t free_format_looks = 0;
};

// The offset of the first frame header at or after `from` and before `to` that begins a run
// of kMp3FrameRun headers of one MPEG version (1, 2 or 2.5), layer III and one sample rate,
// each header where the previous frame ends; none if there is no such run. A run must lie
// wholly within `bytes`. Its bitrate indexes are either all from the table (neither 0 nor 15)
// or all 0, free format: then the first frame ends at the nearest free-format header of the
// same version and rate (at a distance from the shortest frame that holds a header and side
// information up to kMp3MaxFreeFrame) that a third confirms, where a frame of the same length,
// less the first's padding slot and plus the second's, puts it. Once the scan's free-format
// searches have taken kMp3FreeFormatLooks looks, a free-format header begins no run for the
// rest of the scan; runs with a bitrate are still found.
std::optional<std::size_t> find_mp3_frame_run(std::span<const std::uint8_t> bytes, std::size_t from,
                                              std::size_t to, Mp3ScanWork& work);
// The same, as a scan of its own.
std::optional<std::size_t> find_mp3_frame_run(std::span<const std::uint8_t> bytes, std::size_t from,
                                              std::size_t to);

// Reads up to `out.size()` bytes of the content at `offset`; fewer only at its end (or when it
// cannot be read), 0 past it.
using ContentReader = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> out)>;

// Where the audio begins in the content: past the ID3v2 tags in a row at its start, if any, the
// first run that begins within kMp3SearchWindow bytes. Reads the content in growing pieces,
// `first_read` bytes first, so that audio found near the start costs little to find.
std::optional<std::uint64_t> find_mp3_audio_start(const ContentReader& read,
                                                  std::size_t first_read = 64 * 1024);
// The same, adding what the scan does to `work`.
std::optional<std::uint64_t> find_mp3_audio_start(const ContentReader& read, Mp3ScanWork& work,
                                                  std::size_t first_read = 64 * 1024);

}  // namespace kestrune::core
