// Audio engine timings on SDL's disk driver, paced like a real device:
//   - Play request to its reply, for a 3-minute WAV and MP3;
//   - Play request to the first non-silent sample leaving the output (the driver writes into
//     a pipe that a reader thread watches);
//   - processor time of the engine thread while idle and while playing.
// With `--play FILE` the program instead plays FILE on the default output and exits when it
// ends; bench/audio_play_vs_players.sh times that against mpg123 and sox. With `--rest SECONDS`
// it starts the engine and waits; bench/audio_cpu_vs_mpg123.sh measures both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "kestrune/core/playback/audio_engine.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kestrune::core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_dir;
fs::path g_wav, g_mp3;

void sh(const std::string& cmd) {
  if (!kestrune::test_support::shell_ok(cmd)) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

void make_files() {
  g_dir = kestrune::test_support::make_temp_dir("kestrune-audio-bench");
  g_wav = g_dir / "song.wav";
  g_mp3 = g_dir / "song.mp3";
  // Three minutes of a tone that starts loud, so "first sound" is the first sample.
  sh("sox -n -r 44100 -c 2 -b 16 " + g_wav.string() + " synth 180 sine 440 vol 0.3 dcshift 0.5");
  sh("lame --quiet -b 192 " + g_wav.string() + " " + g_mp3.string());
}

// Watches the disk driver's pipe and notes when the first non-silent sample passes.
struct OutputWatch {
  fs::path fifo;
  int fd = -1;
  std::thread reader;
  std::atomic<bool> armed{false};
  std::atomic<long long> first_sound_ns{0};

  OutputWatch() {
    fifo = g_dir / "out.fifo";
    mkfifo(fifo.c_str(), 0600);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", fifo.c_str(), 1);
    unsetenv("SDL_DISKAUDIODELAY");  // real-time pacing
    reader = std::thread([this] {
      fd = ::open(fifo.c_str(), O_RDONLY);
      float buf[2048];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (!armed.load()) continue;
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(float)); ++i) {
          if (buf[i] != 0.0f) {
            first_sound_ns = Clock::now().time_since_epoch().count();
            armed = false;
            break;
          }
        }
      }
    });
  }
  ~OutputWatch() {
    if (reader.joinable()) reader.join();  // the engine closed the pipe first
    if (fd >= 0) ::close(fd);
    fs::remove(fifo);
  }
};

struct BenchEngine {
  std::shared_ptr<AudioThreadOutcome> outcome = std::make_shared<AudioThreadOutcome>();
  std::atomic<pthread_t> engine_thread{};
  AudioEngine engine;

  BenchEngine() {
    engine = AudioEngine::start(
        {[this](const AudioCmd&) { engine_thread = pthread_self(); }, outcome});
    if (!audio_request(engine, AudioCmd::Stop).ok()) {
      std::fprintf(stderr, "engine did not start\n");
      std::exit(1);
    }
  }
  ~BenchEngine() {
    engine = AudioEngine();
    while (outcome.use_count() > 1) std::this_thread::sleep_for(1ms);
  }
  double cpu_seconds() {
    clockid_t cid;
    if (pthread_getcpuclockid(engine_thread.load(), &cid) != 0) return 0;
    timespec ts{};
    clock_gettime(cid, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};

void play_latency(benchmark::State& state, const fs::path& file) {
  OutputWatch watch;
  double sound_ms_total = 0;
  long rounds = 0;
  {
    BenchEngine b;
    if (!audio_request(b.engine, AudioCmd::load(file)).ok()) {
      state.SkipWithError("load failed");
      return;
    }
    for (auto _ : state) {
      (void)audio_request(b.engine, AudioCmd::Stop);
      std::this_thread::sleep_for(60ms);  // the stopped sound has left the device
      watch.first_sound_ns = 0;
      watch.armed = true;
      const auto t0 = Clock::now();
      auto r = audio_request(b.engine, AudioCmd::Play);
      const auto t1 = Clock::now();
      if (!r.ok()) {
        state.SkipWithError(r.error().display().c_str());
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
      const auto limit = Clock::now() + 2s;
      while (watch.first_sound_ns == 0 && Clock::now() < limit) std::this_thread::sleep_for(100us);
      if (watch.first_sound_ns != 0) {
        sound_ms_total +=
            static_cast<double>(watch.first_sound_ns - t0.time_since_epoch().count()) / 1e6;
        ++rounds;
      }
    }
    (void)audio_request(b.engine, AudioCmd::Stop);
  }
  state.counters["first_sound_ms"] = rounds ? sound_ms_total / static_cast<double>(rounds) : -1;
}

void BM_PlayWav(benchmark::State& s) { play_latency(s, g_wav); }
void BM_PlayMp3(benchmark::State& s) { play_latency(s, g_mp3); }
BENCHMARK(BM_PlayWav)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PlayMp3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Share of one core used by the engine thread over a few seconds.
void engine_cpu(benchmark::State& state, const fs::path* file) {
  OutputWatch watch;
  double share = 0;
  {
    BenchEngine b;
    if (file) {
      auto r = audio_request(b.engine, AudioCmd::load(*file));
      if (r.ok()) r = audio_request(b.engine, AudioCmd::Play);
      if (!r.ok()) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
    }
    for (auto _ : state) {
      const double c0 = b.cpu_seconds();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(5s);
      const double c1 = b.cpu_seconds();
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      share = (c1 - c0) / wall;
    }
  }
  state.counters["engine_cpu_percent"] = share * 100;
}

void BM_EngineCpuIdle(benchmark::State& s) { engine_cpu(s, nullptr); }
void BM_EngineCpuPlayingWav(benchmark::State& s) { engine_cpu(s, &g_wav); }
void BM_EngineCpuPlayingMp3(benchmark::State& s) { engine_cpu(s, &g_mp3); }
BENCHMARK(BM_EngineCpuIdle)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EngineCpuPlayingWav)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EngineCpuPlayingMp3)->Iterations(1)->Unit(benchmark::kSecond);

// Plays one file on the default output, for the whole-process comparison.
int play_file(const char* path) {
  auto outcome = std::make_shared<AudioThreadOutcome>();
  {
    auto engine = AudioEngine::start({{}, outcome});
    auto r = audio_request(engine, AudioCmd::load(path));
    if (r.ok()) r = audio_request(engine, AudioCmd::Play);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return 1;
    }
    // Seldom asked, so that the asking does not count against the engine.
    while (audio_is_playing(engine, kPlayStateWait)) std::this_thread::sleep_for(500ms);
  }
  while (outcome.use_count() > 1) std::this_thread::sleep_for(1ms);
  return 0;
}

// Starts the engine, loads nothing and waits: the program at rest.
int rest(const char* seconds) {
  auto engine = AudioEngine::start({});
  if (auto r = audio_request(engine, AudioCmd::Stop); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(seconds)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--play") == 0) return play_file(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--rest") == 0) return rest(argv[2]);
  make_files();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
