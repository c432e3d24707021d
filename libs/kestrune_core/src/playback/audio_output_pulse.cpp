// Audio output on a PulseAudio server. One playback stream per track, at the track's own rate
// and channel count (the server converts to its device, as it does for any player), fed from
// the stream's write callback on libpulse's threaded mainloop: decoding happens there, and
// the engine thread only waits for commands.
//
// Every command is carried out on the server before it is answered: Play waits until the
// stream is ready, Pause until it is corked and flushed, resuming until it is uncorked, Stop
// until the server has deleted the stream. Each waits at most kServerLimitUs; a server that
// has not answered by then loses our connection, which takes our streams with it, so nothing
// of ours sounds or stays behind there.
//
// The stream keeps a large buffer, so the server and this process wake seldom while a track
// plays; Pause and Stop flush it, so they are heard at once all the same. After kOutputLinger
// with nothing sounding the connection is closed (a paused track keeps its place and gets a
// new stream when it goes on), so at rest we hold nothing on the server, a server restart
// breaks nothing, and the next Play connects again.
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

// What the server keeps queued of a stream, in milliseconds of sound; the longer, the seldomer
// the server and we wake. Measured with bench/audio_cpu_vs_mpg123.sh (program + server,
// medians of 3): 200 ms cost 0.77x mpg123 for an MP3 and 3.0x paplay for a 16-bit WAV,
// 1000 ms 0.38x and 2.0x, 2000 ms 0.17x and 1.0x (paplay asks for 2 s too). Pause and Stop
// flush it, so it adds no delay there; a track starts once the whole of it is written
// (bench/audio_rest_vs_paplay.sh: first sound after 10 s at rest 7.8 ms median, paplay 23.5).
constexpr std::uint64_t kTargetMs = 2000;
// Tracks with more channels than this are folded to the server's channel count first: the
// server would map the extra ones to channels that no speaker plays.
constexpr int kMaxStreamChannels = 8;
constexpr std::size_t kChunkFrames = 4096;  // decoded per step when folding
// The outputs' linger, in the mainloop's microseconds.
constexpr auto kLingerUs = static_cast<pa_usec_t>(std::chrono::microseconds(kOutputLinger).count());
// How long connecting, or one command's work on the server, may take. A local server answers
// a connection in 2-10 ms even on a loaded machine (bench/audio_rest_bench.cpp), so this is
// only reached by a server that has stopped answering; it leaves room for both a connection
// and a stream within the link's 8 s.
constexpr pa_usec_t kServerLimitUs = 3000 * PA_USEC_PER_MSEC;
constexpr const char* kNoAnswer = "the PulseAudio server did not answer within 3 s";

const PulseLib& pa() { return pulse(); }


class PulseSink;

// What the output and its sinks share: the mainloop thread and the server connection.
// Everything but `lost` is touched with the mainloop lock held.
struct PulseCore {
  pa_threaded_mainloop* loop = nullptr;
  pa_mainloop_api* api = nullptr;
  pa_context* context = nullptr;  // none at rest
  pa_sample_spec server_format{};
  bool server_known = false;
  std::atomic<bool> lost{false};
  std::set<PulseSink*> sinks;
  pa_time_event* idle_timer = nullptr;
  bool busy = false;  // a command is working on the server: no closing at rest meanwhile
};

struct LoopLock {
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa().threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa().threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  pa_threaded_mainloop* loop_;
};

std::string server_error(pa_context* c) {
  return c ? pa().strerror(pa().context_errno(c)) : "no connection to the PulseAudio server";
}

pa_usec_t deadline() { return pa().rtclock_now() + kServerLimitUs; }

struct Expiry {
  PulseCore* core;
  bool expired = false;
};

void on_expired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
  auto* e = static_cast<Expiry*>(user);
  e->expired = true;
  pa().threaded_mainloop_signal(e->core->loop, 0);
}

// Waits, holding the mainloop lock, until `done()` or the deadline; whether `done()` holds.
template <typename Done>
bool wait_until(PulseCore& core, pa_usec_t until, Done done) {
  if (done()) return true;
  if (!core.context) return false;
  Expiry expiry{&core};
  pa_time_event* timer = pa().context_rttime_new(core.context, until, &on_expired, &expiry);
  if (!timer) return false;
  while (!done() && !expiry.expired) pa().threaded_mainloop_wait(core.loop);
  core.api->time_free(timer);
  return done();
}

// Waits until `op` has run (holding the mainloop lock); false when it failed, was cancelled
// or is not done by the deadline.
bool wait_for(PulseCore& core, pa_operation* op, pa_usec_t until) {
  if (!op) return false;
  wait_until(core, until, [&] { return pa().operation_get_state(op) != PA_OPERATION_RUNNING; });
  const bool done = pa().operation_get_state(op) == PA_OPERATION_DONE;
  if (pa().operation_get_state(op) == PA_OPERATION_RUNNING) pa().operation_cancel(op);
  pa().operation_unref(op);
  return done;
}

void signal_stream_op(pa_stream*, int, void* core) {
  pa().threaded_mainloop_signal(static_cast<PulseCore*>(core)->loop, 0);
}

bool any_sounding(const PulseCore& core);
void discard_connection(PulseCore& core);
void update_idle(PulseCore& core);

class PulseSink final : public AudioSink {
 public:
  PulseSink(std::shared_ptr<PulseCore> core, const pa_sample_spec& format, int track_channels)
      : core_(std::move(core)), format_(format), track_channels_(track_channels),
        frame_bytes_(pa().frame_size(&format)) {
    if (track_channels_ != format_.channels)
      in_buf_.resize(kChunkFrames * static_cast<std::size_t>(track_channels_));
    LoopLock lock(core_->loop);
    core_->sinks.insert(this);
  }

  ~PulseSink() override;

  Result<void> append(std::unique_ptr<AudioDecoder> track) override;
  Result<void> set_paused(bool paused) override;
  bool finished() const override { return finished_.load(); }

  // Whether the server plays it now. A stream still being created has not been heard, and one
  // being deleted is being let go: a server lost meanwhile only fails that command.
  bool sounding() const {
    return stream_ready() && !closing_ && !paused_ && !finished_.load();
  }

  // The connection goes (or went): the stream is let go without a word to the server, whose
  // end of the connection deletes it. A paused track goes back to the frame last heard, where
  // a new stream takes it up; a sounding one is over.
  void forget_stream() {
    if (!stream_) return;
    cancel_drain();
    pa().stream_set_write_callback(stream_, nullptr, nullptr);
    pa().stream_set_state_callback(stream_, nullptr, nullptr);
    pa().stream_unref(stream_);
    stream_ = nullptr;
    if (!paused_) {
      finished_.store(true);
    } else if (decoder_ && written_ != resume_frame_ && decoder_->seek(resume_frame_)) {
      written_ = resume_frame_;
      drained_ = false;
    }
  }

  void release_decoder() { decoder_.reset(); }

 private:
  std::size_t bytes_for_ms(std::uint64_t ms) const {
    return static_cast<std::size_t>(format_.rate * ms / 1000) * frame_bytes_;
  }
  bool stream_ready() const {
    return stream_ && pa().stream_get_state(stream_) == PA_STREAM_READY;
  }
  static CoreError sink_error(const std::string& why) {
    return CoreError::audio("无法创建播放器: " + why);
  }

  Result<void> open_stream(pa_usec_t until);
  void close_stream(pa_usec_t until);
  void pause(pa_usec_t until);
  Result<void> resume(pa_usec_t until);
  void cork_played_out();

  void cancel_drain() {
    if (!drain_) return;
    pa().operation_cancel(drain_);
    pa().operation_unref(drain_);
    drain_ = nullptr;
  }

  static void on_state(pa_stream* s, void* self);
  static void on_write(pa_stream*, std::size_t nbytes, void* self);
  static void on_drained(pa_stream*, int success, void* self);
  void feed(std::size_t nbytes);

  std::shared_ptr<PulseCore> core_;
  pa_sample_spec format_;
  int track_channels_;
  std::size_t frame_bytes_;
  // Below: touched with the mainloop lock held.
  pa_stream* stream_ = nullptr;
  std::unique_ptr<AudioDecoder> decoder_;
  std::vector<float> in_buf_;
  std::uint64_t written_ = 0;       // the track's frame the decoder is at
  std::uint64_t stream_start_ = 0;  // the track's frame the current stream began with
  std::uint64_t resume_frame_ = 0;  // where a paused track goes on
  bool drained_ = false;
  bool holding_ = false;  // a pause is finding its place; write nothing
  bool closing_ = false;  // our own disconnect is under way
  bool paused_ = false;
  pa_operation* drain_ = nullptr;
  std::atomic<bool> finished_{false};
};

// Keeps the connection through one command's work and looks again afterwards whether it
// should be closed at rest.
struct Busy {
  explicit Busy(PulseCore& c);
  ~Busy();
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  PulseCore& core;
};

bool any_sounding(const PulseCore& core) {
  return std::any_of(core.sinks.begin(), core.sinks.end(),
                     [](const PulseSink* s) { return s->sounding(); });
}

void cancel_idle(PulseCore& core) {
  if (!core.idle_timer) return;
  core.api->time_free(core.idle_timer);
  core.idle_timer = nullptr;
}

void discard_connection(PulseCore& core) {
  cancel_idle(core);
  for (PulseSink* s : core.sinks) s->forget_stream();
  if (!core.context) return;
  pa().context_set_state_callback(core.context, nullptr, nullptr);
  pa().context_disconnect(core.context);
  pa().context_unref(core.context);
  core.context = nullptr;
}

void on_idle(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* user) {
  auto* core = static_cast<PulseCore*>(user);
  api->time_free(e);
  core->idle_timer = nullptr;
  if (!core->busy && !any_sounding(*core)) discard_connection(*core);
}

void update_idle(PulseCore& core) {
  if (core.busy) return;
  if (!core.context || any_sounding(core)) {
    cancel_idle(core);
    return;
  }
  if (!core.idle_timer)
    core.idle_timer =
        pa().context_rttime_new(core.context, pa().rtclock_now() + kLingerUs, &on_idle, &core);
}

Busy::Busy(PulseCore& c) : core(c) {
  cancel_idle(core);
  core.busy = true;
}

Busy::~Busy() {
  core.busy = false;
  update_idle(core);
}

void on_context_state(pa_context* c, void* user) {
  auto* core = static_cast<PulseCore*>(user);
  const pa_context_state_t st = pa().context_get_state(c);
  // Gone while a track sounds: the output is lost. At rest, or while a command's stream is
  // still being made or already being deleted, it is only reached again later.
  if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && any_sounding(*core))
    core->lost.store(true);
  pa().threaded_mainloop_signal(core->loop, 0);
}

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
  auto* core = static_cast<PulseCore*>(user);
  if (info) {
    core->server_format = info->sample_spec;
    core->server_known = true;
  }
  pa().threaded_mainloop_signal(core->loop, 0);
}

// Connects unless connected; false with the error text when the server cannot be reached by
// the deadline (`timed_out` set when it took the connection and then said nothing).
bool connect(PulseCore& core, pa_usec_t until, std::string& error, bool* timed_out = nullptr) {
  if (core.context) {
    if (pa().context_get_state(core.context) == PA_CONTEXT_READY) return true;
    discard_connection(core);  // it failed at rest
  }
  core.context = pa().context_new(core.api, "Kestrune");
  if (!core.context) {
    error = "pa_context_new failed";
    return false;
  }
  pa().context_set_state_callback(core.context, &on_context_state, &core);
  // A server that is not running is not started for us: SDL then tries the other outputs.
  if (pa().context_connect(core.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = server_error(core.context);
    discard_connection(core);
    return false;
  }
  const auto state = [&] { return pa().context_get_state(core.context); };
  const bool settled = wait_until(core, until, [&] {
    return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state());
  });
  if (state() != PA_CONTEXT_READY) {
    error = settled ? server_error(core.context) : kNoAnswer;
    if (!settled && timed_out) *timed_out = true;
    discard_connection(core);
    return false;
  }
  // The server's channel count is learnt once, at the first connection.
  if (core.server_known) return true;
  if (!wait_for(core, pa().context_get_server_info(core.context, &on_server_info, &core), until)) {
    error = pa().context_get_state(core.context) == PA_CONTEXT_READY ? kNoAnswer
                                                                      : server_error(core.context);
    if (timed_out) *timed_out = true;
    discard_connection(core);
    return false;
  }
  return true;
}

// ---- sink ----

PulseSink::~PulseSink() {
  if (!core_->loop) {  // the output went first and took the connection with it
    core_->sinks.erase(this);
    return;
  }
  LoopLock lock(core_->loop);
  Busy busy(*core_);
  decoder_.reset();
  close_stream(deadline());
  core_->sinks.erase(this);
}

Result<void> PulseSink::append(std::unique_ptr<AudioDecoder> track) {
  // Nothing to play: over as it starts. A stream would end only once the server had
  // confirmed its drain, which may come before or after the next question about the track.
  if (track->empty()) {
    finished_.store(true);
    return ok_result();
  }
  LoopLock lock(core_->loop);
  Busy busy(*core_);
  decoder_ = std::move(track);
  // The track's own samples where the server takes them as they are; float when folded.
  if (in_buf_.empty()) {
    switch (decoder_->samples()) {
      case AudioDecoder::Samples::Int16: format_.format = PA_SAMPLE_S16NE; break;
      case AudioDecoder::Samples::Int32: format_.format = PA_SAMPLE_S32NE; break;
      case AudioDecoder::Samples::Float: format_.format = PA_SAMPLE_FLOAT32NE; break;
    }
    frame_bytes_ = pa().frame_size(&format_);
  }
  auto opened = open_stream(deadline());
  if (!opened.ok()) {
    decoder_.reset();
    finished_.store(true);
  }
  return opened;
}

// A stream from the decoder's frame on, ready on the server; "无法创建播放器: {}" otherwise.
Result<void> PulseSink::open_stream(pa_usec_t until) {
  std::string why;
  if (!connect(*core_, until, why)) return sink_error(why);
  pa_channel_map map{};
  if (!pa().channel_map_init_extend(&map, format_.channels, PA_CHANNEL_MAP_WAVEEX))
    return sink_error(pa().strerror(PA_ERR_INVALID));
  stream_ = pa().stream_new(core_->context, "track", &format_, &map);
  if (!stream_) return sink_error(server_error(core_->context));
  closing_ = false;
  drained_ = false;
  stream_start_ = written_;
  resume_frame_ = written_;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(bytes_for_ms(kTargetMs));
  // The server starts the stream once its whole target is there. A sink may mix as far ahead
  // as the target (a null sink or a device with timer scheduling does): a stream that starts
  // on less runs dry at once, and what the sink mixed meanwhile is lost when it is refilled.
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  pa().stream_set_state_callback(stream_, &PulseSink::on_state, this);
  pa().stream_set_write_callback(stream_, &PulseSink::on_write, this);
  if (pa().stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr,
                                   nullptr) < 0) {
    why = server_error(core_->context);
    forget_stream();
    return sink_error(why);
  }
  pa_stream* s = stream_;
  const bool settled = wait_until(*core_, until, [&] {
    const pa_stream_state_t st = pa().stream_get_state(s);
    return st != PA_STREAM_CREATING && st != PA_STREAM_UNCONNECTED;
  });
  if (!settled) {
    // The server may yet create it: only the end of the connection is sure to remove it.
    discard_connection(*core_);
    return sink_error(kNoAnswer);
  }
  if (pa().stream_get_state(s) != PA_STREAM_READY) {
    why = server_error(core_->context);
    forget_stream();
    return sink_error(why);
  }
  return ok_result();
}

// Deletes the stream on the server and waits until it is gone.
void PulseSink::close_stream(pa_usec_t until) {
  if (!stream_) return;
  cancel_drain();
  pa().stream_set_write_callback(stream_, nullptr, nullptr);
  if (stream_ready()) {
    closing_ = true;
    pa_stream* s = stream_;
    if (pa().stream_disconnect(s) < 0 ||
        !wait_until(*core_, until, [&] { return pa().stream_get_state(s) != PA_STREAM_READY; })) {
      discard_connection(*core_);  // which deletes it for sure
      return;
    }
  }
  forget_stream();
}

Result<void> PulseSink::set_paused(bool paused) {
  LoopLock lock(core_->loop);
  Busy busy(*core_);
  if (paused == paused_) return ok_result();
  if (paused) {
    pause(deadline());
    return ok_result();
  }
  return resume(deadline());
}

void PulseSink::cork_played_out() {
  if (!stream_ready()) return;
  pa_operation* op = pa().stream_cork(stream_, 1, nullptr, nullptr);
  if (op) pa().operation_unref(op);
}

// Silence at once: cork, and drop what the server still holds; then go back in the track to
// the frame the server has played, so that resuming goes on from there. A server that does
// not answer loses the connection, which silences it as surely.
void PulseSink::pause(pa_usec_t until) {
  paused_ = true;
  resume_frame_ = written_;
  if (!stream_ready()) return;
  if (finished_.load()) {
    if (!wait_for(*core_, pa().stream_cork(stream_, 1, &signal_stream_op, core_.get()), until))
      discard_connection(*core_);
    return;
  }
  holding_ = true;
  cancel_drain();
  pa_operation* cork = pa().stream_cork(stream_, 1, &signal_stream_op, core_.get());
  pa_operation* flush = pa().stream_flush(stream_, &signal_stream_op, core_.get());
  const bool corked = wait_for(*core_, cork, until);
  const bool flushed = wait_for(*core_, flush, until);
  if (!corked || !flushed || !stream_ready()) {
    holding_ = false;
    discard_connection(*core_);
    return;
  }
  if (wait_for(*core_, pa().stream_update_timing_info(stream_, &signal_stream_op, core_.get()),
               until)) {
    const pa_timing_info* ti = pa().stream_get_timing_info(stream_);
    if (ti && !ti->read_index_corrupt && ti->read_index >= 0 && decoder_) {
      const std::uint64_t played = std::min(
          stream_start_ + static_cast<std::uint64_t>(ti->read_index) / frame_bytes_, written_);
      if (decoder_->seek(played)) {
        written_ = played;
        resume_frame_ = played;
        drained_ = false;
      }
    }
  }
  holding_ = false;
  if (!stream_ready()) return;
  // Refill the flushed buffer now, while corked, so that resuming is heard at once.
  const std::size_t writable = pa().stream_writable_size(stream_);
  if (writable != static_cast<std::size_t>(-1)) feed(writable);
}

// Goes on from the frame last heard: uncorked, or on a new stream when the old one went at
// rest. "无法创建播放器: {}" when the server cannot take it; the track stays paused then.
Result<void> PulseSink::resume(pa_usec_t until) {
  if (finished_.load()) {  // played out: it stays corked
    paused_ = false;
    return ok_result();
  }
  if (stream_ready()) {
    if (wait_for(*core_, pa().stream_cork(stream_, 0, &signal_stream_op, core_.get()), until) &&
        stream_ready()) {
      paused_ = false;
      return ok_result();
    }
    if (pa().rtclock_now() >= until) {
      discard_connection(*core_);
      return sink_error(kNoAnswer);
    }
  }
  forget_stream();
  auto opened = open_stream(until);
  if (!opened.ok()) return opened;
  paused_ = false;
  return ok_result();
}

void PulseSink::on_state(pa_stream* s, void* self) {
  auto* sink = static_cast<PulseSink*>(self);
  const pa_stream_state_t st = pa().stream_get_state(s);
  if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !sink->closing_) {
    // Nothing more is heard from it; a paused track takes a new stream when it goes on.
    if (!sink->paused_) sink->finished_.store(true);
    update_idle(*sink->core_);
  }
  pa().threaded_mainloop_signal(sink->core_->loop, 0);
}

void PulseSink::on_write(pa_stream*, std::size_t nbytes, void* self) {
  auto* sink = static_cast<PulseSink*>(self);
  // Nothing may leave the mainloop thread: a fault counts as a lost output, which ends the
  // engine at its next command, instead of ending the process.
  try {
    sink->feed(nbytes);
  } catch (...) {
    sink->core_->lost.store(true);
    sink->drained_ = true;
    sink->finished_.store(true);
    sink->cork_played_out();
  }
}

void PulseSink::on_drained(pa_stream*, int success, void* self) {
  auto* sink = static_cast<PulseSink*>(self);
  if (sink->drain_) {
    pa().operation_unref(sink->drain_);
    sink->drain_ = nullptr;
  }
  if (!success) return;
  sink->finished_.store(true);
  // Played out: corked, the server has nothing more to mix for it.
  sink->cork_played_out();
  update_idle(*sink->core_);
}

// Mainloop thread (or the engine thread holding the mainloop lock): decodes up to `nbytes`
// into the stream.
void PulseSink::feed(std::size_t nbytes) {
  if (holding_ || drained_ || !decoder_ || !stream_) return;
  while (nbytes >= frame_bytes_) {
    void* buf = nullptr;
    std::size_t len = nbytes;
    if (pa().stream_begin_write(stream_, &buf, &len) < 0 || !buf) return;
    std::size_t frames = len / frame_bytes_;
    if (!in_buf_.empty()) frames = std::min(frames, kChunkFrames);
    std::size_t n = 0;
    if (in_buf_.empty()) {
      switch (format_.format) {
        case PA_SAMPLE_S16NE: n = decoder_->read(static_cast<std::int16_t*>(buf), frames); break;
        case PA_SAMPLE_S32NE: n = decoder_->read(static_cast<std::int32_t*>(buf), frames); break;
        default: n = decoder_->read(static_cast<float*>(buf), frames); break;
      }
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
      if (!drain_) {
        finished_.store(true);
        cork_played_out();
        update_idle(*core_);
      }
      return;
    }
    if (pa().stream_write(stream_, buf, n * frame_bytes_, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      pa().stream_cancel_write(stream_);
      return;  // the stream is failing; its state callback says so
    }
    written_ += n;
    nbytes -= std::min(nbytes, n * frame_bytes_);
  }
}

// ---- output ----

class PulseOutput final : public AudioOutput {
 public:
  explicit PulseOutput(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {}

  ~PulseOutput() override {
    {
      LoopLock lock(core_->loop);
      core_->busy = true;
      discard_connection(*core_);
      for (PulseSink* s : core_->sinks) s->release_decoder();
    }
    pa().threaded_mainloop_stop(core_->loop);
    pa().threaded_mainloop_free(core_->loop);
    core_->loop = nullptr;
  }

  bool lost() const override { return core_->lost.load(); }

  Result<std::unique_ptr<AudioSink>> create_sink(int rate, int channels) override {
    if (channels <= 0) return CoreError::audio("无法创建播放器: no channels");
    std::uint8_t server_channels = 2;
    {
      LoopLock lock(core_->loop);
      server_channels = std::max<std::uint8_t>(core_->server_format.channels, 1);
    }
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32NE;
    format.rate = static_cast<std::uint32_t>(rate);
    format.channels = static_cast<std::uint8_t>(channels > kMaxStreamChannels ? server_channels : channels);
    if (rate <= 0 || !pa().sample_spec_valid(&format))
      return CoreError::audio(std::string("无法创建播放器: ") + pa().strerror(PA_ERR_INVALID));
    return std::unique_ptr<AudioSink>(new PulseSink(core_, format, channels));
  }

 private:
  std::shared_ptr<PulseCore> core_;
};

}  // namespace

Result<std::unique_ptr<AudioOutput>> open_pulse_output() {
  using Opened = std::unique_ptr<AudioOutput>;
  if (!load_pulse()) return Opened();
  auto core = std::make_shared<PulseCore>();
  core->server_format.channels = 2;
  core->loop = pa().threaded_mainloop_new();
  if (!core->loop) return Opened();
  pa().threaded_mainloop_set_name(core->loop, "kestrune-pulse");
  core->api = pa().threaded_mainloop_get_api(core->loop);
  if (pa().threaded_mainloop_start(core->loop) < 0) {
    pa().threaded_mainloop_free(core->loop);
    return Opened();
  }
  std::string error;
  bool stuck = false;
  bool ready = false;
  {
    LoopLock lock(core->loop);
    // Connected now, to prove that a server answers; closed again after the linger, like
    // after a Stop.
    Busy busy(*core);
    ready = connect(*core, deadline(), error, &stuck);
  }
  if (ready) return Opened(std::make_unique<PulseOutput>(std::move(core)));
  pa().threaded_mainloop_stop(core->loop);
  pa().threaded_mainloop_free(core->loop);
  if (stuck) return CoreError::audio(error);
  return Opened();
}

}  // namespace kestrune::core
