#pragma once
// Bytes full of MPEG audio layer III frame headers that never make a run, made to cost the MP3
// frame scan (playback/mp3_sync.hpp) all it can: for its tests, its benchmark and its fuzz seeds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune::test_support {

// Free-format headers (bitrate index 0), one every `spacing` bytes (3 or more) with 0xFF bytes
// between, so that the 0xFF after each is its mode byte. Each takes the first of the nine
// versions and sample rates that makes no run with two before it: no header lies where a frame
// of any length up to 3456 bytes (the longest free-format frame), from a header of its kind and
// padding to the next one of them, puts a third of its kind. A place where every kind would
// make one keeps its 0xFF bytes, which start no header. Every header thus begins a search that
// meets a 0xFF at each step and, three bytes apart, many headers of its own kind that the third
// then fails, and none ends in a run.
inline std::vector<std::uint8_t> free_format_lookalikes(std::size_t size, std::size_t spacing = 3) {
  const std::size_t reach = 3456 / spacing;
  // MPEG 1, 2 and 2.5, layer III without CRC; then the sample rate's index in the third byte.
  constexpr std::array<std::uint8_t, 3> kVersions{0xFB, 0xF3, 0xE3};
  constexpr int kNoHeader = -1;
  const std::size_t slots = size / spacing;
  std::vector<int> kind(slots, kNoHeader);
  std::vector<std::uint8_t> out(size, 0xFF);
  for (std::size_t i = 0; i < slots; ++i) {
    const int padding = static_cast<int>(i & 1);
    unsigned taken = 0;
    // Headers a and j = i - d of one kind and padding put a third at place i.
    for (std::size_t d = 1; d <= reach && 2 * d <= i; ++d) {
      const std::size_t j = i - d, a = i - 2 * d;
      if (kind[j] != kNoHeader && kind[j] == kind[a] && (j & 1) == (a & 1)) taken |= 1u << kind[j];
    }
    int k = 0;
    while (k < 9 && (taken & (1u << k))) ++k;
    if (k == 9) continue;
    kind[i] = k;
    out[i * spacing + 1] = kVersions[static_cast<std::size_t>(k / 3)];
    out[i * spacing + 2] = static_cast<std::uint8_t>((k % 3) << 2 | padding << 1);
  }
  return out;
}

// Headers with a bitrate (MPEG 1, 128 kbit/s, 44.1 kHz) every three bytes, in blocks of 139
// whose frames are 417 bytes (139 slots) long, alternating with blocks of padded 418-byte ones:
// a header of the first kind finds its next one where the length says and no third, one of the
// second kind finds none. What the scan costs most on headers from the bitrate table.
inline std::vector<std::uint8_t> bitrate_lookalikes(std::size_t size) {
  std::vector<std::uint8_t> out(size, 0x00);
  for (std::size_t i = 0, at = 0; at + 3 <= size; ++i, at += 3) {
    out[at] = 0xFF;
    out[at + 1] = 0xFB;
    out[at + 2] = (i / 139) % 2 ? 0x92 : 0x90;
  }
  return out;
}

}  // namespace kestrune::test_support
