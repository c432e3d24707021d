// The MP3 frame scan on arbitrary bytes. Read in pieces of every size it must find what a
// scan of the whole content finds, with the same work, and a run it finds must begin with a
// frame header. Its work has a bound: a run's looks with a bitrate for every place it tries,
// or one look and a free-format search, whose looks the scan's budget holds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "playback/mp3_sync.hpp"

namespace core = kestrune::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> content(data, size);
  std::uint64_t tag = 0;
  while (tag < size) {
    const std::uint64_t next = core::id3v2_tag_size(content.subspan(static_cast<std::size_t>(tag)));
    if (next == 0) break;
    tag += next;
  }
  std::optional<std::uint64_t> whole;
  core::Mp3ScanWork work;
  if (tag < size) {
    const auto rest = content.subspan(static_cast<std::size_t>(tag));
    const std::size_t to = std::min(rest.size(), core::kMp3SearchWindow);
    if (auto at = core::find_mp3_frame_run(rest, 0, to, work)) {
      if (rest[*at] != 0xFF || (rest[*at + 1] & 0xE0) != 0xE0) std::abort();
      whole = tag + *at;
    }
    if (work.free_format_looks > core::kMp3FreeFormatLooks) std::abort();
    if (work.looks > core::kMp3FrameRun * to + work.free_format_looks) std::abort();
  }
  const core::ContentReader read = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> std::size_t {
    if (offset >= size) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), size - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), data + offset, n);
    return n;
  };
  // The smallest pieces, then one piece for the whole input.
  for (const std::size_t first_read : {std::size_t{0}, std::size_t{64 * 1024}}) {
    core::Mp3ScanWork in_pieces;
    if (core::find_mp3_audio_start(read, in_pieces, first_read) != whole) std::abort();
    if (in_pieces.looks != work.looks || in_pieces.free_format_looks != work.free_format_looks) std::abort();
  }
  return 0;
}
