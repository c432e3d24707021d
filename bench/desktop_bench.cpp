// The desktop program's own measures, in one process that runs the real program (real
// manifest, setup hook and command handler) in the real web view:
//   start to page loaded, start to the first get_status answered,
//   a button click to its log line, a pedal key (XTEST) to its line in the page's log,
//   idle processor use, and the memory of the program and its web processes.
// Usage: desktop_bench [--quick]   (--quick: 5 s of idle instead of 60 s)
// Needs DISPLAY. Audio: PulseAudio when PULSE_SERVER is set, else SDL's disk driver.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/desktop/app_state.hpp"
#include "kestrune/desktop/commands.hpp"
#include "kestrune/desktop/manifest.hpp"
#include "kestrune/hotkeys/xtest.hpp"
#include "kestrune/shell/dialog.hpp"
#include "kestrune/shell/shell.hpp"
#include "kestrune/shell/testing.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::shell::AppHandle;

namespace {

double now_epoch_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> f;
  auto close = all.rfind(')');
  if (close == std::string::npos) return f;
  f.push_back(all.substr(0, close + 1));
  std::istringstream rest(all.substr(close + 2));
  for (std::string s; rest >> s;) f.push_back(s);
  return f;  // f[0] = "pid (comm)", f[1] = state, ... (field n at index n-1)
}

// When this process started, as epoch milliseconds.
double process_start_epoch_ms() {
  auto f = stat_fields(getpid());
  double ticks = std::stod(f[20]);  // field 22: start time in clock ticks since boot
  timespec boot;
  clock_gettime(CLOCK_BOOTTIME, &boot);
  double since_boot_ms = boot.tv_sec * 1e3 + boot.tv_nsec / 1e6;
  return now_epoch_ms() - (since_boot_ms - ticks * 1e3 / sysconf(_SC_CLK_TCK));
}

// This process and every process below it.
std::vector<pid_t> process_tree() {
  std::vector<pid_t> tree = {getpid()};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      auto f = stat_fields(std::stoi(name));
      if (f.size() > 3 && std::stoi(f[2]) == tree[i]) tree.push_back(std::stoi(name));
    }
  }
  return tree;
}

double cpu_seconds(const std::vector<pid_t>& pids) {
  double ticks = 0;
  for (pid_t p : pids) {
    auto f = stat_fields(p);
    if (f.size() > 15) ticks += std::stod(f[12]) + std::stod(f[13]);  // utime, stime
  }
  return ticks / sysconf(_SC_CLK_TCK);
}

// Proportional set size in MB (shared pages split between the processes).
double pss_mb(const std::vector<pid_t>& pids) {
  double kb = 0;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Pss:", 0) == 0) kb += std::stod(line.substr(4));
    }
  }
  return kb / 1024;
}

struct Stats {
  double median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.empty() ? 0 : v[v.size() / 2], v.empty() ? 0 : v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const double started = process_start_epoch_ms();
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "desktop_bench: needs DISPLAY\n");
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 2;
  fs::path home = tmpl;
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
  if (!std::getenv("PULSE_SERVER")) {
    setenv("SDL_AUDIODRIVER", "disk", 0);
    setenv("SDL_DISKAUDIOFILE", (home / "out.raw").c_str(), 0);
  }

  std::atomic<double> first_status_ms{0};
  kestrune::shell::Builder builder;
  builder.plugin(std::make_shared<kestrune::shell::DialogPlugin>());
  std::atomic<double> setup_begin{0}, setup_end{0};
  builder.setup([&](const AppHandle& app) {
    setup_begin = now_epoch_ms() - started;
    kestrune::desktop::setup_app(app);
    setup_end = now_epoch_ms() - started;
  });
  builder.invoke_handler([&](kestrune::shell::Invocation call) {
    bool status = call.command == "get_status";
    bool known = kestrune::desktop::dispatch_command(std::move(call));
    if (status && first_status_ms == 0) first_status_ms = now_epoch_ms() - started;
    return known;
  });
  const double entered = now_epoch_ms() - started;
  auto manifest = kestrune::desktop::build_app_manifest(kestrune::desktop::page_asset_table());
  const double manifest_done = now_epoch_ms() - started;
  auto built = builder.build(std::move(manifest));
  const double shell_built = now_epoch_ms() - started;
  if (!built.ok()) {
    std::fprintf(stderr, "desktop_bench: %s\n", built.error().c_str());
    return 2;
  }
  auto app = std::move(built).value();
  AppHandle handle = app->handle();

  auto js = [&](const std::string& body) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    handle.run_on_main([&handle, body, p] {
      kestrune::shell::testing::run_script(handle, "main", body, [p](kestrune::shell::Outcome<std::string> r) {
        p->set_value(r.ok() ? r.value() : "null");
      });
    });
    if (f.wait_for(20s) != std::future_status::ready) return std::string("null");
    return f.get();
  };

  std::string report;
  std::thread driver([&] {
    for (int i = 0; i < 400 && first_status_ms == 0; ++i) std::this_thread::sleep_for(5ms);
    std::string loaded = js("return performance.timeOrigin + performance.timing.loadEventEnd - performance.timing.navigationStart;");
    double page_ms = std::stod(loaded == "null" ? "0" : loaded) - started;

    // Clicks: from the click to the "✓" line in the log, measured in the page.
    std::vector<double> clicks;
    for (int i = 0; i < 20; ++i) {
      std::string r = js(R"(
        const log = document.getElementById('log');
        const before = log.textContent.split('✓ 停止').length;
        const t0 = performance.now();
        document.querySelector('button[data-cmd=transport_stop]').click();
        while (log.textContent.split('✓ 停止').length === before) await new Promise(r => setTimeout(r, 0));
        const dt = performance.now() - t0;
        await new Promise(r => setTimeout(r, 50));
        return dt;)");
      if (r != "null") clicks.push_back(std::stod(r));
    }

    // Pedal: Alt+5 through XTEST; the page notes when the line arrives.
    std::vector<double> pedal;
    kestrune::hotkeys::XTestKeyboard kb;
    for (int i = 0; kb.ok() && i < 10; ++i) {
      js(R"(
        const log = document.getElementById('log');
        window.__pedalSeen = 0;
        const before = log.textContent.split('踩钉 下一首').length;
        const obs = new MutationObserver(() => {
          if (log.textContent.split('踩钉 下一首').length > before) {
            window.__pedalSeen = performance.timeOrigin + performance.now();
            obs.disconnect();
          }
        });
        obs.observe(log, {childList: true, characterData: true, subtree: true});
        return 1;)");
      double sent = now_epoch_ms();
      kb.tap(kestrune::hotkeys::ModifierFlags::alt(), kestrune::hotkeys::KeyCode::Digit5, 20);
      std::string seen = "0";
      for (int k = 0; k < 200 && (seen == "0" || seen == "null"); ++k) {
        std::this_thread::sleep_for(5ms);
        seen = js("return window.__pedalSeen;");
      }
      if (seen != "0" && seen != "null") pedal.push_back(std::stod(seen) - sent);
      std::this_thread::sleep_for(1300ms);  // past the pedal's debounce
    }

    std::this_thread::sleep_for(1s);
    auto tree = process_tree();
    double idle_s = quick ? 5 : 60;
    double c0 = cpu_seconds(tree);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double idle_pct = 100 * (cpu_seconds(tree) - c0) / wall;
    double mem = pss_mb(process_tree());

    auto c = stats(clicks);
    auto p = stats(pedal);
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "start to page loaded          %8.1f ms   (target < 800)   %s\n"
                  "start to first get_status     %8.1f ms   (target < 800)   %s\n"
                  "click to log line (n=%zu)      %8.1f ms median, %.1f max (target < 30) %s\n"
                  "pedal key to log line (n=%zu)  %8.1f ms median, %.1f max (target < 30) %s\n"
                  "idle processor over %.0f s     %8.2f %% of one core (target < 0.5) %s\n"
                  "memory (PSS, %zu processes)    %8.1f MB   (target < 400)   %s\n",
                  page_ms, page_ms < 800 ? "ok" : "MISS", first_status_ms.load(),
                  first_status_ms < 800 ? "ok" : "MISS", clicks.size(), c.median, c.max,
                  c.max < 30 && !clicks.empty() ? "ok" : "MISS", pedal.size(), p.median, p.max,
                  p.max < 30 && !pedal.empty() ? "ok" : "MISS", wall, idle_pct,
                  idle_pct < 0.5 ? "ok" : "MISS", tree.size(), mem, mem < 400 ? "ok" : "MISS");
    report = buf;
    std::snprintf(buf, sizeof buf,
                  "  (main entered %.1f, manifest built %.1f, shell built %.1f, setup hook %.1f to %.1f ms)\n",
                  entered, manifest_done, shell_built, setup_begin.load(), setup_end.load());
    report += buf;
    handle.exit(0);
  });
  app->run();
  driver.join();
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(home, ec);
  std::_Exit(0);
}
