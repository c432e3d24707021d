#include "kestrune/core/playback/audio_engine.hpp"

#include <string>

namespace kestrune::core {

AudioEngine& AudioEngine::operator=(AudioEngine&& o) noexcept {
  if (this != &o) {
    shut_down();
    cmd_tx = std::move(o.cmd_tx);
    reply_rx = std::move(o.reply_rx);
    thread = std::move(o.thread);
    reply_limit = o.reply_limit;
  }
  return *this;
}

AudioEngine::~AudioEngine() { shut_down(); }

void AudioEngine::shut_down() noexcept {
  // The send fails when the engine has already ended; nothing to do then.
  (void)cmd_tx.send(AudioCmd::Shutdown);
  // Releasing the last sender also ends the engine's loop on its own.
  cmd_tx = Sender<AudioCmd>();
  reply_rx = Receiver<AudioReply>();
  if (thread.joinable()) thread.detach();
}

AudioEngine AudioEngine::start(AudioEngineOptions options) {
  auto [cmd_tx, cmd_rx] = channel<AudioCmd>();
  auto [reply_tx, reply_rx] = channel<AudioReply>();
  AudioThreadStart start{std::move(cmd_rx), std::move(reply_tx), std::move(options.before_command),
                         std::move(options.result)};
  // std::thread throws std::system_error when the system refuses a new thread.
  std::thread t(audio_thread_entry, std::move(start));
  return AudioEngine(std::move(cmd_tx), std::move(reply_rx), std::move(t));
}

Result<void> audio_request(AudioEngine& engine, AudioCmd cmd) {
  if (!engine.cmd_tx.send(std::move(cmd))) {
    return CoreError::audio(std::string("音频线程已退出: ") + kChannelSendClosedText);
  }
  auto reply = engine.reply_rx.recv_timeout(engine.reply_limit);
  if (!reply.ok()) {
    if (reply.timed_out()) return CoreError::audio("音频操作超时（请重试或重启 App）");
    return CoreError::audio(std::string("音频线程无响应: ") + kChannelRecvClosedText);
  }
  switch (reply.value().kind) {
    case AudioReply::Ok: return ok_result();
    // The engine's error, shown whole inside the link's own.
    case AudioReply::Err:
      if (reply.value().error) return CoreError::audio(reply.value().error->display());
      break;
    case AudioReply::Playing: break;
  }
  return CoreError::audio("音频线程响应异常");
}

bool audio_is_playing(AudioEngine& engine, std::chrono::milliseconds wait) {
  if (!engine.cmd_tx.send(AudioCmd::IsPlaying)) return false;
  auto reply = engine.reply_rx.recv_timeout(wait);
  return reply.ok() && reply.value().kind == AudioReply::Playing && reply.value().flag;
}

}  // namespace kestrune::core
