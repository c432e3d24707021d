#pragma once
// Audio output on SDL2: a device opened without a callback, fed through SDL_QueueAudio by the
// engine thread; the device's own thread plays what is queued. A sink converts one decoded
// track to the device's format with an SDL_AudioStream and keeps the queue topped up.
#include <SDL_audio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "playback/audio_decoder.hpp"
#include "kestrune/core/error.hpp"

namespace kestrune::core {

// Frees what SDL keeps per thread (its error text); for the end of the engine thread.
void release_output_thread_data();

// The open device, as sinks see it.
struct OutputHandle {
  SDL_AudioDeviceID device = 0;
  SDL_AudioSpec obtained{};
};

class AudioOutput {
 public:
  // Opens the system's default output device; on failure the output's error text.
  static std::unique_ptr<AudioOutput> open(std::string& error);

  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;
  // Closes the device, which stops and waits for its thread.
  ~AudioOutput();

  OutputHandle handle() const { return handle_; }
  // The device went away (unplugged, server gone) after it was opened.
  bool lost() const;

 private:
  AudioOutput() = default;
  OutputHandle handle_;
  bool subsystem_ = false;
};

class AudioSink {
 public:
  // "无法创建播放器: {}" when no converter exists from the track's format to the device's.
  static Result<std::unique_ptr<AudioSink>> create(const OutputHandle& out, int rate,
                                                   int channels);
  AudioSink(const AudioSink&) = delete;
  AudioSink& operator=(const AudioSink&) = delete;
  // Drops what is still queued and pauses the device: the sound stops.
  ~AudioSink();

  // Starts the track from its beginning: queues its first samples and lets the device play.
  void append(std::unique_ptr<AudioDecoder> track);

  void set_paused(bool paused);
  bool paused() const { return paused_; }

  // Whether the engine still has samples to hand over to the device.
  bool needs_feeding() const { return !paused_ && !drained_; }
  // Tops up the device queue to the playing lead; hands over the tail at the track's end.
  void feed();
  // The device has taken the track's last sample.
  bool finished() const;

 private:
  AudioSink() = default;
  void fill(std::uint32_t target_bytes);
  void move_converted(bool at_end);

  OutputHandle out_;
  SDL_AudioStream* stream_ = nullptr;
  std::unique_ptr<AudioDecoder> track_;
  int in_rate_ = 0;
  int in_channels_ = 0;
  std::uint32_t out_frame_bytes_ = 0;
  std::uint64_t in_frames_ = 0;
  std::uint64_t out_frames_ = 0;
  bool drained_ = false;
  bool paused_ = false;
  std::vector<float> in_buf_;
  std::vector<std::uint8_t> out_buf_;
};

}  // namespace kestrune::core
