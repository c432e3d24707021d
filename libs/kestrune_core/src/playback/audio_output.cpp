#include "playback/audio_output.hpp"

#include <algorithm>
#include <cstdlib>

namespace kestrune::core {

Result<std::unique_ptr<AudioOutput>> AudioOutput::open() {
  // A chosen SDL driver (the disk driver of the sample-exact tests, ALSA, ...) is SDL's.
  if (!std::getenv("SDL_AUDIODRIVER")) {
    auto pulse = open_pulse_output();
    // A server that took the connection and then did not answer: SDL's own PulseAudio driver
    // would wait on it without a limit.
    if (!pulse || *pulse) return pulse;
  }
  return open_sdl_output();
}

void fold_channels(const float* in, std::size_t frames, int channels, float* out,
                   int out_channels) {
  const auto n_in = static_cast<std::size_t>(channels);
  const auto n_out = static_cast<std::size_t>(out_channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* src = in + f * n_in;
    float* dst = out + f * n_out;
    for (std::size_t o = 0; o < n_out; ++o) {
      float sum = 0.0f;
      for (std::size_t i = o; i < n_in; i += n_out) sum += src[i];
      dst[o] = std::clamp(sum, -1.0f, 1.0f);
    }
  }
}

}  // namespace kestrune::core
