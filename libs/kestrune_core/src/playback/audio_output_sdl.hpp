#pragma once
// Audio output on SDL2 in callback (pull) mode. The device's own thread asks for samples and
// the current track is read, decoded and converted right there, so the engine thread only
// waits for commands. The device is open only while something plays or has just stopped:
// after two seconds of silence the output's worker thread closes it, and Play opens it again
// on that worker, so neither opening nor closing holds up a command's reply.
#include <SDL_audio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playback/audio_output.hpp"

namespace kestrune::core {

class SdlTrack;

class SdlOutput final : public AudioOutput {
 public:
  // Opens the system's default output device once, to prove that it works, and lets the
  // worker close it again; on failure an Audio error with SDL's text.
  static Result<std::unique_ptr<SdlOutput>> open();

  // Closes the device, which stops and waits for its thread, and then the worker.
  ~SdlOutput() override;

  // The device went away (unplugged, server gone), or could not be opened again.
  bool lost() const override;
  Result<std::unique_ptr<AudioSink>> create_sink(int rate, int channels) override;

  // Makes `track` the one that plays (none: silence) and opens the device if it is closed.
  void play(std::shared_ptr<SdlTrack> track);
  // The current track was let go on (unpaused): the device must be open.
  void wake();

 private:
  SdlOutput() = default;
  static void SDLCALL render(void* self, Uint8* stream, int len);
  void render_into(Uint8* stream, int len);
  // A fault on the device thread: silence, the output counts as lost, the track as over.
  void fail_on_device_thread(Uint8* stream, int len) noexcept;
  Result<void> open_device(const SDL_AudioSpec& want, int allowed_changes);
  void worker_main();
  static void close_device(SDL_AudioDeviceID id);
  bool active_locked() const;

  SDL_AudioSpec format_{};
  bool subsystem_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<SdlTrack> current_;  // guarded by mutex_
  SDL_AudioDeviceID device_ = 0;         // guarded by mutex_; set and cleared by the worker
  bool idle_expired_ = false;            // guarded by mutex_: silence lasted kOutputLinger
  bool quit_ = false;                    // guarded by mutex_
  std::atomic<bool> lost_{false};
  std::atomic<std::uint64_t> silent_since_{0};  // SDL ticks + 1 at the start of the silence
  std::atomic<bool> linger_reported_{false};     // the worker was told once for this silence
  std::thread worker_;
};

// One decoded track and its conversion to the output's format. The engine sets its pause;
// the device thread reads it and marks it finished once it has taken the last sample.
class SdlTrack {
 public:
  SdlTrack(std::unique_ptr<AudioDecoder> decoder, SDL_AudioStream* stream,
             const SDL_AudioSpec& out, int stream_channels);
  SdlTrack(const SdlTrack&) = delete;
  SdlTrack& operator=(const SdlTrack&) = delete;
  ~SdlTrack();

  void set_paused(bool paused) { paused_.store(paused); }
  bool paused() const { return paused_.load(); }
  bool finished() const { return finished_.load(); }
  // It counts as played out: it holds no frames, or the device failed or could not be opened.
  void set_played_out() { finished_.store(true); }
  // The sink let it go: it is silent from the device's next request on, and the output
  // drops it there. The sink never touches the output then, which may be gone already.
  void release() { released_.store(true); }
  bool released() const { return released_.load(); }
  // Whether it needs the device now.
  bool sounding() const { return !released() && !paused() && !finished(); }

  // Device thread: fills `len` bytes, with silence where there is no sound; true when
  // some of it was the track's.
  bool render(Uint8* out, int len);

 private:
  bool refill();

  std::unique_ptr<AudioDecoder> decoder_;
  SDL_AudioStream* stream_;
  SDL_AudioSpec out_;
  int in_rate_;
  int in_channels_;
  int stream_channels_;  // what goes into the stream: the track's, or the device's when folded
  std::uint32_t out_frame_bytes_;
  std::uint64_t in_frames_ = 0;
  std::uint64_t out_frames_ = 0;
  bool drained_ = false;
  std::vector<float> in_buf_;
  std::vector<float> fold_buf_;
  std::vector<std::uint8_t> pending_;  // converted, not yet handed to the device
  std::size_t pending_at_ = 0;
  std::atomic<bool> paused_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> released_{false};
};

// A sink on SDL: holds one appended track while it is the output's current one.
class SdlSink final : public AudioSink {
 public:
  // "无法创建播放器: {}" when no converter exists from the track's format to the device's.
  static Result<std::unique_ptr<AudioSink>> create(SdlOutput* out, const SDL_AudioSpec& obtained,
                                                   int rate, int channels);
  // Lets the track go: the sound stops at the device's next request.
  ~SdlSink() override;

  Result<void> append(std::unique_ptr<AudioDecoder> track) override;
  Result<void> set_paused(bool paused) override;
  // The device has taken the track's last sample.
  bool finished() const override { return track_ && track_->finished(); }

 private:
  SdlSink() = default;
  SdlOutput* output_ = nullptr;
  SDL_AudioSpec obtained_{};
  SDL_AudioStream* stream_ = nullptr;  // owned until append hands it to the track
  int stream_channels_ = 0;
  std::shared_ptr<SdlTrack> track_;
};

}  // namespace kestrune::core
