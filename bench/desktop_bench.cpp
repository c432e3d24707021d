// The desktop program's own measures, in one process that runs the real program (real
// manifest, setup hook and command handler) in the real web view:
//   start to page loaded, start to the first get_status answered,
//   a button click to its log line,
//   a pedal key (XTEST) to its line in the page's text and to the painted frame (the first
//   DAMAGE report of the screen after the press), beside a bare WebKitGTK window whose page
//   adds the same line on a key press (bare_window_anchor --keys), in alternating rounds;
//   rest: processor time and wake-ups of the program's process tree and the PulseAudio server,
//   taken only after the program's own activity has ended, its audio output has closed (2 s
//   after the last sound) and 125 s have passed (the 120 s time limit of a call, which older
//   pages left running after the answer), over windows of several of the page's 10 s polls,
//   alternating with the same windows of two anchors that run beside it: a bare WebKitGTK
//   window that shows the same page with its poll answered by a trivial handler
//   (bare_window_anchor --poll), and the plain bare window (its page's calls fail inside the
//   page);
//   and the memory of the program and its web processes.
// Usage: desktop_bench [--quick] [--rounds N] [--window SECONDS]
//   (default 10 pedal rounds, 5 rest rounds of 40 s each; --quick: 5 pedal rounds, 2 rest
//   rounds of 20 s; rest begins 125 s after the last action either way)
// Needs DISPLAY. Audio: PulseAudio when PULSE_SERVER is set, else SDL's disk driver; the
// server's own process is counted when PULSE_RUNTIME_PATH holds its pid file.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrune/desktop/app_state.hpp"
#include "kestrune/desktop/commands.hpp"
#include "kestrune/desktop/manifest.hpp"
#include "kestrune/hotkeys/xtest.hpp"
#include "kestrune/shell/dialog.hpp"
#include "kestrune/shell/shell.hpp"
#include "kestrune/shell/testing.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::shell::AppHandle;
using Clock = std::chrono::steady_clock;

namespace {

double now_epoch_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::vector<std::string> stat_fields(const std::string& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> f;
  auto close = all.rfind(')');
  if (close == std::string::npos) return f;
  f.push_back(all.substr(0, close + 1));
  std::istringstream rest(all.substr(close + 2));
  for (std::string s; rest >> s;) f.push_back(s);
  return f;  // f[0] = "pid (comm)", f[1] = state, ... (field n at index n-1)
}

std::vector<std::string> stat_fields(pid_t pid) { return stat_fields("/proc/" + std::to_string(pid) + "/stat"); }

// When this process started, as epoch milliseconds.
double process_start_epoch_ms() {
  auto f = stat_fields(getpid());
  double ticks = std::stod(f[20]);  // field 22: start time in clock ticks since boot
  timespec boot;
  clock_gettime(CLOCK_BOOTTIME, &boot);
  double since_boot_ms = boot.tv_sec * 1e3 + boot.tv_nsec / 1e6;
  return now_epoch_ms() - (since_boot_ms - ticks * 1e3 / sysconf(_SC_CLK_TCK));
}

// A process and every process below it, leaving out the subtrees of `skip`.
std::vector<pid_t> process_tree(pid_t root, const std::set<pid_t>& skip = {}) {
  std::map<pid_t, pid_t> parent;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto f = stat_fields(std::stoi(name));
    if (f.size() > 3) parent[std::stoi(name)] = std::stoi(f[2]);
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (auto [pid, ppid] : parent) {
      if (ppid == tree[i] && !skip.count(pid)) tree.push_back(pid);
    }
  }
  return tree;
}

// Run time (ns) and times scheduled in, per thread of the processes: a sleeping thread that is
// scheduled in was woken.
using Threads = std::map<pid_t, std::pair<double, double>>;
Threads thread_counts(const std::vector<pid_t>& pids) {
  Threads out;
  for (pid_t p : pids) {
    std::error_code ec;
    for (auto& t : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream in(t.path() / "schedstat");
      double run_ns = 0, wait_ns = 0, slices = 0;
      if (in >> run_ns >> wait_ns >> slices) out[std::stoi(t.path().filename())] = {run_ns, slices};
    }
  }
  return out;
}

struct Use {
  double cpu_pct = 0, wakes_per_s = 0;
};

Use use_between(const Threads& a, const Threads& b, double seconds) {
  double ns = 0, wakes = 0;
  for (auto& [tid, v] : b) {
    auto it = a.find(tid);
    ns += v.first - (it == a.end() ? 0 : it->second.first);
    wakes += v.second - (it == a.end() ? 0 : it->second.second);
  }
  return {100 * ns / 1e9 / seconds, wakes / seconds};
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

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

pid_t pulse_server_pid() {
  const char* dir = std::getenv("PULSE_RUNTIME_PATH");
  if (!dir || !std::getenv("PULSE_SERVER")) return -1;
  std::ifstream in(fs::path(dir) / "pid");
  pid_t pid = -1;
  if (!(in >> pid) || kill(pid, 0) != 0) return -1;
  return pid;
}

struct Stats {
  double min = 0, median = 0, max = 0;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v.front(), v[v.size() / 2], v.back()};
}

// A bare window of bare_window_anchor, its X window once its page has loaded.
struct Anchor {
  pid_t pid = -1;
  unsigned long xid = 0;
};

Anchor start_anchor(const std::string& mode) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::vector<std::string> args = {ANCHOR_BIN, std::string(KESTRUNE_SOURCE_DIR) + "/apps/desktop/page"};
  if (!mode.empty()) args.push_back(mode);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The anchors run with WebKit's defaults: the program's shell, built in this process, turned
  // WebKit's memory monitor off in our environment.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=")) env.push_back(*e);
  }
  env.push_back(nullptr);
  Anchor a;
  if (posix_spawn(&a.pid, ANCHOR_BIN, &fa, nullptr, argv.data(), env.data()) != 0) a.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  while (a.pid > 0 && poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  if (line.rfind("ready ", 0) == 0) a.xid = std::stoul(line.substr(6));
  return a;
}

void stop_anchor(Anchor& a) {
  if (a.pid <= 0) return;
  kill(a.pid, SIGTERM);
  waitpid(a.pid, nullptr, 0);
  a.pid = -1;
}

// DAMAGE reports of the whole screen: when the X server took the first drawing after a moment.
class ScreenDamage {
 public:
  ScreenDamage() {
    dpy_ = XOpenDisplay(nullptr);
    int err = 0;
    if (!dpy_ || !XDamageQueryExtension(dpy_, &event_base_, &err)) return;
    damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportRawRectangles);
    XSync(dpy_, False);
  }
  ~ScreenDamage() {
    if (damage_) XDamageDestroy(dpy_, damage_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return damage_ != 0; }
  Display* display() const { return dpy_; }

  // Drops what was reported so far.
  void drain() {
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
    }
  }
  // Milliseconds from `since` to the first report, or a negative value after `limit`.
  double first_after(Clock::time_point since, std::chrono::milliseconds limit) {
    const auto end = since + limit;
    while (Clock::now() < end) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == event_base_ + XDamageNotify) return ms_since(since);
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, 1);
    }
    return -1;
  }

 private:
  Display* dpy_ = nullptr;
  int event_base_ = 0;
  Damage damage_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int rounds = 5;
  double window_s = 40;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
      rounds = 2;
      window_s = 20;
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--window" && i + 1 < argc) {
      window_s = std::max(1.0, std::atof(argv[++i]));
    }
  }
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
      kestrune::shell::testing::run_script(handle, "main", body,
                                           [p](kestrune::base::Result<std::string, std::string> r) {
                                             p->set_value(r.ok() ? r.value() : "null");
                                           });
    });
    if (f.wait_for(20s) != std::future_status::ready) return std::string("null");
    return f.get();
  };

  std::string report;
  std::thread driver([&] {
    for (int i = 0; i < 400 && first_status_ms == 0; ++i) std::this_thread::sleep_for(5ms);
    // The first answer can come before the load event has ended.
    std::string loaded = js(R"(
        while (!performance.timing.loadEventEnd) await new Promise(r => setTimeout(r, 5));
        return performance.timeOrigin + performance.timing.loadEventEnd - performance.timing.navigationStart;)");
    double page_ms = loaded == "null" ? -1 : std::stod(loaded) - started;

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

    // Pedal: Alt+5 through XTEST, to the line in the page's text (noted by the page) and to the
    // first drawing the X server takes after the press; beside it, a key pressed in the bare
    // window whose page adds the same line. That window is raised for its own presses and
    // lowered below the program's for the pedal's, and each side has one press unrecorded.
    std::vector<double> pedal_text, pedal_paint, anchor_paint;
    kestrune::hotkeys::XTestKeyboard kb;
    ScreenDamage damage;
    const int pedal_rounds = quick ? 5 : 10;
    Anchor key_anchor = damage.ok() ? start_anchor("--keys") : Anchor{};
    auto stack_anchor = [&](bool on_top) {
      if (key_anchor.xid == 0) return;
      if (on_top) {
        XRaiseWindow(damage.display(), key_anchor.xid);
        XSetInputFocus(damage.display(), key_anchor.xid, RevertToParent, CurrentTime);
      } else {
        XLowerWindow(damage.display(), key_anchor.xid);
        XSetInputFocus(damage.display(), PointerRoot, RevertToPointerRoot, CurrentTime);
      }
      XSync(damage.display(), False);
      std::this_thread::sleep_for(500ms);  // the window on top drawn again
    };
    auto program_press = [&](bool record) {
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
      std::this_thread::sleep_for(300ms);  // the page's own work for the script is drawn
      damage.drain();
      const double sent = now_epoch_ms();
      const auto t0 = Clock::now();
      kb.press(kestrune::hotkeys::ModifierFlags::alt(), kestrune::hotkeys::KeyCode::Digit5);
      const double painted = damage.first_after(t0, 1000ms);
      kb.release(kestrune::hotkeys::ModifierFlags::alt(), kestrune::hotkeys::KeyCode::Digit5);
      std::string seen = "0";
      for (int k = 0; k < 200 && (seen == "0" || seen == "null"); ++k) {
        std::this_thread::sleep_for(5ms);
        seen = js("return window.__pedalSeen;");
      }
      if (seen != "0" && seen != "null" && record) {
        pedal_text.push_back(std::stod(seen) - sent);
        if (painted >= 0) pedal_paint.push_back(painted);
      }
      std::this_thread::sleep_for(1300ms);  // past the pedal's debounce
    };
    auto anchor_press = [&](bool record) {
      stack_anchor(true);
      damage.drain();
      const auto t0 = Clock::now();
      kb.press(kestrune::hotkeys::ModifierFlags::empty(), kestrune::hotkeys::KeyCode::Digit5);
      const double painted = damage.first_after(t0, 1000ms);
      kb.release(kestrune::hotkeys::ModifierFlags::empty(), kestrune::hotkeys::KeyCode::Digit5);
      if (painted >= 0 && record) anchor_paint.push_back(painted);
      stack_anchor(false);
    };
    if (kb.ok() && key_anchor.xid != 0) {
      program_press(false);
      anchor_press(false);
      for (int i = 0; i < pedal_rounds; ++i) {
        if (i % 2 == 0) {
          program_press(true);
          anchor_press(true);
        } else {
          anchor_press(true);
          program_press(true);
        }
      }
    }
    stop_anchor(key_anchor);

    // Rest: the anchors start, then everything waits past the program's last action and the
    // audio output's 2 s linger. The page clears a call's 120 s time limit when the answer
    // comes; the wait outlasts it all the same, so that a page that left it running (an older
    // build measured beside this one) is also at rest. Then only the 10 s poll remains, on
    // every side.
    Anchor poll_anchor = start_anchor("--poll");
    Anchor plain_anchor = start_anchor("");
    std::this_thread::sleep_for(125s);
    const pid_t server = pulse_server_pid();
    auto with_server = [server](std::vector<pid_t> pids) {
      if (server > 0) pids.push_back(server);
      return pids;
    };
    const std::set<pid_t> anchors = {poll_anchor.pid, plain_anchor.pid};
    std::vector<double> cpu[3], wakes[3];
    const std::string load_before = load_average();
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 3; ++k) {
        const int who = (r + k) % 3;  // 0 program, 1 poll anchor, 2 plain anchor
        if (who > 0 && (who == 1 ? poll_anchor : plain_anchor).pid <= 0) continue;
        auto pids = with_server(who == 0   ? process_tree(getpid(), anchors)
                                : who == 1 ? process_tree(poll_anchor.pid)
                                           : process_tree(plain_anchor.pid));
        auto a = thread_counts(pids);
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
        auto b = thread_counts(pids);
        Use u = use_between(a, b, ms_since(t0) / 1e3);
        cpu[who].push_back(u.cpu_pct);
        wakes[who].push_back(u.wakes_per_s);
      }
    }
    const std::string load_after = load_average();
    stop_anchor(poll_anchor);
    stop_anchor(plain_anchor);
    auto tree = process_tree(getpid());
    double mem = pss_mb(tree);

    auto c = stats(clicks);
    auto pt = stats(pedal_text);
    auto pp = stats(pedal_paint);
    auto ap = stats(anchor_paint);
    char buf[4096];
    std::snprintf(buf, sizeof buf,
                  "start to page loaded          %8.1f ms   (target < 800)   %s\n"
                  "start to first get_status     %8.1f ms   (target < 800)   %s\n"
                  "click to log line (n=%zu)      %8.1f ms median, %.1f max (target < 30) %s\n"
                  "pedal key to log line (n=%zu)  %8.1f ms median, %.1f max (target < 30) %s\n"
                  "key to painted frame (ms)            min    median    max\n"
                  "  pedal in the program (n=%zu)   %7.1f %7.1f %7.1f\n"
                  "  key in a bare window (n=%zu)   %7.1f %7.1f %7.1f\n"
                  "  ratio of medians %.2fx\n",
                  page_ms, page_ms >= 0 && page_ms < 800 ? "ok" : "MISS", first_status_ms.load(),
                  first_status_ms < 800 ? "ok" : "MISS", clicks.size(), c.median, c.max,
                  c.max < 30 && !clicks.empty() ? "ok" : "MISS", pedal_text.size(), pt.median, pt.max,
                  pt.max < 30 && !pedal_text.empty() ? "ok" : "MISS", pedal_paint.size(), pp.min, pp.median, pp.max,
                  anchor_paint.size(), ap.min, ap.median, ap.max, ap.median > 0 ? pp.median / ap.median : 0);
    report = buf;
    if (!kb.ok() || !damage.ok()) report += "  (no XTEST or no DAMAGE on this display: no key figures)\n";

    const char* names[3] = {"kestrune, at rest", "bare window, poll answered trivially", "bare window, plain"};
    std::snprintf(buf, sizeof buf,
                  "rest, process tree%s, %d rounds of %.0f s (load %s, then %s)\n"
                  "                                         %% of one core: min median max   wake-ups/s: min median max\n",
                  server > 0 ? " + PulseAudio server" : "", rounds, window_s, load_before.c_str(), load_after.c_str());
    report += buf;
    Stats sc[3], sw[3];
    for (int k = 0; k < 3; ++k) {
      sc[k] = stats(cpu[k]);
      sw[k] = stats(wakes[k]);
      std::snprintf(buf, sizeof buf, "  %-38s %6.3f %6.3f %6.3f       %6.2f %6.2f %6.2f\n", names[k], sc[k].min,
                    sc[k].median, sc[k].max, sw[k].min, sw[k].median, sw[k].max);
      report += buf;
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    const double r_poll = ratio(sc[0].median, sc[1].median), r_plain = ratio(sc[0].median, sc[2].median);
    std::snprintf(buf, sizeof buf,
                  "  ratio of medians, processor: %.2fx the poll anchor (goal <= 1.2) %s, %.2fx the plain one (goal <= 1.5) %s\n"
                  "  ratio of medians, wake-ups:  %.2fx the poll anchor, %.2fx the plain one\n"
                  "  program at rest %.3f %% of one core (target < 0.5) %s\n"
                  "memory (PSS, %zu processes)    %8.1f MB   (target < 400)   %s\n",
                  r_poll, r_poll <= 1.2 && r_poll > 0 ? "ok" : "MISS", r_plain, r_plain <= 1.5 && r_plain > 0 ? "ok" : "MISS",
                  ratio(sw[0].median, sw[1].median), ratio(sw[0].median, sw[2].median), sc[0].median,
                  sc[0].median < 0.5 ? "ok" : "MISS", tree.size(), mem, mem < 400 ? "ok" : "MISS");
    report += buf;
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
