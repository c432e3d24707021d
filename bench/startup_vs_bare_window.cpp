// Start to page loaded: build/bin/kestrune against bare_window_anchor (a bare WebKitGTK window
// that shows the same page), side by side in one run, in alternating order. Each start is timed
// from just before the process is spawned to the page's own loadEventEnd, read afterwards
// through WebKitWebDriver (both programs run with automation allowed, so both pay for it).
// Goal: the program at most 1.05x the anchor (medians).
// Usage: startup_vs_bare_window [ROUNDS [PROGRAM]]   (default 10 rounds of build/bin/kestrune;
// needs DISPLAY and WebKitWebDriver). PROGRAM: another build of the program, e.g. an older one.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/test_support/loopback_http.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using kestrune::test_support::free_port;
using kestrune::test_support::http;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

double epoch_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

using kestrune::test_support::stop;

// A program in this environment only, its output thrown away.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return kestrune::test_support::spawn(args, {.out = "/dev/null", .err = "/dev/null", .env = env});
}

// Milliseconds from spawn to the page's loadEventEnd, or a negative value on failure.
double one_start(const std::vector<std::string>& args, const std::string& display) {
  const fs::path home = kestrune::test_support::make_temp_dir("kestrune-start");
  const int inspector = free_port();
  const int driver_port = free_port();
  const std::vector<std::string> env = {
      "HOME=" + home.string(), "DISPLAY=" + display, "PATH=/usr/bin:/bin", "KESTRUNE_AUTOMATION=1",
      "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector),
      "WEBKIT_DISABLE_COMPOSITING_MODE=1", "SDL_AUDIODRIVER=disk",
      "SDL_DISKAUDIOFILE=" + (home / "out.raw").string()};
  // The driver first, so that it is idle while the program starts.
  const pid_t driver = spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(driver_port),
                              "--target=127.0.0.1:" + std::to_string(inspector)},
                             {"PATH=/usr/bin:/bin"});
  for (int i = 0; i < 100 && !http(driver_port, "GET", "/status"); ++i) std::this_thread::sleep_for(50ms);
  const double spawned = epoch_ms();
  const pid_t program = spawn(args, env);
  // Nothing talks to the program while it starts; its page records when it loaded.
  std::this_thread::sleep_for(2500ms);
  const std::string session = kestrune::test_support::new_webdriver_session(driver_port);
  double loaded = -1;
  for (int i = 0; !session.empty() && i < 50 && loaded < 0; ++i) {
    auto r = http(driver_port, "POST", "/session/" + session + "/execute/sync",
                  {{"script", "return performance.timing.loadEventEnd;"}, {"args", json::array()}});
    if (r && r->contains("value") && (*r)["value"].is_number() && (*r)["value"].get<double>() > 0) {
      loaded = (*r)["value"].get<double>();
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  if (!session.empty()) http(driver_port, "DELETE", "/session/" + session);
  stop(driver);
  stop(program);
  std::error_code ec;
  fs::remove_all(home, ec);
  return loaded < 0 ? -1 : loaded - spawned;
}

struct Stats {
  double min, median, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display || access("/usr/bin/WebKitWebDriver", X_OK) != 0) {
    std::fprintf(stderr, "startup_vs_bare_window: needs DISPLAY and /usr/bin/WebKitWebDriver\n");
    return 2;
  }
  const std::vector<std::string> program = {argc > 2 ? argv[2] : KESTRUNE_BIN};
  const std::vector<std::string> anchor = {ANCHOR_BIN, std::string(KESTRUNE_SOURCE_DIR) + "/apps/desktop/page"};
  std::vector<double> p, a;
  for (int i = 0; i < rounds; ++i) {
    // Alternate which goes first, so that neither profits from the other's warm caches.
    for (int k = 0; k < 2; ++k) {
      const bool prog = (i + k) % 2 == 0;
      const double ms = one_start(prog ? program : anchor, display);
      if (ms < 0) {
        std::fprintf(stderr, "startup_vs_bare_window: %s: no page loaded\n", prog ? "program" : "anchor");
        continue;
      }
      (prog ? p : a).push_back(ms);
    }
  }
  const Stats sp = stats(p), sa = stats(a);
  std::printf("start to page loaded (ms, %d rounds)   min     median  max\n", rounds);
  std::printf("  kestrune                          %7.1f %7.1f %7.1f\n", sp.min, sp.median, sp.max);
  std::printf("  bare WebKitGTK window (anchor)    %7.1f %7.1f %7.1f\n", sa.min, sa.median, sa.max);
  const double ratio = sa.median > 0 ? sp.median / sa.median : 0;
  std::printf("  ratio of medians %.3fx (goal at most 1.05x) %s\n", ratio, ratio <= 1.05 ? "ok" : "MISS");
  // The fastest starts carry the least of the other load on a shared machine.
  if (sa.min > 0) std::printf("  ratio of minimums %.3fx\n", sp.min / sa.min);
  return p.empty() || a.empty() ? 1 : 0;
}
