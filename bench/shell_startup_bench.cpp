// Start-up of the shell's window up to its page running (the control page's first command
// call), and the memory of the whole program with its web processes at that moment.
// Targets: start-up under 0.6 s, memory under 400 MB. Needs DISPLAY (e.g. Xvfb).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/shell/dialog.hpp"
#include "kestrune/shell/shell.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace {

using namespace kestrune::shell;

using kestrune::test_support::read_file;

// The control page itself when the sources are at hand, else a small page that calls at once.
std::vector<std::pair<std::string, std::string>> page_files() {
  // KESTRUNE_SOURCE_DIR is fixed at build time; the real page is used only when both index.html
  // and main.js exist there, otherwise the fallback below is served.
  std::filesystem::path src = std::filesystem::path(KESTRUNE_SOURCE_DIR) / "apps/desktop/page";
  if (std::filesystem::exists(src / "index.html") && std::filesystem::exists(src / "main.js")) {
    return {{"/index.html", read_file(src / "index.html")}, {"/main.js", read_file(src / "main.js")}};
  }
  // The fallback page invokes product_info as soon as its module script runs, the same command the
  // benchmark's handler stops the clock on.
  return {{"/index.html",
           "<!DOCTYPE html><meta charset=utf-8><p>页</p><script type=module>"
           "window.__KESTRUNE__.core.invoke('product_info')</script>"}};
}

AppManifest manifest() {
  AppManifest m;
  m.product_name = "Kestrune";
  m.version = "0.1.0";
  m.identifier = "com.kestrune.desktop";
  WindowSpec w;
  w.label = "main";
  w.page.path = "index.html";
  w.title = "Kestrune";
  w.width = 820;
  w.height = 960;
  m.windows.push_back(w);
  m.global_api = true;
  m.global_scripts = {GlobalScript::ShellApi, GlobalScript::DialogPlugin};
  m.assets = make_asset_table(page_files());
  AllowedCommand listen;
  listen.windows.emplace_back("main");
  // Only the window labelled "main" is granted plugin:event|listen.
  m.authority.allowed["plugin:event|listen"].push_back(listen);
  return m;
}

struct Memory {
  double rss_mb = 0;
  double pss_mb = 0;
  int processes = 0;
};

// Returns the number after the first line that starts with key, e.g. "Rss:  123456 kB" gives
// 123456; a missing file or key gives 0, so a process that has already exited adds nothing.
long field_kb(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test.
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

// This process and all its descendants (the web and network processes).
Memory whole_program_memory() {
  // Maps each numeric /proc entry, a pid, to its parent pid.
  std::map<int, int> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string s;
    std::getline(stat, s);
    // The command name in parentheses may hold spaces or ')', so the last ')' is taken; close + 2
    // skips ") ", e.g. "1234 (Web Content) S 1200 ..." reads state S and ppid 1200.
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  Memory m;
  int self = getpid();
  for (const auto& [pid, ppid] : parent) {
    int p = pid;
    while (p > 1 && p != self) p = parent.count(p) ? parent[p] : 0;
    if (p != self) continue;
    std::string base = "/proc/" + std::to_string(pid);
    // Summed Rss counts shared pages once per process, while Pss splits them among sharers, so the
    // two sums differ on shared libraries.
    m.rss_mb += static_cast<double>(field_kb(base + "/smaps_rollup", "Rss:")) / 1024.0;
    m.pss_mb += static_cast<double>(field_kb(base + "/smaps_rollup", "Pss:")) / 1024.0;
    ++m.processes;
  }
  return m;
}

void BM_ShellStartupToPageRunning(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    state.SkipWithError("needs an X display: DISPLAY is not set");
    return;
  }
  // The memory counters come from the first iteration alone.
  bool first = true;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double seconds = 0;
    Memory memory;
    Builder builder;
    builder.plugin(std::make_shared<DialogPlugin>()).invoke_handler([&](Invocation call) {
      if (call.command == "product_info") {
        // Only the first product_info call records the time and the memory and asks the app to
        // exit with 0; the memory is sampled while the page is still running.
        if (seconds == 0) {
          seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          memory = whole_program_memory();
          call.app.exit(0);
        }
        // A fixed product_info reply, so the page continues as it would on a real answer.
        call.responder.resolve(R"({"auto_play_on_change":false,"hotkey_hint":"","name":"Kestrune","platform":"linux"})");
        return true;
      }
      // Every other command is answered with a generic success.
      call.responder.resolve(R"({"ok":true,"message":"","status":""})");
      return true;
    });
    auto built = builder.build(manifest());
    if (!built.ok()) {
      state.SkipWithError(built.error().c_str());
      return;
    }
    auto app = std::move(built).value();
    AppHandle handle = app->handle();
    // The watchdog makes run return 1 when the page never calls within 30 s.
    std::thread([handle] {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      handle.exit(1);
    }).detach();
    // run returns the exit code: 0 from the handler, 1 from the watchdog.
    if (app->run() != 0) {
      state.SkipWithError("the page did not call within 30 s");
      return;
    }
    // Spans from just before the Builder was made to the first product_info call.
    state.SetIterationTime(seconds);
    if (first) {
      state.counters["rss_MB"] = memory.rss_mb;
      state.counters["pss_MB"] = memory.pss_mb;
      state.counters["processes"] = memory.processes;
      first = false;
    }
  }
}
// UseManualTime makes the reported time the SetIterationTime values rather than the wall time of
// the loop.
BENCHMARK(BM_ShellStartupToPageRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
