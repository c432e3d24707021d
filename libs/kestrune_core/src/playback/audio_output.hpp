#pragma once
// The engine's audio output: an open output, and on it sinks that hold one track each. The
// track is read, decoded and converted on the output's own thread (pull), so the engine
// thread only waits for commands. Two backends: PulseAudio when a server answers and
// SDL_AUDIODRIVER is not set (audio_output_pulse.cpp), SDL2 otherwise (audio_output_sdl.cpp,
// which also covers ALSA and SDL's disk driver). open() is the one place that chooses.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "playback/audio_decoder.hpp"
#include "kestrune/core/error.hpp"

namespace kestrune::core {

class AudioOutput;
class AudioSink;

// Silence after which an output lets its device or server connection go, off the command
// path: a pause this short resumes at once, and at rest nothing is held. One for both outputs.
inline constexpr std::chrono::milliseconds kOutputLinger{2000};

// The open output, as sinks see it.
struct OutputHandle {
  AudioOutput* output = nullptr;
};

class AudioOutput {
 public:
  // Opens the system's default output; on failure an Audio error with the output's text.
  static Result<std::unique_ptr<AudioOutput>> open();

  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;
  // Stops all sound and waits for the output's threads.
  virtual ~AudioOutput() = default;

  OutputHandle handle() { return {this}; }
  // The device or server went away, or could not be opened again.
  virtual bool lost() const = 0;
  // A sink for a track of this rate and channel count; "无法创建播放器: {}" when the output
  // cannot take it.
  virtual Result<std::unique_ptr<AudioSink>> create_sink(int rate, int channels) = 0;

 protected:
  AudioOutput() = default;
};

// The engine's sink: one appended track.
class AudioSink {
 public:
  static Result<std::unique_ptr<AudioSink>> create(const OutputHandle& out, int rate,
                                                   int channels) {
    return out.output->create_sink(rate, channels);
  }
  AudioSink(const AudioSink&) = delete;
  AudioSink& operator=(const AudioSink&) = delete;
  // Lets the track go: its sound stops.
  virtual ~AudioSink() = default;

  // Starts the track from its beginning; the output is playing it when this returns.
  // "无法创建播放器: {}" when the output cannot take it.
  virtual Result<void> append(std::unique_ptr<AudioDecoder> track) = 0;
  // Pausing halts the sound before this returns, and never fails; clearing it goes on from
  // the frame last heard, or fails with "无法创建播放器: {}" and stays paused.
  virtual Result<void> set_paused(bool paused) = 0;
  // The output has taken the track's last sample.
  virtual bool finished() const = 0;

 protected:
  AudioSink() = default;
};

// Frees what the output keeps per thread; for the end of the engine thread.
void release_output_thread_data();

// Folds `channels` interleaved channels into `out_channels`: output channel o is the sum
// of the input channels i with i % out_channels == o, held within [-1, 1]. A sum, not a mean,
// so that a track whose sound lies in a few of its channels keeps its level. For tracks with
// more channels than the converter takes.
void fold_channels(const float* in, std::size_t frames, int channels, float* out,
                   int out_channels);

// The backends, for open() alone. The PulseAudio one gives null when no server answers, and
// an error when one took the connection and then did not answer in time.
Result<std::unique_ptr<AudioOutput>> open_pulse_output();
Result<std::unique_ptr<AudioOutput>> open_sdl_output();

}  // namespace kestrune::core
