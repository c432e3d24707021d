#pragma once
// Real songs for tests and benchmarks without an encoder: 16-bit PCM WAV files.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kestrune::test_support {

// A 16-bit PCM WAV file of these interleaved samples.
inline void write_wav(const std::filesystem::path& p, const std::vector<std::int16_t>& samples, int rate,
                      int channels) {
  const auto r = static_cast<std::uint32_t>(rate);
  const auto c = static_cast<std::uint16_t>(channels);
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  std::ofstream out(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4), u32(36 + data), out.write("WAVE", 4);
  out.write("fmt ", 4), u32(16), u16(1), u16(c), u32(r), u32(r * c * 2), u16(static_cast<std::uint16_t>(c * 2)),
      u16(16);
  out.write("data", 4), u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
}

// A silent mono file of `ms` milliseconds.
inline void write_silent_wav(const std::filesystem::path& p, int ms, int rate = 44100) {
  write_wav(p, std::vector<std::int16_t>(static_cast<std::size_t>(rate) * static_cast<std::size_t>(ms) / 1000), rate,
            1);
}

// A mono sine tone.
inline void write_tone_wav(const std::filesystem::path& p, double seconds, double hz = 440, int amplitude = 8000,
                           int rate = 44100) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * 3.14159265 * hz * static_cast<double>(i) / rate));
  write_wav(p, samples, rate, 1);
}

}  // namespace kestrune::test_support
