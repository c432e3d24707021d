#include "playback/audio_output_sdl.hpp"

#include <SDL.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kestrune::core {
namespace {

constexpr int kWantRate = 48000;
constexpr int kWantChannels = 2;
constexpr Uint16 kDeviceFrames = 1024;  // one device buffer: about 21 ms at 48 kHz
constexpr std::size_t kChunkFrames = 1024;  // decoded per step
constexpr std::uint32_t kStartLeadMs = 60;  // queued before Play answers
constexpr std::uint32_t kLeadMs = 250;      // kept queued while playing
// Silence put behind the last sample so the resampler lets the track's tail out.
constexpr int kTailPadDivisor = 20;  // 50 ms

[[noreturn]] void fault(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + SDL_GetError());
}

}  // namespace

void release_output_thread_data() { SDL_TLSCleanup(); }

std::unique_ptr<AudioOutput> AudioOutput::open(std::string& error) {
  std::unique_ptr<AudioOutput> out(new AudioOutput());
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    error = SDL_GetError();
    return nullptr;
  }
  out->subsystem_ = true;
  SDL_AudioSpec want{};
  want.freq = kWantRate;
  want.format = AUDIO_F32SYS;
  want.channels = kWantChannels;
  want.samples = kDeviceFrames;
  want.callback = nullptr;  // fed with SDL_QueueAudio
  SDL_AudioSpec have{};
  const SDL_AudioDeviceID id = SDL_OpenAudioDevice(
      nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
  if (id == 0) {
    error = SDL_GetError();
    return nullptr;  // the destructor shuts the subsystem down again
  }
  out->handle_.device = id;
  out->handle_.obtained = have;
  return out;
}

AudioOutput::~AudioOutput() {
  if (handle_.device != 0) SDL_CloseAudioDevice(handle_.device);
  if (subsystem_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool AudioOutput::lost() const {
  return SDL_GetAudioDeviceStatus(handle_.device) == SDL_AUDIO_STOPPED;
}

Result<std::unique_ptr<AudioSink>> AudioSink::create(const OutputHandle& out, int rate,
                                                     int channels) {
  if (channels > 255) return CoreError::audio("无法创建播放器: too many channels");
  SDL_AudioStream* stream =
      SDL_NewAudioStream(AUDIO_F32SYS, static_cast<Uint8>(channels), rate, out.obtained.format,
                         out.obtained.channels, out.obtained.freq);
  if (!stream) return CoreError::audio(std::string("无法创建播放器: ") + SDL_GetError());
  std::unique_ptr<AudioSink> sink(new AudioSink());
  sink->out_ = out;
  sink->stream_ = stream;
  sink->in_rate_ = rate;
  sink->in_channels_ = channels;
  sink->out_frame_bytes_ =
      static_cast<std::uint32_t>(SDL_AUDIO_BITSIZE(out.obtained.format) / 8 * out.obtained.channels);
  sink->in_buf_.resize(kChunkFrames * static_cast<std::size_t>(channels));
  return sink;
}

AudioSink::~AudioSink() {
  SDL_PauseAudioDevice(out_.device, 1);
  SDL_ClearQueuedAudio(out_.device);
  if (stream_) SDL_FreeAudioStream(stream_);
}

void AudioSink::append(std::unique_ptr<AudioDecoder> track) {
  track_ = std::move(track);
  fill(out_frame_bytes_ * static_cast<std::uint32_t>(out_.obtained.freq) / 1000 * kStartLeadMs);
  paused_ = false;
  SDL_PauseAudioDevice(out_.device, 0);
}

void AudioSink::set_paused(bool paused) {
  paused_ = paused;
  SDL_PauseAudioDevice(out_.device, paused ? 1 : 0);
}

void AudioSink::feed() {
  fill(out_frame_bytes_ * static_cast<std::uint32_t>(out_.obtained.freq) / 1000 * kLeadMs);
}

bool AudioSink::finished() const { return drained_ && SDL_GetQueuedAudioSize(out_.device) == 0; }

void AudioSink::fill(std::uint32_t target_bytes) {
  while (!drained_ && SDL_GetQueuedAudioSize(out_.device) < target_bytes) {
    const std::size_t n = track_ ? track_->read(in_buf_.data(), kChunkFrames) : 0;
    if (n == 0) {
      if (in_rate_ != out_.obtained.freq) {
        std::vector<float> pad(static_cast<std::size_t>(in_rate_ / kTailPadDivisor + 1) *
                                   static_cast<std::size_t>(in_channels_),
                               0.0f);
        if (SDL_AudioStreamPut(stream_, pad.data(), static_cast<int>(pad.size() * sizeof(float))) != 0)
          fault("SDL_AudioStreamPut");
      }
      if (SDL_AudioStreamFlush(stream_) != 0) fault("SDL_AudioStreamFlush");
      move_converted(true);
      drained_ = true;
      track_.reset();  // the file is closed once everything has been read
      break;
    }
    const int bytes = static_cast<int>(n * static_cast<std::size_t>(in_channels_) * sizeof(float));
    if (SDL_AudioStreamPut(stream_, in_buf_.data(), bytes) != 0) fault("SDL_AudioStreamPut");
    in_frames_ += n;
    move_converted(false);
  }
}

void AudioSink::move_converted(bool at_end) {
  // At the end, no more frames than the track's length at the device rate: the padding only
  // pushes the real tail out.
  std::uint64_t limit = UINT64_MAX;
  if (at_end) {
    const auto out_rate = static_cast<std::uint64_t>(out_.obtained.freq);
    const auto in_rate = static_cast<std::uint64_t>(in_rate_);
    const std::uint64_t total = (in_frames_ * out_rate + in_rate / 2) / in_rate;
    limit = total > out_frames_ ? total - out_frames_ : 0;
  }
  for (int avail = SDL_AudioStreamAvailable(stream_); avail > 0 && limit > 0;
       avail = SDL_AudioStreamAvailable(stream_)) {
    out_buf_.resize(static_cast<std::size_t>(avail));
    const int got = SDL_AudioStreamGet(stream_, out_buf_.data(), avail);
    if (got < 0) fault("SDL_AudioStreamGet");
    if (got == 0) break;
    std::uint64_t frames = static_cast<std::uint32_t>(got) / out_frame_bytes_;
    frames = std::min(frames, limit);
    if (at_end) limit -= frames;
    if (frames == 0) break;
    if (SDL_QueueAudio(out_.device, out_buf_.data(), static_cast<Uint32>(frames * out_frame_bytes_)) != 0)
      fault("SDL_QueueAudio");
    out_frames_ += frames;
  }
}

}  // namespace kestrune::core
