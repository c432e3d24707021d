#pragma once
// Helpers for the audio tests: temp folders, fixture files made with sox and lame, an engine
// on SDL's disk driver whose thread the test joins, and readers for what came out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/core/playback/audio_engine.hpp"
#include "kestrune/core/playback/audio_thread.hpp"
#include "kestrune/core/channel.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"
#include "kestrune/test_support/wav.hpp"

namespace kestrune::core::audio_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::TempDir;

inline std::string quote(const fs::path& p) { return test_support::shell_quote(p); }

inline void run(const std::string& command) {
  if (!test_support::shell_ok(command)) throw std::runtime_error("command failed: " + command);
}

// Frame i of an index-coded track: left 1 + i % kIndexBase, right 1 + i / kIndexBase, as
// 16-bit samples. No frame is silent, and every frame names its own position.
inline constexpr int kIndexBase = 30000;

// A 16-bit stereo 48 kHz WAV file of `frames` index-coded frames, converted by sox.
inline fs::path make_index_wav(const fs::path& dir, const std::string& name, int frames) {
  const fs::path raw = dir / (name + ".raw");
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < frames; ++i) {
      const std::int16_t s[2] = {static_cast<std::int16_t>(1 + i % kIndexBase),
                                 static_cast<std::int16_t>(1 + i / kIndexBase)};
      out.write(reinterpret_cast<const char*>(s), sizeof s);
    }
  }
  const fs::path wav = dir / name;
  run("sox -t raw -r 48000 -e signed-integer -b 16 -c 2 -L " + quote(raw) + " -t wav " +
      quote(wav));
  fs::remove(raw);
  return wav;
}

// A tone that never touches zero (a sine riding on an offset), made by sox.
inline fs::path make_tone_wav(const fs::path& dir, const std::string& name, double seconds,
                              int rate, int channels) {
  const fs::path wav = dir / name;
  run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
      " -b 16 -t wav " + quote(wav) + " synth " + std::to_string(seconds) +
      " sine 440 vol 0.3 dcshift 0.5");
  return wav;
}

// An MP3 file encoded by lame from a sox tone.
inline fs::path make_mp3(const fs::path& dir, const std::string& name, double seconds) {
  const fs::path wav = dir / (name + ".src.wav");
  run("sox -n -r 44100 -c 2 -b 16 -t wav " + quote(wav) + " synth " + std::to_string(seconds) +
      " sine 440 vol 0.5");
  const fs::path mp3 = dir / name;
  run("lame --quiet -b 128 " + quote(wav) + " " + quote(mp3));
  fs::remove(wav);
  return mp3;
}

// The disk driver's file: float32 stereo frames.
struct Frame {
  float l, r;
  bool silent() const { return l == 0.0f && r == 0.0f; }
};

inline std::vector<Frame> read_output(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Frame> frames(bytes.size() / sizeof(Frame));
  // An empty file (the device not yet open) gives no frames; memcpy of null is undefined.
  if (!frames.empty()) std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(Frame));
  return frames;
}

inline std::vector<Frame> non_silent(const std::vector<Frame>& frames) {
  std::vector<Frame> out;
  for (const Frame& f : frames)
    if (!f.silent()) out.push_back(f);
  return out;
}

// The index of an index-coded frame after the exact 16-bit to float conversion; -1 when the
// frame is not exactly such a sample.
inline long frame_index(const Frame& f) {
  const double l = f.l * 32768.0, r = f.r * 32768.0;
  if (l != std::floor(l) || r != std::floor(r) || l < 1 || r < 1) return -1;
  return static_cast<long>(l - 1) + static_cast<long>(r - 1) * kIndexBase;
}

inline std::vector<long> indices(const std::vector<Frame>& frames) {
  std::vector<long> out;
  for (const Frame& f : non_silent(frames)) out.push_back(frame_index(f));
  return out;
}

// Runs of consecutive indices, as [first, last] pairs.
inline std::vector<std::pair<long, long>> runs(const std::vector<long>& idx) {
  std::vector<std::pair<long, long>> out;
  for (long i : idx) {
    if (!out.empty() && out.back().second + 1 == i) out.back().second = i;
    else out.emplace_back(i, i);
  }
  return out;
}

// SDL reads its driver settings when the output opens; they are process-wide, so a test
// process runs one engine at a time and each engine gets its own output file.
inline void use_disk_output(const fs::path& file) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIODELAY", "5", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
}

// Waits (bounded) until `done()` holds.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An engine whose thread the test owns and joins, so that its output file is complete and
// the next engine of the process starts on a closed output.
struct TestEngine {
  AudioEngine link;
  std::thread thread;
  std::shared_ptr<AudioThreadOutcome> outcome = std::make_shared<AudioThreadOutcome>();

  explicit TestEngine(AudioCommandHook hook = {}) {
    auto [cmd_tx, cmd_rx] = channel<AudioCmd>();
    auto [reply_tx, reply_rx] = channel<AudioReply>();
    thread = std::thread(audio_thread_entry, AudioThreadStart{std::move(cmd_rx), std::move(reply_tx),
                                                              std::move(hook), outcome});
    link = AudioEngine(std::move(cmd_tx), std::move(reply_rx), std::thread());
  }
  ~TestEngine() { finish(); }

  // One raw exchange on the channels, for checking the engine's replies themselves.
  AudioReply ask(AudioCmd cmd) {
    EXPECT_TRUE(link.cmd_tx.send(std::move(cmd)));
    auto r = link.reply_rx.recv_timeout(10s);
    EXPECT_TRUE(r.ok()) << "no reply";
    return r.ok() ? std::move(r).value() : AudioReply::err(CoreError::internal("<no reply>"));
  }

  bool playing() { return ask(AudioCmd::IsPlaying) == AudioReply::playing(true); }

  // Waits until the track has played out (or the limit passes).
  bool wait_until_silent(std::chrono::milliseconds limit = 20s) {
    return wait_until([this] { return !playing(); }, limit);
  }

  // Shuts the engine down and waits for its thread.
  void finish() {
    link = AudioEngine();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace kestrune::core::audio_test

namespace kestrune::core::audio_test {

// A 16-bit 48 kHz WAV file in which channel c holds the constant sample values[c], made by
// sox (which writes WAVE_FORMAT_EXTENSIBLE for more than two channels).
inline fs::path make_constant_wav(const fs::path& dir, const std::string& name, int frames,
                                  const std::vector<std::int16_t>& values) {
  const fs::path raw = dir / (name + ".raw");
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < frames; ++i)
      out.write(reinterpret_cast<const char*>(values.data()),
                static_cast<std::streamsize>(values.size() * sizeof(std::int16_t)));
  }
  const fs::path wav = dir / name;
  run("sox -t raw -r 48000 -e signed-integer -b 16 -c " + std::to_string(values.size()) +
      " -L " + quote(raw) + " -t wav " + quote(wav));
  fs::remove(raw);
  return wav;
}

// Names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.push_back(name);
  }
  return out;
}

// Whether a thread of this process has a name that begins with `prefix`.
inline bool has_thread(const std::string& prefix) {
  for (const auto& n : thread_names())
    if (n.rfind(prefix, 0) == 0) return true;
  return false;
}

// Whether SDL runs a device thread ("SDLAudioP1", ...) for an open output device.
inline bool device_thread_running() { return has_thread("SDLAudioP"); }

// Waits (bounded) until SDL's device thread runs under its own name. Right after the device
// opens, the thread may not have named itself yet, and the device would pass for closed.
inline bool wait_until_device_thread_named(std::chrono::milliseconds limit = 20s) {
  return wait_until(device_thread_running, limit);
}

// Waits (bounded) until SDL's device thread is gone, that is the device is closed.
inline bool wait_until_device_closed(std::chrono::milliseconds limit = 20s) {
  return wait_until([] { return !device_thread_running(); }, limit);
}

// Context switches of one thread of this process so far; every wake-up of a blocked thread
// counts one.
inline long context_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// Holds the engine in a command until the test opens it; opened at the latest when it goes out
// of scope, so that a failed test never leaves the engine thread waiting.
class EngineGate {
 public:
  EngineGate() = default;
  EngineGate(const EngineGate&) = delete;
  EngineGate& operator=(const EngineGate&) = delete;
  ~EngineGate() { open(); }

  void open() {
    {
      std::lock_guard lk(state_->mutex);
      state_->open = true;
    }
    state_->opened.notify_all();
  }
  // Runs on the engine thread; the bound is a safety net only.
  std::function<void()> waiter() const {
    return [state = state_] {
      std::unique_lock lk(state->mutex);
      state->opened.wait_for(lk, std::chrono::seconds(60), [&] { return state->open; });
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Tracks of no frames and of a few, on whatever output the engine opens: each is seen to end
// after Play, after the Toggle that plays the ended track again, and after a Pause sent right
// behind Play and the Toggle that goes on. One of no frames never sounds, so the engine holds
// it as playing at no moment: the play-state question sent at once behind Play or that Toggle
// (as the pedal's toggle sends it) is answered false, round after round.
inline void expect_short_tracks_end(const fs::path& dir) {
  for (const int frames : {0, 1, 2, 7}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    const fs::path wav = dir / ("frames" + std::to_string(frames) + ".wav");
    test_support::write_wav(wav, std::vector<std::int16_t>(2 * static_cast<std::size_t>(frames), 12000),
                            44100, 2);
    TestEngine e;
    ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
    const int rounds = frames == 0 ? 10 : 1;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
      if (frames == 0) {
        EXPECT_FALSE(e.playing()) << "held as playing right after Play";
      }
      EXPECT_TRUE(e.wait_until_silent(20s)) << "the end was not seen after Play";
      ASSERT_EQ(e.ask(AudioCmd::Toggle), AudioReply::ok());  // ended: it plays again
      if (frames == 0) {
        EXPECT_FALSE(e.playing()) << "held as playing right after Toggle";
      }
      EXPECT_TRUE(e.wait_until_silent(20s)) << "the end was not seen after Toggle";
      ASSERT_TRUE(e.link.cmd_tx.send(AudioCmd::Play));
      ASSERT_TRUE(e.link.cmd_tx.send(AudioCmd::Pause));
      for (int i = 0; i < 2; ++i) {
        auto r = e.link.reply_rx.recv_timeout(10s);
        ASSERT_TRUE(r.ok()) << "no reply";
        EXPECT_EQ(r.value(), AudioReply::ok());
      }
      EXPECT_FALSE(e.playing()) << "playing while paused";
      ASSERT_EQ(e.ask(AudioCmd::Toggle), AudioReply::ok());  // goes on
      EXPECT_TRUE(e.wait_until_silent(20s)) << "the end was not seen after Pause and Toggle";
    }
  }
}

}  // namespace kestrune::core::audio_test
