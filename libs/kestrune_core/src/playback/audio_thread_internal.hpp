#pragma once
// The engine thread's own state and steps; only the engine thread touches them.
#include <filesystem>
#include <memory>
#include <optional>

#include "playback/audio_output.hpp"
#include "kestrune/core/playback/audio_thread.hpp"
#include "kestrune/core/error.hpp"

namespace kestrune::core {

struct PlaybackState {
  std::unique_ptr<AudioOutput> output_stream;
  OutputHandle output_handle;
  std::unique_ptr<AudioSink> sink;
  std::optional<std::filesystem::path> track_path;
  bool paused = false;
};

// Plays the remembered file from its beginning on a new sink.
Result<void> play_from_start(PlaybackState& state);

// Carries out one command other than Shutdown and gives its reply.
AudioReply audio_handle_command(PlaybackState& state, const AudioCmd& cmd);

}  // namespace kestrune::core
