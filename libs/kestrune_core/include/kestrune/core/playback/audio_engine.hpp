#pragma once
// The audio link, class AudioEngine: the controller's handle on the audio engine thread
// (audio_thread.hpp): the command sender, the reply receiver and the thread. One request at a
// time, each with a reply limit (8 seconds).
#include <chrono>
#include <thread>

#include "kestrune/core/playback/audio_thread.hpp"
#include "kestrune/core/channel.hpp"
#include "kestrune/core/error.hpp"

namespace kestrune::core {

inline constexpr std::chrono::seconds kAudioReplyLimit{8};
// How long the pedal's play/pause waits for the answer to its play-state question.
inline constexpr std::chrono::seconds kPlayStateWait{2};

struct AudioEngineOptions {
  AudioCommandHook before_command;             // see AudioCommandHook
  std::shared_ptr<AudioThreadOutcome> result;  // the thread's result slot, if wanted
};

class AudioEngine {
 public:
  Sender<AudioCmd> cmd_tx;
  Receiver<AudioReply> reply_rx;
  std::thread thread;  // never joined
  // How long a request waits for its reply.
  std::chrono::milliseconds reply_limit = kAudioReplyLimit;

  AudioEngine() = default;
  AudioEngine(Sender<AudioCmd> tx, Receiver<AudioReply> rx, std::thread t)
      : cmd_tx(std::move(tx)), reply_rx(std::move(rx)), thread(std::move(t)) {}
  AudioEngine(AudioEngine&&) noexcept = default;
  AudioEngine& operator=(AudioEngine&& o) noexcept;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;
  // Sends Shutdown (a failed send is ignored), releases both channel ends and detaches
  // the thread without waiting for it.
  ~AudioEngine();

  // Creates both channels and starts the engine thread (unnamed, default settings).
  // Nothing waits for the engine to open the output. Throws std::system_error, as
  // std::thread does, when the thread cannot be started; no link exists then.
  static AudioEngine start(AudioEngineOptions options = {});

 private:
  void shut_down() noexcept;
};

// Sends one command and waits up to the link's reply limit for its reply. The caller holds
// the audio lock for the whole call. Failures are Audio errors:
//   send failed                "音频线程已退出: {}"
//   Err reply                  the display text of the reply's error
//   Playing reply              "音频线程响应异常"
//   no reply in time           "音频操作超时（请重试或重启 App）"
//   reply channel closed       "音频线程无响应: {}"
Result<void> audio_request(AudioEngine& engine, AudioCmd cmd);

// The pedal's play-state question: sends IsPlaying and waits at most `wait` for the reply.
// True only for Playing with the flag set; every other outcome is false and not an error.
bool audio_is_playing(AudioEngine& engine, std::chrono::milliseconds wait);

}  // namespace kestrune::core
