// Audio output on a PulseAudio server. One playback stream per track, at the track's own rate
// and channel count (the server converts to its device, as it does for any player), fed from
// the stream's write callback on libpulse's threaded mainloop: decoding happens there, and
// the engine thread only waits for commands. The stream keeps a large buffer, so the server
// and this process wake seldom while a track plays; Pause and Stop cork and flush it, so they
// are heard at once all the same. At rest the stream is corked (paused, played out) or gone
// (stopped, nothing loaded), and the server has nothing to do for us.
#include "playback/audio_output.hpp"

#include "playback/audio_libs.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kestrune::core {
namespace {

// What the server keeps queued of a stream, in milliseconds of sound. Measured with
// bench/audio_cpu_vs_mpg123.sh: 100 ms cost about 1.4 times mpg123's processor time, 200 ms
// about 0.6 times, 250 ms hardly less. Pause and Stop flush it, so it adds no delay there.
constexpr std::uint64_t kTargetMs = 200;
// Tracks with more channels than this are folded to the server's channel count first: the
// server would map the extra ones to channels that no speaker plays.
constexpr int kMaxStreamChannels = 8;
constexpr std::size_t kChunkFrames = 4096;  // decoded per step when folding

const PulseLib& pa() { return pulse(); }

class PulseSink;

// What the output and its sinks share: the mainloop thread and the server connection.
struct PulseCore {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_sample_spec server_format{};
  std::atomic<bool> lost{false};
  std::set<PulseSink*> sinks;  // engine thread only
};

struct LoopLock {
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa().threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa().threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  pa_threaded_mainloop* loop_;
};

std::string server_error(pa_context* c) { return pa().strerror(pa().context_errno(c)); }

// Waits, holding the mainloop lock, until `op` has run; false when the server went away.
bool wait_for(PulseCore& core, pa_operation* op) {
  if (!op) return false;
  while (pa().operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (core.lost.load()) break;
    pa().threaded_mainloop_wait(core.loop);
  }
  const bool done = pa().operation_get_state(op) == PA_OPERATION_DONE;
  pa().operation_unref(op);
  return done;
}

void signal_loop(pa_stream*, int, void* core) {
  pa().threaded_mainloop_signal(static_cast<PulseCore*>(core)->loop, 0);
}

class PulseSink final : public AudioSink {
 public:
  PulseSink(std::shared_ptr<PulseCore> core, pa_stream* stream, const pa_sample_spec& format,
            int track_channels)
      : core_(std::move(core)), stream_(stream), format_(format), track_channels_(track_channels),
        frame_bytes_(pa().frame_size(&format)) {
    core_->sinks.insert(this);
    if (track_channels_ != format_.channels)
      in_buf_.resize(kChunkFrames * static_cast<std::size_t>(track_channels_));
  }

  ~PulseSink() override {
    core_->sinks.erase(this);
    if (!stream_) return;  // the output went first and took the stream with it
    LoopLock lock(core_->loop);
    close_stream();
  }

  // The output is closing: the stream goes now, with the mainloop still there.
  void close_stream() {
    if (!stream_) return;
    cancel_drain();
    pa().stream_set_write_callback(stream_, nullptr, nullptr);
    pa().stream_set_state_callback(stream_, nullptr, nullptr);
    pa().stream_disconnect(stream_);
    pa().stream_unref(stream_);
    stream_ = nullptr;
    decoder_.reset();
  }

  void append(std::unique_ptr<AudioDecoder> track) override {
    LoopLock lock(core_->loop);
    decoder_ = std::move(track);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(bytes_for_ms(kTargetMs));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    pa().stream_set_state_callback(stream_, &PulseSink::on_state, this);
    pa().stream_set_write_callback(stream_, &PulseSink::on_write, this);
    // Not waited for: the first write callback comes once the server has set the stream up.
    if (pa().stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr,
                                     nullptr) < 0)
      finished_.store(true);
  }

  void set_paused(bool paused) override {
    if (!stream_) return;
    LoopLock lock(core_->loop);
    if (paused == paused_) {
      return;
    }
    paused_ = paused;
    if (!paused) {
      if (finished_.load()) return;  // played out: it stays corked
      pa_operation* op = pa().stream_cork(stream_, 0, nullptr, nullptr);
      if (op) pa().operation_unref(op);
      return;
    }
    if (finished_.load()) {
      pa_operation* op = pa().stream_cork(stream_, 1, nullptr, nullptr);
      if (op) pa().operation_unref(op);
      return;
    }
    // Silence at once: cork, and drop what the server still holds; then go back in the track
    // to the frame the server has played, so that resuming goes on from there.
    holding_ = true;
    cancel_drain();
    pa_operation* cork = pa().stream_cork(stream_, 1, nullptr, nullptr);
    if (cork) pa().operation_unref(cork);
    const bool flushed = wait_for(*core_, pa().stream_flush(stream_, &signal_loop, core_.get()));
    const bool timed =
        flushed && wait_for(*core_, pa().stream_update_timing_info(stream_, &signal_loop, core_.get()));
    const pa_timing_info* ti = timed ? pa().stream_get_timing_info(stream_) : nullptr;
    if (ti && !ti->read_index_corrupt && ti->read_index >= 0 && decoder_) {
      const auto played = std::min(static_cast<std::uint64_t>(ti->read_index) / frame_bytes_, written_);
      if (decoder_->seek(played)) {
        written_ = played;
        drained_ = false;
      }
    }
    holding_ = false;
    // Refill the flushed buffer now, while corked, so that resuming is heard at once.
    feed(pa().stream_writable_size(stream_));
  }

  bool finished() const override { return finished_.load(); }

 private:
  std::size_t bytes_for_ms(std::uint64_t ms) const {
    return static_cast<std::size_t>(format_.rate * ms / 1000) * frame_bytes_;
  }

  void cancel_drain() {
    if (!drain_) return;
    pa().operation_cancel(drain_);
    pa().operation_unref(drain_);
    drain_ = nullptr;
  }

  static void on_state(pa_stream* s, void* self) {
    const pa_stream_state_t st = pa().stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
      static_cast<PulseSink*>(self)->finished_.store(true);  // nothing more will be heard
  }

  static void on_write(pa_stream*, std::size_t nbytes, void* self) {
    static_cast<PulseSink*>(self)->feed(nbytes);
  }

  static void on_drained(pa_stream*, int success, void* self) {
    auto* sink = static_cast<PulseSink*>(self);
    if (sink->drain_) {
      pa().operation_unref(sink->drain_);
      sink->drain_ = nullptr;
    }
    if (!success) return;
    sink->finished_.store(true);
    // Played out: corked, the server has nothing more to mix for it.
    pa_operation* op = pa().stream_cork(sink->stream_, 1, nullptr, nullptr);
    if (op) pa().operation_unref(op);
  }

  // Mainloop thread (or the engine thread holding the mainloop lock): decodes up to
  // `nbytes` into the stream.
  void feed(std::size_t nbytes) {
    if (holding_ || drained_ || !decoder_ || !stream_) return;
    while (nbytes >= frame_bytes_) {
      void* buf = nullptr;
      std::size_t len = nbytes;
      if (pa().stream_begin_write(stream_, &buf, &len) < 0 || !buf) return;
      std::size_t frames = len / frame_bytes_;
      if (!in_buf_.empty()) frames = std::min(frames, kChunkFrames);
      std::size_t n = 0;
      if (in_buf_.empty()) {
        n = decoder_->read(static_cast<float*>(buf), frames);
      } else {
        n = decoder_->read(in_buf_.data(), frames);
        fold_channels(in_buf_.data(), n, track_channels_, static_cast<float*>(buf), format_.channels);
      }
      if (n == 0) {
        pa().stream_cancel_write(stream_);
        drained_ = true;
        // Done once the server has played the last sample; this also starts a track shorter
        // than the prebuffer.
        drain_ = pa().stream_drain(stream_, &PulseSink::on_drained, this);
        return;
      }
      if (pa().stream_write(stream_, buf, n * frame_bytes_, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      written_ += n;
      nbytes -= std::min(nbytes, n * frame_bytes_);
    }
  }

  std::shared_ptr<PulseCore> core_;
  pa_stream* stream_;
  pa_sample_spec format_;
  int track_channels_;
  std::size_t frame_bytes_;
  // Below: touched with the mainloop lock held.
  std::unique_ptr<AudioDecoder> decoder_;
  std::vector<float> in_buf_;
  std::uint64_t written_ = 0;  // frames of the track handed to the server
  bool drained_ = false;
  bool holding_ = false;  // a pause is finding its place; write nothing
  bool paused_ = false;
  pa_operation* drain_ = nullptr;
  std::atomic<bool> finished_{false};
};

class PulseOutput final : public AudioOutput {
 public:
  explicit PulseOutput(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {}

  ~PulseOutput() override {
    {
      LoopLock lock(core_->loop);
      for (PulseSink* s : core_->sinks) s->close_stream();
      pa().context_set_state_callback(core_->context, nullptr, nullptr);
      pa().context_disconnect(core_->context);
    }
    pa().threaded_mainloop_stop(core_->loop);
    pa().context_unref(core_->context);
    pa().threaded_mainloop_free(core_->loop);
    core_->context = nullptr;
    core_->loop = nullptr;
  }

  bool lost() const override { return core_->lost.load(); }

  Result<std::unique_ptr<AudioSink>> create_sink(int rate, int channels) override {
    if (channels <= 0) return CoreError::audio("无法创建播放器: no channels");
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32NE;
    format.rate = static_cast<std::uint32_t>(rate);
    format.channels = static_cast<std::uint8_t>(
        channels > kMaxStreamChannels ? std::max<int>(core_->server_format.channels, 1) : channels);
    if (rate <= 0 || !pa().sample_spec_valid(&format))
      return CoreError::audio(std::string("无法创建播放器: ") + pa().strerror(PA_ERR_INVALID));
    pa_channel_map map{};
    pa().channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_WAVEEX);
    LoopLock lock(core_->loop);
    pa_stream* s = pa().stream_new(core_->context, "track", &format, &map);
    if (!s) return CoreError::audio("无法创建播放器: " + server_error(core_->context));
    return std::unique_ptr<AudioSink>(new PulseSink(core_, s, format, channels));
  }

 private:
  std::shared_ptr<PulseCore> core_;
};

void on_context_state(pa_context* c, void* user) {
  auto* core = static_cast<PulseCore*>(user);
  const pa_context_state_t st = pa().context_get_state(c);
  if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) core->lost.store(true);
  pa().threaded_mainloop_signal(core->loop, 0);
}

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
  auto* core = static_cast<PulseCore*>(user);
  if (info) core->server_format = info->sample_spec;
  pa().threaded_mainloop_signal(core->loop, 0);
}

}  // namespace

std::unique_ptr<AudioOutput> open_pulse_output(std::string& error) {
  if (!load_pulse(error)) return nullptr;
  auto core = std::make_shared<PulseCore>();
  core->server_format.channels = 2;
  core->loop = pa().threaded_mainloop_new();
  if (!core->loop) {
    error = "pa_threaded_mainloop_new failed";
    return nullptr;
  }
  pa().threaded_mainloop_set_name(core->loop, "kestrune-pulse");
  core->context = pa().context_new(pa().threaded_mainloop_get_api(core->loop), "Kestrune");
  bool ready = false;
  if (core->context) {
    pa().context_set_state_callback(core->context, &on_context_state, core.get());
    // A server that is not running is not started for us: SDL then tries the other outputs.
    if (pa().context_connect(core->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        pa().threaded_mainloop_start(core->loop) >= 0) {
      LoopLock lock(core->loop);
      for (;;) {
        const pa_context_state_t st = pa().context_get_state(core->context);
        if (st == PA_CONTEXT_READY) {
          ready = true;
          break;
        }
        if (!PA_CONTEXT_IS_GOOD(st)) break;
        pa().threaded_mainloop_wait(core->loop);
      }
      if (ready) {
        pa_operation* op = pa().context_get_server_info(core->context, &on_server_info, core.get());
        if (op) {
          while (pa().operation_get_state(op) == PA_OPERATION_RUNNING && !core->lost.load())
            pa().threaded_mainloop_wait(core->loop);
          pa().operation_unref(op);
        }
      } else {
        error = server_error(core->context);
      }
    } else {
      error = server_error(core->context);
    }
  } else {
    error = "pa_context_new failed";
  }
  if (ready) return std::make_unique<PulseOutput>(std::move(core));
  pa().threaded_mainloop_stop(core->loop);
  if (core->context) {
    pa().context_set_state_callback(core->context, nullptr, nullptr);
    pa().context_disconnect(core->context);
    pa().context_unref(core->context);
  }
  pa().threaded_mainloop_free(core->loop);
  return nullptr;
}

}  // namespace kestrune::core
