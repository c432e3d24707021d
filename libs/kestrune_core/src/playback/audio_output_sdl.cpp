#include "playback/audio_output_sdl.hpp"

#include "playback/audio_libs.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrune::core {
namespace {

constexpr int kWantRate = 48000;
constexpr int kWantChannels = 2;
// One device buffer: about 43 ms at 48 kHz. Pause and Stop are heard within one buffer,
// and the server wakes half as often as with 1024.
constexpr Uint16 kDeviceFrames = 2048;
constexpr std::size_t kChunkFrames = 2048;  // decoded per step
// The converter takes at most this many channels; more are folded first.
constexpr int kMaxStreamChannels = 8;
// Silence put behind the last sample so the resampler lets the track's tail out.
constexpr int kTailPadDivisor = 20;  // 50 ms

// SDL's audio subsystem and its device table must not change from two threads at once. One
// output does that from one thread at a time, but a process may hold several outputs (an
// output closing after its linger while the next engine opens one), so every init, quit, open
// and close of a device goes through this lock.
std::mutex& sdl_device_mutex() {
  static std::mutex m;
  return m;
}

[[noreturn]] void fault(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + sdl().GetError());
}

}  // namespace

void release_output_thread_data() {
  if (sdl_loaded()) sdl().TLSCleanup();
}

Result<std::unique_ptr<AudioOutput>> open_sdl_output() {
  auto out = SdlOutput::open();
  if (!out) return std::move(out).error();
  return std::unique_ptr<AudioOutput>(std::move(out).value());
}

// ---- output ----

Result<std::unique_ptr<SdlOutput>> SdlOutput::open() {
  if (auto lib = load_sdl(); !lib) return std::move(lib).error();
  std::unique_ptr<SdlOutput> out(new SdlOutput());
  {
    std::lock_guard sdl_lock(sdl_device_mutex());
    if (sdl().InitSubSystem(SDL_INIT_AUDIO) != 0) return CoreError::audio(sdl().GetError());
  }
  out->subsystem_ = true;
  SDL_AudioSpec want{};
  want.freq = kWantRate;
  want.format = AUDIO_F32SYS;
  want.channels = kWantChannels;
  want.samples = kDeviceFrames;
  // The device's own rate and channel count; later openings ask for exactly this format,
  // so every track is converted once, to a format that does not change under it.
  const int changes = SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
  if (auto opened = out->open_device(want, changes); !opened) {
    return std::move(opened).error();  // the destructor shuts the subsystem down again
  }
  // Nothing plays yet: it lingers like after a Stop, so the first Play of a run that comes
  // soon after start finds it open.
  out->worker_ = std::thread([o = out.get()] { o->worker_main(); });
  return out;
}

Result<void> SdlOutput::open_device(const SDL_AudioSpec& want, int allowed_changes) {
  SDL_AudioSpec request = want;
  request.callback = &SdlOutput::render;
  request.userdata = this;
  SDL_AudioSpec have{};
  SDL_AudioDeviceID id = 0;
  {
    std::lock_guard sdl_lock(sdl_device_mutex());
    id = sdl().OpenAudioDevice(nullptr, 0, &request, &have, allowed_changes);
    if (id == 0) return CoreError::audio(sdl().GetError());
  }
  if (allowed_changes != 0) format_ = have;
  silent_since_.store(0);
  linger_reported_.store(false);
  {
    std::lock_guard lock(mutex_);
    device_ = id;
  }
  sdl().PauseAudioDevice(id, 0);
  return {};
}

SdlOutput::~SdlOutput() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    current_.reset();
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard sdl_lock(sdl_device_mutex());
  if (device_ != 0) sdl().CloseAudioDevice(device_);
  if (subsystem_) sdl().QuitSubSystem(SDL_INIT_AUDIO);
}

bool SdlOutput::lost() const {
  if (lost_.load()) return true;
  std::lock_guard lock(mutex_);
  return device_ != 0 && sdl().GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED;
}

bool SdlOutput::active_locked() const { return current_ && current_->sounding(); }

void SdlOutput::play(std::shared_ptr<SdlTrack> track) {
  std::shared_ptr<SdlTrack> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(current_, std::move(track));
    idle_expired_ = false;
    silent_since_.store(0);
    linger_reported_.store(false);
  }
  changed_.notify_all();
  // `old` may be the device thread's last reference otherwise; it goes here, on this thread.
}

void SdlOutput::wake() {
  {
    std::lock_guard lock(mutex_);
    idle_expired_ = false;
    silent_since_.store(0);
    linger_reported_.store(false);
  }
  changed_.notify_all();
}

void SDLCALL SdlOutput::render(void* self, Uint8* stream, int len) {
  auto* out = static_cast<SdlOutput*>(self);
  // Nothing may leave the device thread: a fault there counts as a lost device, which ends
  // the engine at its next command, instead of ending the process.
  try {
    out->render_into(stream, len);
  } catch (...) {
    out->fail_on_device_thread(stream, len);
  }
}

void SdlOutput::fail_on_device_thread(Uint8* stream, int len) noexcept {
  lost_.store(true);
  std::memset(stream, format_.silence, static_cast<std::size_t>(len));
  std::shared_ptr<SdlTrack> track;
  {
    std::lock_guard lock(mutex_);
    track = current_;
  }
  if (track) track->set_played_out();
}

void SdlOutput::render_into(Uint8* stream, int len) {
  std::shared_ptr<SdlTrack> track;
  {
    std::lock_guard lock(mutex_);
    track = current_;
  }
  if (track && track->released()) {
    std::lock_guard lock(mutex_);
    if (current_ == track) current_.reset();
  }
  bool sound = false;
  if (track && !track->released()) {
    sound = track->render(stream, len);
  } else {
    std::memset(stream, format_.silence, static_cast<std::size_t>(len));
  }
  if (sound) {
    silent_since_.store(0);
    return;
  }
  // Wall-clock time, so that a device paced faster than real time lingers as long.
  const std::uint64_t now = sdl().GetTicks64() + 1;  // 0 means "sounding"
  std::uint64_t since = silent_since_.load();
  if (since == 0) {
    silent_since_.compare_exchange_strong(since, now);
    return;
  }
  if (now - since >= static_cast<std::uint64_t>(kOutputLinger.count()) &&
      !linger_reported_.exchange(true)) {
    {
      std::lock_guard lock(mutex_);
      idle_expired_ = true;
    }
    changed_.notify_all();
  }
}

void SdlOutput::close_device(SDL_AudioDeviceID id) {
  std::lock_guard sdl_lock(sdl_device_mutex());
  sdl().CloseAudioDevice(id);
}

void SdlOutput::worker_main() {
  pthread_setname_np(pthread_self(), "kestrune-output");
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (device_ == 0 && active_locked()) {
      lock.unlock();
      const bool opened = open_device(format_, 0).ok();
      lock.lock();
      if (!opened) {
        lost_.store(true);
        if (current_) current_->set_played_out();
      }
      continue;
    }
    if (device_ != 0 && idle_expired_ && !active_locked()) {
      const SDL_AudioDeviceID id = std::exchange(device_, 0);
      idle_expired_ = false;
      lock.unlock();
      close_device(id);  // may take long; nobody waits for it
      lock.lock();
      continue;
    }
    changed_.wait(lock);
  }
  const SDL_AudioDeviceID id = std::exchange(device_, 0);
  lock.unlock();
  if (id != 0) close_device(id);
  sdl().TLSCleanup();
}

// ---- track ----

SdlTrack::SdlTrack(std::unique_ptr<AudioDecoder> decoder, SDL_AudioStream* stream,
                       const SDL_AudioSpec& out, int stream_channels)
    : decoder_(std::move(decoder)),
      stream_(stream),
      out_(out),
      in_rate_(decoder_->sample_rate()),
      in_channels_(decoder_->channels()),
      stream_channels_(stream_channels),
      out_frame_bytes_(static_cast<std::uint32_t>(SDL_AUDIO_BITSIZE(out.format) / 8 * out.channels)) {
  in_buf_.resize(kChunkFrames * static_cast<std::size_t>(in_channels_));
  if (stream_channels_ != in_channels_)
    fold_buf_.resize(kChunkFrames * static_cast<std::size_t>(stream_channels_));
}

SdlTrack::~SdlTrack() {
  if (stream_) sdl().FreeAudioStream(stream_);
}

bool SdlTrack::render(Uint8* out, int len) {
  const auto want = static_cast<std::size_t>(len);
  std::size_t done = 0;
  bool sound = false;
  if (sounding()) {
    while (done < want) {
      if (pending_at_ == pending_.size() && !refill()) break;
      const std::size_t n = std::min(want - done, pending_.size() - pending_at_);
      std::memcpy(out + done, pending_.data() + pending_at_, n);
      pending_at_ += n;
      done += n;
      sound = true;
    }
    if (drained_ && pending_at_ == pending_.size()) {
      finished_.store(true);
      decoder_.reset();  // the file is closed once everything has been played
    }
  }
  std::memset(out + done, out_.silence, want - done);
  return sound;
}

// Decodes and converts until some output is pending; false at the track's end.
bool SdlTrack::refill() {
  pending_.clear();
  pending_at_ = 0;
  while (pending_.empty() && !drained_) {
    const std::size_t n = decoder_->read(in_buf_.data(), kChunkFrames);
    std::uint64_t limit = UINT64_MAX;
    if (n == 0) {
      if (in_rate_ != out_.freq) {
        std::vector<float> pad(static_cast<std::size_t>(in_rate_ / kTailPadDivisor + 1) *
                                   static_cast<std::size_t>(stream_channels_),
                               0.0f);
        if (sdl().AudioStreamPut(stream_, pad.data(), static_cast<int>(pad.size() * sizeof(float))) != 0)
          fault("SDL_AudioStreamPut");
      }
      if (sdl().AudioStreamFlush(stream_) != 0) fault("SDL_AudioStreamFlush");
      drained_ = true;
      // No more frames than the track's length at the device rate: the padding only pushes
      // the real tail out.
      const auto out_rate = static_cast<std::uint64_t>(out_.freq);
      const auto in_rate = static_cast<std::uint64_t>(in_rate_);
      const std::uint64_t total = (in_frames_ * out_rate + in_rate / 2) / in_rate;
      limit = total > out_frames_ ? total - out_frames_ : 0;
    } else {
      const float* data = in_buf_.data();
      if (!fold_buf_.empty()) {
        fold_channels(in_buf_.data(), n, in_channels_, fold_buf_.data(), stream_channels_);
        data = fold_buf_.data();
      }
      const int bytes = static_cast<int>(n * static_cast<std::size_t>(stream_channels_) * sizeof(float));
      if (sdl().AudioStreamPut(stream_, data, bytes) != 0) fault("SDL_AudioStreamPut");
      in_frames_ += n;
    }
    const int avail = sdl().AudioStreamAvailable(stream_);
    if (avail <= 0) continue;
    pending_.resize(static_cast<std::size_t>(avail));
    const int read = sdl().AudioStreamGet(stream_, pending_.data(), avail);
    if (read < 0) fault("SDL_AudioStreamGet");
    std::uint64_t frames = static_cast<std::uint32_t>(read) / out_frame_bytes_;
    frames = std::min(frames, limit);
    pending_.resize(static_cast<std::size_t>(frames * out_frame_bytes_));
    out_frames_ += frames;
  }
  return !pending_.empty();
}

// ---- sink ----

Result<std::unique_ptr<AudioSink>> SdlOutput::create_sink(int rate, int channels) {
  return SdlSink::create(this, format_, rate, channels);
}

Result<std::unique_ptr<AudioSink>> SdlSink::create(SdlOutput* out, const SDL_AudioSpec& obtained,
                                                   int rate, int channels) {
  if (channels <= 0) return CoreError::audio("无法创建播放器: no channels");
  const int stream_channels = channels > kMaxStreamChannels ? obtained.channels : channels;
  SDL_AudioStream* stream =
      sdl().NewAudioStream(AUDIO_F32SYS, static_cast<Uint8>(stream_channels), rate,
                         obtained.format, obtained.channels, obtained.freq);
  if (!stream) return CoreError::audio(std::string("无法创建播放器: ") + sdl().GetError());
  std::unique_ptr<SdlSink> sink(new SdlSink());
  sink->output_ = out;
  sink->obtained_ = obtained;
  sink->stream_ = stream;
  sink->stream_channels_ = stream_channels;
  return std::unique_ptr<AudioSink>(std::move(sink));
}

SdlSink::~SdlSink() {
  if (track_) track_->release();
  if (stream_) sdl().FreeAudioStream(stream_);
}

Result<void> SdlSink::append(std::unique_ptr<AudioDecoder> track) {
  const bool empty = track->empty();
  track_ = std::make_shared<SdlTrack>(std::move(track), std::exchange(stream_, nullptr),
                                      obtained_, stream_channels_);
  // Nothing to play: over as it starts, not at the device's next request.
  if (empty) track_->set_played_out();
  output_->play(track_);
  return ok_result();
}

// A flag that the device thread honours from its next request on (within one buffer).
Result<void> SdlSink::set_paused(bool paused) {
  if (!track_) return ok_result();
  track_->set_paused(paused);
  if (!paused) output_->wake();
  return ok_result();
}

}  // namespace kestrune::core
