// The MP3 frame scan on arbitrary bytes. Read in pieces of every size it must find what a
// scan of the whole content finds, and a run it finds must begin with a frame header.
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
  if (tag < size) {
    const auto rest = content.subspan(static_cast<std::size_t>(tag));
    if (auto at = core::find_mp3_frame_run(rest, 0, std::min(rest.size(), core::kMp3SearchWindow))) {
      if (rest[*at] != 0xFF || (rest[*at + 1] & 0xE0) != 0xE0) std::abort();
      whole = tag + *at;
    }
  }
  const core::ContentReader read = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> std::size_t {
    if (offset >= size) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), size - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), data + offset, n);
    return n;
  };
  // The smallest pieces, then one piece for the whole input.
  if (core::find_mp3_audio_start(read, 0) != whole) std::abort();
  if (core::find_mp3_audio_start(read) != whole) std::abort();
  return 0;
}
