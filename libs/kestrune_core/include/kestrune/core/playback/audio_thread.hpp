#pragma once
// The audio engine: one long-lived thread that owns the audio output and at most one
// playing track, driven only by AudioCmd messages, each answered by one AudioReply
// (Shutdown gets none).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kestrune/core/channel.hpp"
#include "kestrune/core/error.hpp"

namespace kestrune::core {

struct AudioCmd {
  enum Kind : unsigned char { Load, Play, Pause, Toggle, Stop, IsPlaying, Shutdown };

  Kind kind = Stop;
  std::filesystem::path path;  // Load only

  AudioCmd() = default;
  AudioCmd(Kind k) : kind(k) {}  // implicit, so that AudioCmd::Stop reads as a command
  AudioCmd(Kind k, std::filesystem::path p) : kind(k), path(std::move(p)) {}

  static AudioCmd load(std::filesystem::path p) { return {Load, std::move(p)}; }
  static AudioCmd play() { return {Play}; }
  static AudioCmd pause() { return {Pause}; }
  static AudioCmd toggle() { return {Toggle}; }
  static AudioCmd stop() { return {Stop}; }
  static AudioCmd is_playing() { return {IsPlaying}; }
  static AudioCmd shutdown() { return {Shutdown}; }
};

struct AudioReply {
  enum Kind : unsigned char { Ok, Err, Playing };

  Kind kind = Ok;
  std::optional<CoreError> error;  // Err: what the command failed with
  bool flag = false;               // Playing: whether sound is being played

  static AudioReply ok() { return {Ok, std::nullopt, false}; }
  static AudioReply err(CoreError e) { return {Err, std::move(e), false}; }
  static AudioReply playing(bool f) { return {Playing, std::nullopt, f}; }

  bool operator==(const AudioReply&) const = default;
};

// What the engine thread ended with. Kept for whoever wants to look; the link never does.
struct AudioThreadOutcome {
  // An Internal error with the fault's description when an unexpected fault ended the thread.
  Result<void> ended;
};

// Runs on the engine thread just before each command is carried out (Shutdown included).
// Lets tests make the engine answer late; empty in the program.
using AudioCommandHook = std::function<void(const AudioCmd&)>;

// The engine thread's start record.
struct AudioThreadStart {
  Receiver<AudioCmd> cmd_rx;
  Sender<AudioReply> reply_tx;
  AudioCommandHook before_command;
  std::shared_ptr<AudioThreadOutcome> result;  // the result slot; may be empty
};

// Opens the default output, then serves commands until Shutdown or until every command
// sender is gone. If the output cannot be opened it sends one Err and ends at once.
void audio_thread_main(Receiver<AudioCmd> cmd_rx, Sender<AudioReply> reply_tx,
                       const AudioCommandHook& before_command = {});

// The engine thread's start routine: runs audio_thread_main and keeps its outcome,
// an unexpected fault included, in the start record's result slot.
void audio_thread_entry(AudioThreadStart start) noexcept;

}  // namespace kestrune::core
