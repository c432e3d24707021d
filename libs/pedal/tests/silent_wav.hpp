#pragma once
// A short silent 16-bit mono WAV file: a real song for the controller without sox.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace kestrune::test_support {

inline void write_silent_wav(const std::filesystem::path& p, int ms) {
  const std::uint32_t rate = 44100, samples = rate * static_cast<std::uint32_t>(ms) / 1000, data = samples * 2;
  std::ofstream out(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  out << "data";
  u32(data);
  std::string zeros(data, '\0');
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

}  // namespace kestrune::test_support
