// Pedal latency and idle cost on a real X display: the time from a key press sent with XTEST to
// the action's hotkey-log event, over many presses, and the wake-ups and processor time of the
// idle hotkey thread. bench/hotkey_vs_previous.sh runs it beside an earlier commit's build.
//
//   hotkey_bench [--presses N] [--idle-seconds S]     (defaults 200 and 60; needs DISPLAY)
//
// The last line is for scripts: "result median_ms=M wakeups_per_s=W cpu_percent=C".
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/pedal/hotkey_config.hpp"
#include "kestrune/pedal/hotkey_service.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/hotkeys/xtest.hpp"
#include "kestrune/test_support/temp_dir.hpp"
#include "kestrune/test_support/wav.hpp"

namespace fs = std::filesystem;
using namespace kestrune::pedal;
using Clock = std::chrono::steady_clock;
using Key = kestrune::hotkeys::KeyCode;

namespace {

// What the kernel counts for the thread with this name: nanoseconds on the processor and
// context switches (each time the thread went to sleep or was put off, i.e. each wake-up).
struct ThreadCounters {
  long long cpu_ns = -1;
  long long switches = -1;
};

ThreadCounters thread_counters(const char* name) {
  ThreadCounters out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream sched(base + "/schedstat");
    long long ns = 0;
    if (sched >> ns) out.cpu_ns = ns;
    std::ifstream status(base + "/status");
    long long switches = 0;
    for (std::string line; std::getline(status, line);) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(key, 0) == 0) switches += std::atoll(line.c_str() + std::strlen(key));
      }
    }
    out.switches = switches;
  }
  closedir(dir);
  return out;
}

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  int logs = 0;
  Clock::time_point last;
};

}  // namespace

int main(int argc, char** argv) {
  int presses = 200;
  int idle_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--presses") == 0) presses = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idle_seconds = std::max(0, std::atoi(argv[i + 1]));
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "hotkey_bench needs DISPLAY\n");
    return 2;
  }

  const fs::path root = kestrune::test_support::make_temp_dir("kestrune-hotkey-bench");
  fs::create_directories(root / "songs");
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (root / "audio.raw").c_str(), 1);
  kestrune::test_support::write_silent_wav(root / "songs" / "a.wav", 1000);

  auto made = kestrune::core::make_show_controller(root / "base");
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().display().c_str());
    return 1;
  }
  auto controller = made.value();
  (void)controller->lock()->load_folder_show((root / "songs").string());

  HotkeyConfig cfg;
  cfg.debounce_ms = 0;  // the 80 ms floor
  (void)save_hotkey_config(root / "data" / "config.hotkey.json", cfg);
  auto waiter = std::make_shared<Waiter>();
  EventEmitter emit = [waiter](std::string_view name, std::string_view) {
    if (name != kHotkeyLogEvent) return;
    std::lock_guard lock(waiter->mutex);
    ++waiter->logs;
    waiter->last = Clock::now();
    waiter->cv.notify_all();
  };
  std::fflush(stderr);
  HotkeyStatus status = start_hotkey_service(emit, root / "data", controller);
  if (!status.running) {
    std::fprintf(stderr, "pedal not running: %s\n", status.text.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  kestrune::hotkeys::XTestKeyboard keyboard;
  if (!keyboard.ok()) {
    std::fprintf(stderr, "%s\n", keyboard.error().c_str());
    return 1;
  }
  // Prev at the first song answers without the audio engine; Stop makes one audio request.
  std::vector<double> latencies;
  int lost = 0;
  for (int i = 0; i < presses; ++i) {
    const Key key = i % 2 ? Key::Digit3 : Key::Digit4;
    int before;
    {
      std::lock_guard lock(waiter->mutex);
      before = waiter->logs;
    }
    const Clock::time_point sent = Clock::now();
    keyboard.press(kestrune::hotkeys::ModifierFlags::alt(), key);
    bool got;
    Clock::time_point at;
    {
      std::unique_lock lock(waiter->mutex);
      got = waiter->cv.wait_for(lock, std::chrono::seconds(2), [&] { return waiter->logs > before; });
      at = waiter->last;
    }
    keyboard.release(kestrune::hotkeys::ModifierFlags::alt(), key);
    if (got) {
      latencies.push_back(std::chrono::duration<double, std::milli>(at - sent).count());
    } else {
      ++lost;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(90));  // past the debounce floor
  }
  std::sort(latencies.begin(), latencies.end());

  // The idle thread, keys up, no presses.
  double idle_percent = -1;
  double wakeups = -1;
  if (idle_seconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const ThreadCounters c0 = thread_counters(kHotkeyThreadName);
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const ThreadCounters c1 = thread_counters(kHotkeyThreadName);
    const double wall = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (c0.cpu_ns >= 0 && c1.cpu_ns >= 0) idle_percent = 100.0 * static_cast<double>(c1.cpu_ns - c0.cpu_ns) / wall;
    if (c0.switches >= 0 && c1.switches >= 0) wakeups = static_cast<double>(c1.switches - c0.switches) / (wall / 1e9);
  }
  stop_hotkey_service();

  std::printf("pedal press to hotkey-log event, %d presses (%d without an event):\n", presses, lost);
  double median = -1;
  if (!latencies.empty()) {
    auto pct = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
    median = pct(0.5);
    std::printf("  median %.2f ms   p90 %.2f ms   worst %.2f ms   best %.2f ms   (goal: median under 1 ms)\n",
                median, pct(0.9), latencies.back(), latencies.front());
  }
  if (idle_seconds > 0) {
    std::printf("idle hotkey thread over %d s: %.1f wake-ups/s (goal: under 1), %.3f %% of one processor\n",
                idle_seconds, wakeups, idle_percent);
  }
  std::printf("result median_ms=%.3f wakeups_per_s=%.2f cpu_percent=%.4f\n", median, wakeups, idle_percent);
  std::error_code ec;
  fs::remove_all(root, ec);
  return lost == 0 ? 0 : 1;
}
