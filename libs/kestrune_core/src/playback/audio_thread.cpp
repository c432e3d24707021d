#include "kestrune/core/playback/audio_thread.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "playback/audio_thread_internal.hpp"

namespace kestrune::core {
namespace {

void release_sink(PlaybackState& st) {
  st.sink.reset();
  st.paused = false;
}

Result<void> load(PlaybackState& st, const std::filesystem::path& path) {
  auto track = AudioDecoder::open(path);
  if (!track.ok()) return std::move(track).error();
  track.value().reset();  // only proves that the file opens and decodes
  release_sink(st);
  st.track_path = path;
  return ok_result();
}

bool sink_finished(const PlaybackState& st) { return st.sink && st.sink->finished(); }

// A device that went away cannot be told from a working one by what it takes; end the
// engine instead of queueing sound that nobody plays.
void check_output(const PlaybackState& st) {
  if (st.output_stream->lost()) throw std::runtime_error("the audio output device was lost");
}

}  // namespace

Result<void> play_from_start(PlaybackState& st) {
  if (!st.track_path) return CoreError::audio("尚未加载曲目");
  auto track = AudioDecoder::open(*st.track_path);
  if (!track.ok()) return std::move(track).error();
  release_sink(st);
  auto& decoder = track.value();
  auto sink = AudioSink::create(st.output_handle, decoder->sample_rate(), decoder->channels());
  if (!sink.ok()) return std::move(sink).error();
  auto appended = sink.value()->append(std::move(decoder));
  if (!appended.ok()) return std::move(appended).error();
  st.sink = std::move(sink.value());
  st.paused = false;
  return ok_result();
}

AudioReply audio_handle_command(PlaybackState& st, const AudioCmd& cmd) {
  Result<void> r;
  switch (cmd.kind) {
    case AudioCmd::Load:
      r = load(st, cmd.path);
      break;
    case AudioCmd::Play:
      r = play_from_start(st);
      break;
    case AudioCmd::Pause:
      if (st.sink) {
        (void)st.sink->set_paused(true);  // silences, whatever the output says
        st.paused = true;
      }
      break;
    case AudioCmd::Toggle:
      if (!st.sink) {
        r = play_from_start(st);
      } else if (st.paused) {
        // An output that cannot go on says so, and the track stays paused.
        r = st.sink->set_paused(false);
        if (r.ok()) st.paused = false;
      } else if (sink_finished(st)) {
        r = play_from_start(st);
      } else {
        (void)st.sink->set_paused(true);
        st.paused = true;
      }
      break;
    case AudioCmd::Stop:
      release_sink(st);
      break;
    case AudioCmd::IsPlaying:
      return AudioReply::playing(st.sink && !st.paused && !st.sink->finished());
    case AudioCmd::Shutdown:
      break;  // handled by the loop
  }
  if (!r.ok()) return AudioReply::err(std::move(r).error());
  return AudioReply::ok();
}

void audio_thread_main(Receiver<AudioCmd> cmd_rx, Sender<AudioReply> reply_tx,
                       const AudioCommandHook& before_command) {
  auto opened = AudioOutput::open();
  if (!opened) {
    (void)reply_tx.send(AudioReply::err(CoreError::audio("无法打开音频输出: " + opened.error().message())));
    reply_tx = Sender<AudioReply>();
    cmd_rx = Receiver<AudioCmd>();
    return;
  }

  PlaybackState st;
  st.output_stream = std::move(opened).value();
  st.output_handle = st.output_stream->handle();

  for (;;) {
    // Sound is made on the output's own threads: between commands this thread only waits.
    auto next = cmd_rx.recv();
    if (!next.ok()) break;  // every sender is gone
    const AudioCmd& cmd = next.value();
    if (before_command) before_command(cmd);
    if (cmd.kind == AudioCmd::Shutdown) break;
    check_output(st);
    (void)reply_tx.send(audio_handle_command(st, cmd));
  }

  // Output first: all sound stops and the device thread is waited for.
  st.output_stream.reset();
  st.output_handle = OutputHandle{};
  st.sink.reset();
  st.track_path.reset();
  reply_tx = Sender<AudioReply>();
  cmd_rx = Receiver<AudioCmd>();
}

void audio_thread_entry(AudioThreadStart start) noexcept {
  AudioThreadOutcome outcome;
  try {
    audio_thread_main(std::move(start.cmd_rx), std::move(start.reply_tx), start.before_command);
  } catch (const std::exception& e) {
    outcome.ended = CoreError::internal(e.what());
  } catch (...) {
    outcome.ended = CoreError::internal("unknown fault");
  }
  release_output_thread_data();
  if (start.result) *start.result = std::move(outcome);
}

}  // namespace kestrune::core
