// Sound through a real PulseAudio server, on both outputs (our own PulseAudio one, chosen when
// SDL_AUDIODRIVER is not set, and SDL's pulseaudio driver): the test environment's server with
// its null sink "ci", recorded from the sink's monitor with parec; and a private server that
// goes away while a track plays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <optional>
#include <random>

#include "audio_test_support.hpp"
#include "kestrune/test_support/pulse_server.hpp"
#include "kestrune/test_support/subprocess.hpp"

namespace kestrune::core::audio_test {
namespace {

using test_support::PrivatePulse;
using test_support::shell_ok;
using test_support::stop;

// A program with its standard output in `out`; its pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out) {
  return test_support::spawn(argv, {.out = out, .err = "/dev/null"});
}

// The two ways to the server.
enum class Output { Ours, Sdl };

std::string output_name(const ::testing::TestParamInfo<Output>& info) {
  return info.param == Output::Ours ? "PulseOutput" : "SdlPulseDriver";
}

void use_pulse_output(Output which) {
  if (which == Output::Ours) unsetenv("SDL_AUDIODRIVER");
  else setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
  unsetenv("SDL_DISKAUDIOFILE");
}

bool require_pulse() {
  if (!std::getenv("KESTRUNE_PULSE") || !std::getenv("PULSE_SERVER")) {
    ADD_FAILURE() << "no PulseAudio server for this test: run it through scripts/test, which "
                     "starts one with a null sink \"ci\" and exports PULSE_SERVER and "
                     "KESTRUNE_PULSE=1";
    return false;
  }
  return true;
}

// Peak and count of clearly audible samples in 16-bit mono data.
std::pair<int, long> loudness(const fs::path& raw) {
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int peak = 0;
  long loud = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::int16_t s;
    std::memcpy(&s, &bytes[i], 2);
    const int a = std::abs(static_cast<int>(s));
    peak = std::max(peak, a);
    if (a > 3000) ++loud;
  }
  return {peak, loud};
}

// What the monitor recorder takes: 16-bit mono at 48 kHz.
constexpr long kMonitorRate = 48000;
constexpr long kMs = kMonitorRate / 1000;

// A 16-bit stereo 44.1 kHz staircase: step k (a quarter second each) holds the constant
// sample value kStepBase + k * kStepHeight, so any stretch of sound names where in the track
// it came from, through the server's resampling too.
constexpr int kStepBase = 1500, kStepHeight = 1200, kSteps = 24, kStepFrames = 44100 / 4;
fs::path make_staircase_wav(const fs::path& dir) {
  std::vector<std::int16_t> values;
  for (int k = 0; k < kSteps; ++k) {
    const auto v = static_cast<std::int16_t>(kStepBase + k * kStepHeight);
    values.insert(values.end(), 2 * kStepFrames, v);
  }
  const fs::path raw = dir / "stairs.raw";
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(std::int16_t)));
  }
  const fs::path wav = dir / "stairs.wav";
  run("sox -t raw -r 44100 -e signed-integer -b 16 -c 2 -L " + quote(raw) + " -t wav " + quote(wav));
  return wav;
}

// The step that samples [from, to) of `s` come from; -1 for none.
long step_at(const std::vector<std::int16_t>& s, long from, long to) {
  double sum = 0;
  long n = 0;
  for (long i = std::max(0L, from); i < std::min(to, static_cast<long>(s.size())); ++i, ++n)
    sum += s[static_cast<size_t>(i)];
  if (n == 0) return -1;
  return std::lround((sum / static_cast<double>(n) - kStepBase) / kStepHeight);
}

// Records the null sink's monitor into a file and follows that file as it grows, keeping the
// audible samples, each in the phase of the test during which the sink mixed it.
//
// parec and the reader lag behind the server, on a busy machine far more than the server
// itself, so a moment of the test is found in the recording by the server's clock: the null
// sink mixes at the pace of the monotonic clock and catches up after a stall, so sample i was
// mixed at start + i / rate. Every delay on the way only makes a sample arrive later, so the
// earliest arrival seen bounds that start closely from above.
struct Monitor {
  using Clock = std::chrono::steady_clock;
  static constexpr int kPhases = 3;
  pid_t parec = -1;
  std::thread reader;
  std::atomic<bool> done{false};
  std::atomic<long> received{0};
  std::vector<std::int16_t> loud[kPhases];
  std::atomic<long> loud_count[kPhases] = {};  // as loud[], readable while recording

  // A recording's latency is also the longest the sink may mix ahead of what it plays.
  explicit Monitor(const fs::path& file, const std::string& source = "ci.monitor",
                   int latency_ms = 20) {
    std::ofstream(file).close();
    parec = spawn({"parec", "-d", source, "--format=s16le", "--channels=1", "--rate=48000",
                   "--latency-msec=" + std::to_string(latency_ms), "--raw"},
                  file);
    reader = std::thread([this, file] { follow(file); });
    // An idle null sink may let a new recording wait for a second or two before it sends
    // anything (its silence included); the test starts once the recording runs.
    const auto limit = Clock::now() + 20s;
    while (received.load() == 0 && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  }
  bool recording() const { return parec > 0 && received.load() > 0; }

  // What the sink mixes from now on belongs to phase `p`.
  void begin_phase(int p) {
    std::lock_guard lock(mutex_);
    phases_.push_back({p, Clock::now()});
  }
  // The sample of the recording that the sink mixed at `t`.
  long sample_at(Clock::time_point t) const {
    const auto since = t - Clock::time_point(Clock::duration(start_.load()));
    return static_cast<long>(std::chrono::duration<double>(since).count() * kMonitorRate);
  }
  // Waits until parec has delivered what the sink mixed up to `t`; false if it has not within 20 s.
  bool delivered(Clock::time_point t) const {
    const auto limit = Clock::now() + 20s;
    while (received.load() < sample_at(t)) {
      if (Clock::now() >= limit) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Loud samples the sink mixed during [from, to), once parec has delivered them.
  long heard_between(Clock::time_point from, Clock::time_point to) const {
    EXPECT_TRUE(delivered(to)) << "parec fell 20 s behind the server";
    return heard_in(sample_at(from), sample_at(to));
  }
  // Loud samples the sink mixed from `from` on, as far as parec has delivered them.
  long heard_since(Clock::time_point from) const {
    return heard_in(sample_at(from), std::numeric_limits<long>::max());
  }
  // Stops recording once what the sink mixes in the next 300 ms (the tail of what was
  // played) has been delivered; the samples are complete afterwards.
  void finish() {
    if (!reader.joinable()) return;
    delivered(Clock::now() + 300ms);
    stop(parec);
    parec = -1;
    done = true;
    reader.join();
  }
  ~Monitor() { finish(); }

 private:
  struct Phase {
    int phase;
    Clock::time_point from;
  };

  void follow(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::int16_t buf[512];
    int current = 0;
    std::size_t next = 0;  // the first of phases_ not begun in the recording
    for (;;) {
      const bool last = done.load();
      in.read(reinterpret_cast<char*>(buf), sizeof buf);
      const auto arrived = Clock::now();
      const auto n = static_cast<long>(in.gcount() / 2);
      const long first = received.load();
      if (n > 0) {
        const auto mixed = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(first + n) / kMonitorRate));
        start_ = std::min(start_.load(), (arrived - mixed).time_since_epoch().count());
      }
      {
        std::lock_guard lock(mutex_);
        loud_per_ms_.resize(static_cast<std::size_t>((first + n) / kMs + 1), 0);
        for (long i = 0; i < n; ++i) {
          while (next < phases_.size() && first + i >= sample_at(phases_[next].from))
            current = phases_[next++].phase;
          if (std::abs(static_cast<int>(buf[i])) <= 800) continue;
          loud[current].push_back(buf[i]);
          loud_count[current] = static_cast<long>(loud[current].size());
          ++loud_per_ms_[static_cast<std::size_t>((first + i) / kMs)];
        }
      }
      received = first + n;
      if (in.gcount() == sizeof buf) continue;
      if (last) break;
      in.clear();  // at the end for now: wait for more
      std::this_thread::sleep_for(5ms);
    }
  }

  long heard_in(long from, long to) const {
    std::lock_guard lock(mutex_);
    const auto size = static_cast<long>(loud_per_ms_.size());
    long sum = 0;
    for (long ms = std::max(0L, from / kMs); ms < std::min(size, to / kMs); ++ms)
      sum += loud_per_ms_[static_cast<std::size_t>(ms)];
    return sum;
  }

  std::atomic<Clock::rep> start_{std::numeric_limits<Clock::rep>::max()};
  mutable std::mutex mutex_;  // over what follows, and loud[] while recording
  std::vector<Phase> phases_;
  std::vector<int> loud_per_ms_;  // loud samples in each millisecond of the recording
};

class PulseOutputTest : public ::testing::TestWithParam<Output> {};

TEST_P(PulseOutputTest, PauseSilencesAndToggleGoesOnWhereTheSoundHalted) {
  if (!require_pulse()) return;
  use_pulse_output(GetParam());
  TempDir dir;
  const auto wav = make_staircase_wav(dir.path());
  Monitor mon(dir / "monitor.raw");
  ASSERT_TRUE(mon.recording()) << "parec records nothing";
  {
    TestEngine e;
    ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
    ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
    std::this_thread::sleep_for(1300ms);  // some five steps in
    ASSERT_EQ(e.ask(AudioCmd::Pause), AudioReply::ok());
    mon.begin_phase(1);
    EXPECT_FALSE(e.playing());
    std::this_thread::sleep_for(2s);
    mon.begin_phase(2);
    ASSERT_EQ(e.ask(AudioCmd::Toggle), AudioReply::ok());
    EXPECT_TRUE(e.playing());
    ASSERT_TRUE(e.wait_until_silent(20s));
  }
  mon.finish();
  // What was still on its way when Pause was answered is all that may come during the pause.
  EXPECT_LT(static_cast<long>(mon.loud[1].size()), 500 * kMs) << "the pause was not silent";
  std::vector<std::int16_t> before = mon.loud[0];
  before.insert(before.end(), mon.loud[1].begin(), mon.loud[1].end());
  const auto& after = mon.loud[2];
  const auto n_before = static_cast<long>(before.size());
  const long step_before = step_at(before, n_before - 20 * kMs, n_before - 10 * kMs);
  const long step_after = step_at(after, 10 * kMs, 20 * kMs);
  EXPECT_GE(step_before, 2) << "paused too early to tell a restart from going on";
  EXPECT_LE(std::abs(step_after - step_before), 1)
      << "step before the pause " << step_before << ", after it " << step_after;
  const auto n_after = static_cast<long>(after.size());
  EXPECT_EQ(step_at(after, n_after - 20 * kMs, n_after - 10 * kMs), kSteps - 1)
      << "the end was not played";
  // Heard once each: neither a stretch skipped nor one played twice (within 100 ms).
  EXPECT_NEAR(n_before + n_after, static_cast<long>(kSteps) * kMonitorRate / 4, 100 * kMs);
}

// A six-second track, as WAV and as MP3, on a sink that mixes far ahead (the null sink goes up
// to 2 s when the recording lets it): it still plays 4 s after Play, and every step of it
// reaches the monitor once, the last one included.
TEST_P(PulseOutputTest, WholeTrackIsHeardToItsEnd) {
  if (!require_pulse()) return;
  use_pulse_output(GetParam());
  TempDir dir;
  const auto wav = make_staircase_wav(dir.path());
  const auto mp3 = dir / "stairs.mp3";
  run("lame --quiet -b 320 " + quote(wav) + " " + quote(mp3));
  for (const auto& file : {wav, mp3}) {
    SCOPED_TRACE(file.filename().string());
    Monitor mon(dir / "monitor.raw", "ci.monitor", 2000);
    ASSERT_TRUE(mon.recording()) << "parec records nothing";
    // Until the sink has settled at the recording's latency, the start of any player's stream
    // (paplay's too) may miss the monitor.
    std::this_thread::sleep_for(3s);
    {
      TestEngine e;
      ASSERT_EQ(e.ask(AudioCmd::load(file)), AudioReply::ok());
      ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
      std::this_thread::sleep_for(4s);
      EXPECT_TRUE(e.playing()) << "ended before its last two seconds";
      ASSERT_TRUE(e.wait_until_silent(20s));
    }
    std::this_thread::sleep_for(2500ms);  // the recording's own latency
    mon.finish();
    const auto& s = mon.loud[0];
    const auto n = static_cast<long>(s.size());
    std::vector<long> per_step(kSteps, 0);
    for (long i = 0; i + 10 * kMs <= n; i += 10 * kMs) {
      const long k = step_at(s, i, i + 10 * kMs);
      if (k >= 0 && k < kSteps) per_step[static_cast<size_t>(k)] += 10;
    }
    std::string off;  // steps not heard for their quarter second, with the ms heard
    for (int k = 0; k < kSteps; ++k)
      if (std::abs(per_step[static_cast<size_t>(k)] - 250) > 40)
        off += " " + std::to_string(k) + ":" + std::to_string(per_step[static_cast<size_t>(k)]);
    EXPECT_EQ(off, "") << "steps heard too little or too long";
    EXPECT_NEAR(n, static_cast<long>(kSteps) * kMonitorRate / 4, 100 * kMs);
  }
}

TEST_P(PulseOutputTest, StopSilencesTheTrack) {
  if (!require_pulse()) return;
  use_pulse_output(GetParam());
  TempDir dir;
  const auto wav = make_tone_wav(dir.path(), "long.wav", 20, 44100, 2);
  Monitor mon(dir / "monitor.raw");
  ASSERT_TRUE(mon.recording()) << "parec records nothing";
  {
    TestEngine e;
    ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
    ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(e.ask(AudioCmd::Stop), AudioReply::ok());
    mon.begin_phase(1);
    EXPECT_FALSE(e.playing());
    std::this_thread::sleep_for(2s);
  }
  mon.finish();
  EXPECT_GT(static_cast<long>(mon.loud[0].size()), 100 * kMs) << "nothing played before Stop";
  EXPECT_LT(static_cast<long>(mon.loud[1].size()), 500 * kMs) << "the track went on after Stop";
}

TEST_P(PulseOutputTest, PlayedFilesReachTheServer) {
  if (!require_pulse()) return;
  use_pulse_output(GetParam());
  TempDir dir;
  const auto mp3 = make_mp3(dir.path(), "tone.mp3", 1.0);
  const auto wav = make_tone_wav(dir.path(), "tone.wav", 1.0, 44100, 2);
  for (const auto& file : {mp3, wav}) {
    SCOPED_TRACE(file.filename().string());
    const auto rec = dir / "monitor.raw";
    const pid_t parec = spawn({"parec", "-d", "ci.monitor", "--format=s16le", "--channels=1",
                               "--rate=48000", "--latency-msec=20"},
                              rec);
    ASSERT_GT(parec, 0) << "parec did not start";
    std::this_thread::sleep_for(300ms);
    {
      TestEngine e;
      ASSERT_EQ(e.ask(AudioCmd::load(file)), AudioReply::ok());
      ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
      EXPECT_TRUE(e.playing());
      // The output asked for is the one that plays.
      EXPECT_EQ(has_thread("kestrune-pulse"), GetParam() == Output::Ours);
      // The SDL output opens its device on its own worker after Play has answered, so its
      // device thread may come a moment later.
      if (GetParam() == Output::Sdl) EXPECT_TRUE(wait_until_device_thread_named(3s));
      else EXPECT_FALSE(device_thread_running());
      EXPECT_TRUE(e.wait_until_silent(10s));
    }
    std::this_thread::sleep_for(300ms);
    stop(parec);
    const auto [peak, loud] = loudness(rec);
    EXPECT_GT(peak, 8000) << "no sound reached the server's sink";
    EXPECT_GT(loud, 48000 / 4) << "less than a quarter second of sound";
  }
}

// Tracks of other shapes: each is heard and is seen to end, also one shorter than the
// output's buffer, one with more channels than the output converts and one at 192 kHz.
TEST_P(PulseOutputTest, TracksOfEveryShapeAreHeardAndEnd) {
  if (!require_pulse()) return;
  use_pulse_output(GetParam());
  TempDir dir;
  struct Case {
    const char* name;
    std::string sox;  // the format options of the file
    double seconds;
  };
  const Case cases[] = {
      {"short.wav", "-r 44100 -c 2 -b 16", 0.12},
      {"sixteen.wav", "-r 48000 -c 16 -b 16", 0.5},
      {"hires.wav", "-r 192000 -c 2 -b 24", 0.5},
      {"float.wav", "-r 48000 -c 1 -e floating-point -b 32", 0.5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path wav = dir / k.name;
    run("sox -n " + k.sox + " -t wav " + quote(wav) + " synth " + std::to_string(k.seconds) +
        " sine 440 vol 0.3 dcshift 0.5");
    Monitor mon(dir / "monitor.raw");
    ASSERT_TRUE(mon.recording()) << "parec records nothing";
    {
      TestEngine e;
      ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
      ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
      EXPECT_TRUE(e.wait_until_silent(10s)) << "the end of the track was not seen";
    }
    mon.finish();
    const double heard = static_cast<double>(mon.loud[0].size()) / kMonitorRate;
    EXPECT_GT(heard, k.seconds * 0.6) << "only " << heard << " s heard";
    EXPECT_LT(heard, k.seconds * 1.4) << heard << " s heard";
  }
}

// A WAV with a header and no frames, and WAVs of one, two and seven frames, on a private
// server: each end is seen, every time (see expect_short_tracks_end).
TEST_P(PulseOutputTest, TracksOfNoOrAFewFramesEnd) {
  if (!require_pulse()) return;
  PrivatePulse server;
  ASSERT_TRUE(server.start()) << "private server did not start";
  use_pulse_output(GetParam());
  TempDir dir;
  expect_short_tracks_end(dir.path());
}

// A socket that takes connections and never says a word: a server that has stopped answering.
struct SilentServer {
  int fd = -1;
  fs::path path;
  explicit SilentServer(fs::path p) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
      ADD_FAILURE() << "no listening socket at " << path;
    }
  }
  ~SilentServer() {
    if (fd >= 0) close(fd);
    std::error_code ec;
    fs::remove(path, ec);
  }
};

TEST_P(PulseOutputTest, ServerThatGoesAwayWhilePlayingEndsTheEngine) {
  if (!require_pulse()) return;
  // Answering before the engine starts: a server still starting would make the output fall
  // back to another one, which nothing here takes away.
  PrivatePulse server;
  ASSERT_TRUE(server.start()) << "private server did not start";
  use_pulse_output(GetParam());
  TempDir dir;
  const auto wav = make_tone_wav(dir.path(), "long.wav", 120, 48000, 2);
  TestEngine e;
  ASSERT_TRUE(audio_request(e.link, AudioCmd::load(wav)).ok());
  // A null sink on a loaded machine may take a track far faster than it plays; the server
  // must go while ours still sounds (a server that goes at rest is only reached again).
  bool sounding = false;
  for (int i = 0; i < 10 && !sounding; ++i) {
    ASSERT_TRUE(audio_request(e.link, AudioCmd::Play).ok());
    std::this_thread::sleep_for(300ms);
    sounding = e.playing();
  }
  ASSERT_TRUE(sounding) << "the track never sounded long enough";
  server.end();
  // Within a few requests the engine has noticed and ended; none of them hangs.
  Result<void> r = ok_result();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (r.ok() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    r = audio_request(e.link, AudioCmd::Pause);
    if (r.ok()) r = audio_request(e.link, AudioCmd::Toggle);
  }
  ASSERT_FALSE(r.ok()) << "the engine never noticed the lost output";
  EXPECT_NE(r.error().message().find("音频线程"), std::string::npos) << r.error().message();
  e.thread.join();
  EXPECT_FALSE(e.outcome->ended.ok());
  Result<void> later = audio_request(e.link, AudioCmd::Stop);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), std::string("音频线程已退出: ") + kChannelSendClosedText);
}

// Pause and Stop sent right behind Play, also while the server is stopped for 200 ms (before
// the Play, or when the command comes, the track sounding): each reply comes once the server has
// done it, and from then on nothing is heard.
TEST_P(PulseOutputTest, PauseAndStopRightAfterPlaySilenceBeforeTheirReply) {
  if (!require_pulse()) return;
  PrivatePulse server;
  ASSERT_TRUE(server.start()) << "private server did not start";
  use_pulse_output(GetParam());
  TempDir dir;
  const auto wav = make_tone_wav(dir.path(), "long.wav", 10, 44100, 2);
  enum class Freeze { None, BeforePlay, AtCommand };
  struct Case {
    const char* name;
    AudioCmd::Kind cmd;
    Freeze freeze;
  };
  const Case cases[] = {
      {"pause", AudioCmd::Pause, Freeze::None},
      {"stop", AudioCmd::Stop, Freeze::None},
      {"pause, server stopped before play", AudioCmd::Pause, Freeze::BeforePlay},
      {"stop, server stopped before play", AudioCmd::Stop, Freeze::BeforePlay},
      {"pause, server stopped at the pause", AudioCmd::Pause, Freeze::AtCommand},
      {"stop, server stopped at the stop", AudioCmd::Stop, Freeze::AtCommand},
  };
  Monitor mon(dir / "monitor.raw", "own.monitor");
  ASSERT_TRUE(mon.recording()) << "parec records nothing";
  TestEngine e;
  ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto reply = [&] {
      auto r = e.link.reply_rx.recv_timeout(10s);
      return r.ok() ? std::move(r).value() : AudioReply::err(CoreError::internal("<no reply>"));
    };
    if (k.freeze == Freeze::BeforePlay) server.freeze();
    const auto play_sent = Monitor::Clock::now();
    ASSERT_TRUE(e.link.cmd_tx.send(AudioCmd::Play));
    if (k.freeze == Freeze::AtCommand) {
      EXPECT_EQ(reply(), AudioReply::ok());
      const auto limit = Monitor::Clock::now() + 20s;
      while (mon.heard_since(play_sent) < 20 * kMs && Monitor::Clock::now() < limit)
        std::this_thread::sleep_for(5ms);
      ASSERT_GE(mon.heard_since(play_sent), 20 * kMs) << "the track never sounded";
      server.freeze();
    }
    ASSERT_TRUE(e.link.cmd_tx.send(k.cmd));
    // The server stays stopped for 200 ms after the command has gone.
    std::thread thaw;
    if (k.freeze != Freeze::None) {
      thaw = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        server.thaw();
      });
    }
    if (k.freeze != Freeze::AtCommand) {
      EXPECT_EQ(reply(), AudioReply::ok());
    }
    EXPECT_EQ(reply(), AudioReply::ok());
    const auto replied = Monitor::Clock::now();
    if (thaw.joinable()) thaw.join();
    EXPECT_FALSE(e.playing());
    // The reply's place in the recording is found a little early (by parec's least delay), so
    // the last of what was mixed before it may count. SDL's driver flushes nothing: a server
    // stopped at the command still plays the device buffer (2048 frames) SDL had handed it.
    const long slack = GetParam() == Output::Sdl && k.freeze == Freeze::AtCommand ? 43 * kMs : 0;
    EXPECT_LT(mon.heard_between(replied, replied + 800ms), 60 * kMs + slack)
        << "sound after the reply";
  }
}

// Thirty Plays each followed at once by Stop, Load or another Play: no stream of ours stays on
// the server beyond the one that plays, and once all is quiet for longer than the output's
// linger no stream is left there, and our own output holds no connection either.
TEST_P(PulseOutputTest, QuickCommandsLeaveNoStreamBehindAndRestHoldsNoConnection) {
  if (!require_pulse()) return;
  PrivatePulse server;
  ASSERT_TRUE(server.start()) << "private server did not start";
  use_pulse_output(GetParam());
  TempDir dir;
  const auto wav = make_tone_wav(dir.path(), "tone.wav", 5, 44100, 2);
  TestEngine e;
  ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  const AudioCmd followers[] = {AudioCmd::Stop, AudioCmd::load(wav), AudioCmd::Play};
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const AudioCmd& next = followers[i % 3];
    ASSERT_TRUE(e.link.cmd_tx.send(AudioCmd::Play));
    ASSERT_TRUE(e.link.cmd_tx.send(next));
    for (int r = 0; r < 2; ++r) {
      auto got = e.link.reply_rx.recv_timeout(10s);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), AudioReply::ok());
    }
    const int streams = server.count("sink-inputs");
    if (GetParam() == Output::Ours) {
      EXPECT_EQ(streams, next.kind == AudioCmd::Play ? 1 : 0);
    } else {
      EXPECT_LE(streams, 1);  // SDL's device stream, open until it lingers out
    }
  }
  ASSERT_EQ(e.ask(AudioCmd::Stop), AudioReply::ok());
  int streams = -1, clients = -1;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    streams = server.count("sink-inputs");
    clients = server.count("clients");
    if (streams == 0 && (clients == 0 || GetParam() == Output::Sdl)) break;
  }
  EXPECT_EQ(streams, 0);
  // SDL's driver keeps a connection of its own for device changes; ours keeps none.
  if (GetParam() == Output::Ours) {
    EXPECT_EQ(clients, 0) << "still connected at rest";
  }
  // Others can play.
  EXPECT_TRUE(shell_ok("paplay " + quote(wav.string())));
  EXPECT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  EXPECT_TRUE(e.playing());
}

// The server restarted while we rest, with a track paused and with one stopped: the next
// Toggle goes on where the sound halted and the next Play starts the track, both heard.
TEST_P(PulseOutputTest, ServerRestartedAtRestIsReachedAgain) {
  if (!require_pulse()) return;
  PrivatePulse server;
  ASSERT_TRUE(server.start()) << "private server did not start";
  use_pulse_output(GetParam());
  TempDir dir;
  const auto wav = make_staircase_wav(dir.path());
  TestEngine e;
  ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  long step_paused = -1;
  {
    Monitor mon(dir / "monitor.raw", "own.monitor");
    ASSERT_TRUE(mon.recording()) << "parec records nothing";
    ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
    std::this_thread::sleep_for(800ms);  // some three steps in
    ASSERT_EQ(e.ask(AudioCmd::Pause), AudioReply::ok());
    mon.finish();
    const auto n = static_cast<long>(mon.loud[0].size());
    step_paused = step_at(mon.loud[0], n - 20 * kMs, n - 10 * kMs);
  }
  ASSERT_GE(step_paused, 1);
  std::this_thread::sleep_for(3s);  // longer than the output lingers
  ASSERT_TRUE(server.restart());
  {
    Monitor mon(dir / "monitor.raw", "own.monitor");
    ASSERT_TRUE(mon.recording()) << "parec records nothing";
    ASSERT_EQ(e.ask(AudioCmd::Toggle), AudioReply::ok());
    EXPECT_TRUE(e.playing());
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(e.ask(AudioCmd::Stop), AudioReply::ok());
    mon.finish();
    ASSERT_GT(static_cast<long>(mon.loud[0].size()), 300 * kMs) << "the resumed track was not heard";
    EXPECT_LE(std::abs(step_at(mon.loud[0], 10 * kMs, 20 * kMs) - step_paused), 1)
        << "did not go on where it halted";
  }
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(server.restart());
  {
    Monitor mon(dir / "monitor.raw", "own.monitor");
    ASSERT_TRUE(mon.recording()) << "parec records nothing";
    ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
    EXPECT_TRUE(e.playing());
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(e.ask(AudioCmd::Stop), AudioReply::ok());
    mon.finish();
    ASSERT_GT(static_cast<long>(mon.loud[0].size()), 300 * kMs) << "the played track was not heard";
    EXPECT_EQ(step_at(mon.loud[0], 10 * kMs, 20 * kMs), 0) << "did not start at the beginning";
  }
}

// Random commands with no gap between them, the track long enough never to end: every reply
// is what the engine's states say, and after each run of commands the sound agrees with the
// state it ended in (silent when paused or stopped, sounding when playing).
TEST_P(PulseOutputTest, CommandStormWithNoGapsAgreesWithWhatIsHeard) {
  if (!require_pulse()) return;
  PrivatePulse server;
  ASSERT_TRUE(server.start()) << "private server did not start";
  use_pulse_output(GetParam());
  TempDir dir;
  const auto wav = make_tone_wav(dir.path(), "long.wav", 60, 44100, 2);
  Monitor mon(dir / "monitor.raw", "own.monitor");
  ASSERT_TRUE(mon.recording()) << "parec records nothing";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  enum class State { Loaded, Playing, Paused } state = State::Loaded;
  TestEngine e;
  ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  const AudioCmd commands[] = {AudioCmd::Play,   AudioCmd::Pause,     AudioCmd::Toggle,
                               AudioCmd::Stop,   AudioCmd::IsPlaying, AudioCmd::load(wav)};
  constexpr int kRounds = 12, kPerRound = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<AudioReply> expected;
    for (int i = 0; i < kPerRound; ++i) {
      const AudioCmd& cmd = commands[rng() % std::size(commands)];
      ASSERT_TRUE(e.link.cmd_tx.send(cmd));
      switch (cmd.kind) {
        case AudioCmd::Play: state = State::Playing; break;
        case AudioCmd::Pause: if (state == State::Playing) state = State::Paused; break;
        case AudioCmd::Toggle: state = state == State::Playing ? State::Paused : State::Playing; break;
        case AudioCmd::Stop:
        case AudioCmd::Load: state = State::Loaded; break;
        default: break;
      }
      expected.push_back(cmd.kind == AudioCmd::IsPlaying ? AudioReply::playing(state == State::Playing)
                                                         : AudioReply::ok());
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto got = e.link.reply_rx.recv_timeout(10s);
      ASSERT_TRUE(got.ok()) << "no reply to command " << i;
      ASSERT_EQ(got.value(), expected[i]) << "command " << i;
    }
    // The sound settles within what the server holds, then must agree.
    const auto replied = Monitor::Clock::now();
    const long heard = mon.heard_between(replied + 150ms, replied + 450ms);
    if (state == State::Playing) {
      EXPECT_GT(heard, 250 * kMs) << "silent while playing";
    } else {
      EXPECT_LT(heard, 5 * kMs) << "sound while paused or stopped";
    }
  }
}

// A track whose sound lies only in channels 1 and 2 of 16 is heard as loud as the same sound
// in a stereo file (within 1 dB).
TEST_P(PulseOutputTest, SixteenChannelTrackKeepsItsLevelWhenFolded) {
  if (!require_pulse()) return;
  use_pulse_output(GetParam());
  TempDir dir;
  const fs::path stereo = dir / "stereo.wav", sixteen = dir / "sixteen.wav";
  run("sox -n -r 48000 -c 2 -b 16 -t wav " + quote(stereo) + " synth 1 sine 440 vol 0.3 dcshift 0.5");
  run("sox " + quote(stereo) + " -c 16 -t wav " + quote(sixteen) +
      " remix 1 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
  double rms[2] = {0, 0};
  int i = 0;
  for (const fs::path& file : {stereo, sixteen}) {
    SCOPED_TRACE(file.filename().string());
    Monitor mon(dir / "monitor.raw");
    ASSERT_TRUE(mon.recording()) << "parec records nothing";
    {
      TestEngine e;
      ASSERT_EQ(e.ask(AudioCmd::load(file)), AudioReply::ok());
      ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
      ASSERT_TRUE(e.wait_until_silent(10s));
    }
    mon.finish();
    const auto& s = mon.loud[0];
    ASSERT_GT(s.size(), static_cast<size_t>(500 * kMs)) << "not heard";
    double sum = 0;
    const std::size_t from = s.size() / 4, to = s.size() * 3 / 4;
    for (std::size_t k = from; k < to; ++k) sum += static_cast<double>(s[k]) * s[k];
    rms[i++] = std::sqrt(sum / static_cast<double>(to - from));
  }
  const double db = 20 * std::log10(rms[1] / rms[0]);
  EXPECT_LT(std::abs(db), 1.0) << "16 channels heard " << db << " dB against stereo";
}

// Our own output, against a server that takes the connection and never answers: at start the
// engine reports the output as not opened (it does not wait for ever, nor fall back to SDL's
// driver, which would); after a rest the Play that finds it answers that no player could be
// made, and once the server is back the next Play is heard.
TEST(PulseServerThatNeverAnswers, IsGivenUpOnInTime) {
  if (!require_pulse()) return;
  use_pulse_output(Output::Ours);
  {
    PrivatePulse env;  // only for its environment; no server of its own yet
    SilentServer silent(env.socket());
    TestEngine e;
    auto r = e.link.reply_rx.recv_timeout(10s);
    ASSERT_TRUE(r.ok()) << "no parting reply";
    EXPECT_EQ(r.value(),
              AudioReply::err(CoreError::audio("无法打开音频输出: the PulseAudio server did not answer within 3 s")));
    e.thread.join();
  }
  PrivatePulse server;
  ASSERT_TRUE(server.start()) << "private server did not start";
  TempDir dir;
  const auto wav = make_tone_wav(dir.path(), "tone.wav", 3, 44100, 2);
  TestEngine e;
  ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  std::this_thread::sleep_for(3s);  // at rest: the connection is closed
  server.end();
  {
    SilentServer silent(server.socket());
    EXPECT_EQ(e.ask(AudioCmd::Play),
              AudioReply::err(CoreError::audio("无法创建播放器: the PulseAudio server did not answer within 3 s")));
    EXPECT_FALSE(e.playing());
  }
  ASSERT_TRUE(server.start());
  Monitor mon(dir / "monitor.raw", "own.monitor");
  ASSERT_TRUE(mon.recording()) << "parec records nothing";
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  EXPECT_TRUE(e.playing());
  std::this_thread::sleep_for(500ms);
  mon.finish();
  EXPECT_GT(static_cast<long>(mon.loud[0].size()), 200 * kMs) << "not heard";
}

// The pid of the server at the other end of this process's connection to `socket`; -1 when
// no connection of ours goes there.
pid_t server_pid(const fs::path& socket) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sun_family != AF_UNIX || socket != peer.sun_path)
      continue;
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 && cred.pid > 0)
      return cred.pid;
  }
  return -1;
}

// Whether thread `tid` of this process sleeps on a condition variable: in futex with
// FUTEX_WAIT_BITSET, which glibc uses for condition waits (a contended mutex waits with
// FUTEX_WAIT instead).
bool waits_on_condition(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  std::string addr, op;
  if (!(in >> nr >> addr >> op) || nr != SYS_futex) return false;
  return (std::stoul(op, nullptr, 16) & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
}

// The server dies while a command is being carried out on it: killed as the command starts,
// or stopped, the command sent, and killed once the engine waits in it for the server's answer.
// No stream of ours sounded then (the new one was not ready yet, the old one was being
// deleted), so the output is not lost: the command answers as on a failed server (Play with
// the player's error, Stop and Load with Ok), the engine goes on, and with a new server on the
// same socket the next Play is heard there.
TEST(PulseServerLostDuringACommand, LeavesTheOutputToReachTheNextServer) {
  if (!require_pulse()) return;
  PrivatePulse server;
  use_pulse_output(Output::Ours);
  TempDir dir;
  const auto wav = make_tone_wav(dir.path(), "long.wav", 30, 44100, 2);
  enum class Before { Connected, AtRest, Sounding };
  enum class Kill { AsItStarts, WhileItWaits };
  struct Case {
    const char* name;
    Before before;
    AudioCmd cmd;
    Kill kill;
    bool fails;  // the reply is the player's error
  };
  const Case cases[] = {
      {"play, connected and silent", Before::Connected, AudioCmd::Play, Kill::WhileItWaits, true},
      {"play, connected, killed as it starts", Before::Connected, AudioCmd::Play, Kill::AsItStarts, true},
      {"play, connecting after the rest", Before::AtRest, AudioCmd::Play, Kill::WhileItWaits, true},
      {"play over a sounding track", Before::Sounding, AudioCmd::Play, Kill::WhileItWaits, true},
      {"stop of a sounding track", Before::Sounding, AudioCmd::Stop, Kill::WhileItWaits, false},
      {"load over a sounding track", Before::Sounding, AudioCmd::load(wav), Kill::WhileItWaits, false},
  };
  const auto run_case = [&](const Case& k) {
    ASSERT_TRUE(server.restart()) << "private server did not start";
    std::atomic<int> watched{-1};       // the command whose start the hook marks
    std::atomic<pid_t> engine_tid{-1};  // the engine thread, once that command has started
    std::atomic<pid_t> kill_at_start{-1};
    TestEngine e([&](const AudioCmd& cmd) {
      if (cmd.kind != watched.load()) return;
      watched = -1;
      if (const pid_t pid = kill_at_start.exchange(-1); pid > 0) ::kill(pid, SIGKILL);
      engine_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    });
    ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
    switch (k.before) {
      case Before::Connected:  // Stop keeps the connection for the linger
        ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
        ASSERT_EQ(e.ask(AudioCmd::Stop), AudioReply::ok());
        break;
      case Before::AtRest: {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (server.count("clients") != 0 && std::chrono::steady_clock::now() < limit)
          std::this_thread::sleep_for(50ms);
        ASSERT_EQ(server.count("clients"), 0) << "still connected at rest";
        break;
      }
      case Before::Sounding:
        ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
        ASSERT_TRUE(e.playing());
        break;
    }
    watched = k.cmd.kind;
    if (k.kill == Kill::AsItStarts) {
      kill_at_start = server_pid(server.socket());
      ASSERT_GT(kill_at_start.load(), 0) << "not connected to the server";
      ASSERT_TRUE(e.link.cmd_tx.send(k.cmd));
    } else {
      server.freeze();
      ASSERT_TRUE(e.link.cmd_tx.send(k.cmd));
      // Within a command the engine sleeps only while it waits for the server.
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (!(engine_tid > 0 && waits_on_condition(engine_tid)) &&
             std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
      ASSERT_GT(engine_tid.load(), 0) << "the command never started";
      ASSERT_TRUE(waits_on_condition(engine_tid)) << "the engine never waited for the server";
      const pid_t pid = server_pid(server.socket());
      ASSERT_GT(pid, 0) << "not connected to the server";
      ::kill(pid, SIGKILL);  // as it is, stopped: it answers nothing more
    }
    auto reply = e.link.reply_rx.recv_timeout(10s);
    ASSERT_TRUE(reply.ok()) << "no reply";
    if (k.fails) {
      ASSERT_EQ(reply.value().kind, AudioReply::Err);
      EXPECT_NE(reply.value().error->message().find("无法创建播放器: "), std::string::npos)
          << reply.value().error->display();
    } else {
      EXPECT_EQ(reply.value(), AudioReply::ok());
    }
    const auto after = audio_request(e.link, AudioCmd::Stop);
    ASSERT_TRUE(after.ok()) << after.error().message();
    server.end();
    ASSERT_TRUE(server.start()) << "private server did not start again";
    Monitor mon(dir / "monitor.raw", "own.monitor");
    ASSERT_TRUE(mon.recording()) << "parec records nothing";
    const auto played = audio_request(e.link, AudioCmd::Play);
    ASSERT_TRUE(played.ok()) << played.error().message();
    const auto heard_by = std::chrono::steady_clock::now() + 20s;
    while (mon.loud_count[0].load() < 200 * kMs && std::chrono::steady_clock::now() < heard_by)
      std::this_thread::sleep_for(10ms);
    EXPECT_GE(mon.loud_count[0].load(), 200 * kMs) << "the next Play was not heard";
    EXPECT_TRUE(e.playing());
    EXPECT_EQ(e.ask(AudioCmd::Stop), AudioReply::ok());
    mon.finish();
    e.finish();
    EXPECT_TRUE(e.outcome->ended.ok()) << e.outcome->ended.error().message();
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    run_case(k);
  }
}

// Our output hands the server each track's own samples where the server takes them (8- and
// 16-bit as 16-bit, 24- and 32-bit as 32-bit), float only for float and MP3 tracks and for
// folded ones.
TEST(PulseStreamFormat, IsTheTracksOwnWhereTheServerTakesIt) {
  if (!require_pulse()) return;
  PrivatePulse server;
  ASSERT_TRUE(server.start()) << "private server did not start";
  use_pulse_output(Output::Ours);
  TempDir dir;
  struct Case {
    const char* name;
    std::string sox;  // the format options of the file
    const char* stream;
  };
  const Case cases[] = {
      {"s16.wav", "-r 44100 -c 2 -b 16", "s16le 2ch 44100Hz"},
      {"u8.wav", "-r 8000 -c 1 -b 8 -e unsigned-integer", "s16le 1ch 8000Hz"},
      {"s24.wav", "-r 48000 -c 2 -b 24", "s32le 2ch 48000Hz"},
      {"s32.wav", "-r 96000 -c 1 -b 32", "s32le 1ch 96000Hz"},
      {"float.wav", "-r 48000 -c 2 -e floating-point -b 32", "float32le 2ch 48000Hz"},
      {"sixteen.wav", "-r 48000 -c 16 -b 16", "float32le 2ch 48000Hz"},
  };
  TestEngine e;
  const auto stream_format = [] {
    // The stream's sample format, channels and rate, as pactl prints them: "s16le 2ch 44100Hz".
    static const std::regex shape(R"((\S+ \d+ch \d+Hz))");
    std::string format;
    std::smatch m;
    std::istringstream lines(test_support::shell_output("pactl list sink-inputs"));
    for (std::string l; std::getline(lines, l);)
      if (std::regex_search(l, m, shape)) format = m[1];
    return format;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path wav = dir / k.name;
    run("sox -n " + k.sox + " -t wav " + quote(wav) + " synth 3 sine 440 vol 0.3");
    ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
    ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
    EXPECT_EQ(stream_format(), k.stream);
  }
  const auto mp3 = make_mp3(dir.path(), "tone.mp3", 1.0);
  ASSERT_EQ(e.ask(AudioCmd::load(mp3)), AudioReply::ok());
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  EXPECT_EQ(stream_format(), "float32le 2ch 44100Hz");
}

INSTANTIATE_TEST_SUITE_P(Outputs, PulseOutputTest, ::testing::Values(Output::Ours, Output::Sdl),
                         output_name);

}  // namespace
}  // namespace kestrune::core::audio_test
