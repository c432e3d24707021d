// The engine at rest and on its way back from rest, on the default output (run it through
// bench/audio_rest_vs_paplay.sh, which starts a private PulseAudio server with a null sink):
//   - wake-ups of the engine thread between commands: its context switches over a window
//     with a track loaded and nothing playing, and over a window while the track plays
//     (goal: none in either); and of every other thread of the engine's (its output's) over
//     the window at rest (goal: none);
//   - Play after 10 s at rest to the first sound on the sink's monitor, recorded with parec,
//     side by side with paplay starting the same WAV from cold through the same server
//     (goal: under 30 ms), min/median/max over the rounds;
//   - Stop and Pause while playing to the last sound on the monitor (goal: within 50 ms).
// The output is the one the engine chooses: run it with SDL_AUDIODRIVER unset for its own
// PulseAudio output, with SDL_AUDIODRIVER=pulseaudio for SDL's.
// Usage: audio_rest_bench MONITOR_SOURCE [ROUNDS]
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/core/playback/audio_engine.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kestrune::core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRest = 10s;
constexpr auto kWindow = 5s;

using kestrune::test_support::stop;

// A program with standard error thrown away and standard output on `out_fd` when given.
pid_t spawn(const std::vector<std::string>& args, int out_fd = -1) {
  kestrune::test_support::SpawnOptions o;
  o.err = "/dev/null";
  if (out_fd >= 0) o.fds = {{out_fd, 1}};
  return kestrune::test_support::spawn(args, o);
}

// Voluntary plus involuntary context switches of one thread of this process.
long switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("ctxt_switches:") != std::string::npos)
      total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return total;
}

// Context switches of every thread of this process but the ones given.
long other_switches(const std::vector<pid_t>& except) {
  long total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (std::find(except.begin(), except.end(), tid) == except.end()) total += switches(tid);
  }
  return total;
}

// Records the monitor with parec and notes when the first loud sample after arming arrives.
struct MonitorWatch {
  pid_t parec = -1;
  int fd = -1;
  std::thread reader;
  std::atomic<bool> armed{false};
  std::atomic<long long> heard_ns{0};
  std::atomic<long long> last_loud_ns{0};
  std::atomic<pid_t> reader_tid{0};

  explicit MonitorWatch(const std::string& source) {
    int p[2];
    if (pipe(p) != 0) return;
    parec = spawn({"parec", "-d", source, "--format=s16le", "--channels=1", "--rate=48000",
                   "--latency-msec=5", "--raw"},
                  p[1]);
    close(p[1]);
    fd = p[0];
    reader = std::thread([this] {
      reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
      std::int16_t buf[512];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        bool loud = false;
        for (ssize_t i = 0; i < n / 2 && !loud; ++i) loud = buf[i] > 2000 || buf[i] < -2000;
        if (loud) last_loud_ns = Clock::now().time_since_epoch().count();
        if (!armed.load()) continue;
        for (ssize_t i = 0; i < n / 2; ++i) {
          if (buf[i] > 2000 || buf[i] < -2000) {
            heard_ns = Clock::now().time_since_epoch().count();
            armed = false;
            break;
          }
        }
      }
    });
  }
  ~MonitorWatch() {
    stop(parec);
    if (reader.joinable()) reader.join();
    if (fd >= 0) close(fd);
  }
  // Milliseconds from `t0` to the first loud sample, or -1 after 3 s.
  double wait_from(Clock::time_point t0) {
    const auto limit = Clock::now() + 3s;
    while (heard_ns == 0 && Clock::now() < limit) std::this_thread::sleep_for(200us);
    if (heard_ns == 0) return -1;
    return static_cast<double>(heard_ns - t0.time_since_epoch().count()) / 1e6;
  }
  // Milliseconds from `t0` to the last loud sample, once the monitor has been quiet a while.
  double silent_after(Clock::time_point t0) {
    std::this_thread::sleep_for(600ms);
    return static_cast<double>(last_loud_ns - t0.time_since_epoch().count()) / 1e6;
  }
  void arm() {
    heard_ns = 0;
    armed = true;
  }
};

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {-1, -1, -1};
  return {v.front(), v[v.size() / 2], v.back()};
}

bool ok(const Result<void>& r) {
  if (r.ok()) return true;
  std::fprintf(stderr, "%s\n", r.error().display().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: audio_rest_bench MONITOR_SOURCE [ROUNDS] [wav|mp3]\n");
    return 2;
  }
  const std::string source = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = kestrune::test_support::make_temp_dir("kestrune-audio-rest");
  // The whole stream target is decoded before the first sound, so an MP3 is timed too.
  const std::string type = argc > 3 ? argv[3] : "wav";
  if (type != "wav" && type != "mp3") {
    std::fprintf(stderr, "audio_rest_bench: the file type is wav or mp3\n");
    return 2;
  }
  const fs::path wav = dir / ("song." + type);
  // Loud from the first sample, so that the first sound is the start of the track.
  if (std::system(("sox -n -r 44100 -c 2 -b 16 " + wav.string() +
                   " synth 30 sine 440 vol 0.5 dcshift 0.4 >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "sox failed\n");
    return 1;
  }

  MonitorWatch watch(source);
  std::atomic<pid_t> engine_tid{0};
  auto outcome = std::make_shared<AudioThreadOutcome>();
  std::vector<double> ours, anchor, stop_ms, pause_ms;
  long rest_switches = -1, play_switches = -1, rest_other = -1;
  {
    auto engine = AudioEngine::start(
        {[&](const AudioCmd&) { engine_tid = static_cast<pid_t>(syscall(SYS_gettid)); }, outcome});
    if (!ok(audio_request(engine, AudioCmd::load(wav)))) return 1;

    // Wake-ups between commands: loaded and at rest, then playing.
    std::this_thread::sleep_for(3s);  // past the output's linger after start
    const std::vector<pid_t> not_ours = {static_cast<pid_t>(syscall(SYS_gettid)), watch.reader_tid,
                                         engine_tid};
    long s0 = switches(engine_tid);
    const long o0 = other_switches(not_ours);
    std::this_thread::sleep_for(kWindow);
    rest_switches = switches(engine_tid) - s0;
    rest_other = other_switches(not_ours) - o0;
    if (!ok(audio_request(engine, AudioCmd::Play))) return 1;
    std::this_thread::sleep_for(500ms);
    s0 = switches(engine_tid);
    std::this_thread::sleep_for(kWindow);
    play_switches = switches(engine_tid) - s0;

    // Stop and Pause while playing, to silence.
    for (int i = 0; i < rounds * 3; ++i) {
      if (!ok(audio_request(engine, AudioCmd::Play))) return 1;
      std::this_thread::sleep_for(700ms);
      const bool pause = i % 2 == 1;
      const auto t0 = Clock::now();
      if (!ok(audio_request(engine, pause ? AudioCmd::Pause : AudioCmd::Stop))) return 1;
      (pause ? pause_ms : stop_ms).push_back(watch.silent_after(t0));
    }

    for (int i = 0; i < rounds; ++i) {
      // Ours: Stop, rest (the device closes), Play.
      if (!ok(audio_request(engine, AudioCmd::Stop))) return 1;
      std::this_thread::sleep_for(kRest);
      watch.arm();
      auto t0 = Clock::now();
      if (!ok(audio_request(engine, AudioCmd::Play))) return 1;
      ours.push_back(watch.wait_from(t0));
      if (!ok(audio_request(engine, AudioCmd::Stop))) return 1;

      // Anchor: paplay from cold, the server as rested as for ours.
      std::this_thread::sleep_for(kRest);
      watch.arm();
      t0 = Clock::now();
      const pid_t paplay = spawn({"paplay", wav.string()});
      anchor.push_back(watch.wait_from(t0));
      stop(paplay);
    }
  }
  while (outcome.use_count() > 1) std::this_thread::sleep_for(1ms);
  fs::remove_all(dir);

  std::printf("engine-thread context switches between commands (goal: none)\n");
  std::printf("  loaded, at rest, over %lld s      %ld\n", static_cast<long long>(kWindow.count()), rest_switches);
  std::printf("  playing, over %lld s              %ld\n", static_cast<long long>(kWindow.count()), play_switches);
  std::printf("the output's threads, loaded, at rest, over %lld s  %ld (goal: none)\n",
              static_cast<long long>(kWindow.count()), rest_other);
  const Stats so = stats(ours), sa = stats(anchor);
  std::printf("Play after %lld s at rest to first sound on %s (ms, %d rounds)  min  median  max\n",
              static_cast<long long>(kRest.count()), source.c_str(), rounds);
  std::printf("  engine Play                   %7.1f %7.1f %7.1f  (goal under 30) %s\n", so.min,
              so.median, so.max, so.max >= 0 && so.max < 30 ? "ok" : "MISS");
  std::printf("  paplay from cold (anchor)     %7.1f %7.1f %7.1f\n", sa.min, sa.median, sa.max);
  if (sa.median > 0) std::printf("  ratio of medians %.2fx\n", so.median / sa.median);
  // An encoder puts about 1,100 frames of silence before the music, which every player plays.
  if (type == "mp3") std::printf("  (an MP3 starts with its encoder's silence, 25 ms at 44.1 kHz, in both figures)\n");
  std::printf("command while playing to the last sound (ms)     min  median  max\n");
  for (auto [name, v] : {std::pair{"Stop ", &stop_ms}, std::pair{"Pause", &pause_ms}}) {
    const Stats s = stats(*v);
    // Below zero: the last sound had reached the monitor before the request was sent (the
    // server renders a little ahead and takes back what a flush drops).
    std::printf("  %s (n=%zu)                   %7.1f %7.1f %7.1f  (goal within 50) %s\n", name,
                v->size(), s.min, s.median, s.max, !v->empty() && s.max <= 50 ? "ok" : "MISS");
  }
  return 0;
}
