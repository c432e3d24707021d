/*
 * Starts, stops and reports the background pedal hotkey service. Starting obtains the
 * configuration (loaded, adopted from an older location, or defaulted), turns the four keys into
 * bindings, spawns the hotkey thread and waits a bounded time for it to register or end. A running
 * service sits in one process-wide slot whose mutex guards each replacement and stop. Stopping
 * sets the stop flag, wakes the thread and joins it, or detaches it when a time limit runs out. A
 * HotkeyRun shared with the thread lets the status be recomputed after the thread has ended on its
 * own.
 */
#include "kestrune/pedal/hotkey_service.hpp"

#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "kestrune/pedal/hotkey_config.hpp"
#include "kestrune/pedal/hotkey_keys.hpp"
#include "kestrune/pedal/hotkey_log.hpp"
#include "kestrune/base/fatal.hpp"
#include "kestrune/core/fs.hpp"
#include "kestrune/core/home.hpp"
#include "kestrune/core/platform.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/hotkeys/display_try.hpp"
#include "kestrune/hotkeys/manager.hpp"

namespace kestrune::pedal {
namespace fs = std::filesystem;

namespace {

// Whether a configuration file is there: a regular file, links followed; a folder does not count.
// One whose metadata cannot be read is an error, not a missing file that the defaults or an older
// copy would be written over.
base::Result<bool, std::string> exists_as_file(const fs::path& p) {
  using R = base::Result<bool, std::string>;
  auto kind = core::path_kind(p);
  if (!kind) {
    const std::error_code& ec = kind.error();
    return R::failure("无法读取 " + core::path_to_text(p) + ": " + core::error_text(ec) + " (os error " +
                      std::to_string(ec.value()) + ")");
  }
  // Only a regular file counts; a folder or any other kind of entry yields false.
  return *kind == core::PathKind::File;
}

// ASCII-only case-insensitive match, so "Option" and "OPTION" match but longer or shorter strings
// do not.
bool is_option(const std::string& s) {
  if (s.size() != 6) return false;
  const char* word = "option";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The configuration of P, adopted from an older place or created with the defaults.
base::Result<HotkeyConfig, std::string> obtain_config(const fs::path& p) {
  HotkeyConfig cfg;
  auto there = exists_as_file(p);
  if (!there) return std::move(there).error();
  if (*there) {
    auto loaded = load_hotkey_config(p);
    if (!loaded) return loaded;
    cfg = std::move(loaded).value();
  } else {
    // The older places are tried in order, and the relative one resolves against the current
    // working directory. Whatever is found or defaulted is then saved to p, so the next start
    // reads p directly.
    const fs::path older[] = {fs::path("scripts") / "config.hotkey.json",
                              core::home_dir() / "Desktop/kestrune/scripts/config.hotkey.json"};
    const fs::path* found = nullptr;
    for (const auto& o : older) {
      auto o_there = exists_as_file(o);
      if (!o_there) return std::move(o_there).error();
      if (*o_there) {
        found = &o;
        break;
      }
    }
    if (found) {
      auto loaded = load_hotkey_config(*found);
      if (!loaded) return loaded;
      cfg = std::move(loaded).value();
    } else {
      cfg = default_hotkey_config();
    }
    if (auto saved = save_hotkey_config(p, cfg); !saved) return std::move(saved).error();
  }
  // The modifier is rewritten to "alt" and persisted; modifier_flags would map "option" to Alt in
  // any case.
  if (is_option(cfg.modifier)) {
    cfg.modifier = "alt";
    if (auto saved = save_hotkey_config(p, cfg); !saved) return std::move(saved).error();
  }
  return cfg;
}

}  // namespace

HotkeyServiceSlot& hotkey_service_slot() {
  static HotkeyServiceSlot* slot = new HotkeyServiceSlot;  // outlives every thread
  return *slot;
}

// The flag is set before the signal, so a woken thread sees it. The handle is moved out first,
// leaving the service without a thread, and a failed join ends the process.
void shutdown_hotkey_service(HotkeyService& service) {
  if (service.stop_flag) service.stop_flag->store(true, std::memory_order_seq_cst);
  if (service.stop_signal) service.stop_signal->notify();
  if (!service.thread) return;
  std::optional<HotkeyThreadHandle> thread = std::move(service.thread);
  service.thread.reset();
  if (int rc = thread->join(); rc != 0) base::fatal_exit("failed to join the hotkey thread");
}

// Shuts down this service's own thread first. Resetting other.thread lets other's destructor find
// no thread to join.
HotkeyService& HotkeyService::operator=(HotkeyService&& other) noexcept {
  if (this != &other) {
    shutdown_hotkey_service(*this);
    stop_flag = std::move(other.stop_flag);
    stop_signal = std::move(other.stop_signal);
    run = std::move(other.run);
    thread = std::move(other.thread);
    other.thread.reset();
  }
  return *this;
}

HotkeyService::~HotkeyService() { shutdown_hotkey_service(*this); }

// The slot is emptied before the moved-out service is destroyed, so the join runs while the slot
// is already empty. Callers hold the slot mutex, so the join happens under it.
void take_hotkey_service(std::optional<HotkeyService>& slot) {
  if (!slot) return;
  std::optional<HotkeyService> taken = std::move(slot);
  slot.reset();
  taken.reset();  // shuts the service down
}

void stop_hotkey_service() {
  HotkeyServiceSlot& slot = hotkey_service_slot();
  std::lock_guard lock(slot.mutex);
  take_hotkey_service(slot.service);
}

// Returns false once the limit passes: resetting the handle detaches the thread, and the service's
// destructor then has nothing left to join.
bool stop_hotkey_service_within(std::chrono::milliseconds limit) {
  HotkeyServiceSlot& slot = hotkey_service_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.service) return true;
  HotkeyService& service = *slot.service;
  if (service.stop_flag) service.stop_flag->store(true, std::memory_order_seq_cst);
  if (service.stop_signal) service.stop_signal->notify();
  if (service.run && service.thread) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int fd = service.run->finished_signal().native_handle();
    while (!service.run->finished()) {
      // Rounded up, so 0.3 ms remaining counts as 1 ms and the wait does not give up early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        service.thread.reset();  // detached, not joined
        slot.service.reset();
        return false;
      }
      // Without an eventfd the thread's end is looked for every few milliseconds instead.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(fd >= 0 ? left.count() : std::min<std::int64_t>(left.count(), 8)));
    }
  }
  take_hotkey_service(slot.service);
  return true;
}

bool hotkey_service_running() {
  HotkeyServiceSlot& slot = hotkey_service_slot();
  std::lock_guard lock(slot.mutex);
  // A thread still registering counts as running, because only an ended run is not alive.
  return slot.service && slot.service->run && slot.service->run->alive();
}

std::shared_ptr<const HotkeyRun> latest_hotkey_run() {
  HotkeyServiceSlot& slot = hotkey_service_slot();
  std::lock_guard lock(slot.mutex);
  return slot.latest_run;
}

// Turns a "running" status from start into a not-running one if the latest run has since ended,
// reusing that run's configuration and reason.
HotkeyStatus current_hotkey_status(const HotkeyStatus& started) {
  if (!started.running) return started;
  const std::shared_ptr<const HotkeyRun> run = latest_hotkey_run();
  if (!run || run->alive()) return started;
  // A service stopped without a new start (the program's commands always start again).
  const std::string reason = run->end_reason().value_or("踩钉热键已停止");
  HotkeyStatus now;
  now.text = hotkey_status_text(run->config(), run->config_path(), false, reason);
  now.keys_hint = format_hotkey_hint(run->config());
  now.error = reason;
  now.running = false;
  return now;
}

const char* hotkey_facility_name() { return kestrune::hotkeys::kFacilityName; }

std::chrono::nanoseconds hotkey_debounce(std::uint64_t debounce_ms) {
  // Capped far above any sensible value so that the conversion cannot overflow.
  constexpr std::uint64_t kMaxMs = 1ull << 40;
  // Clamped to the range of 80 ms to 2^40 ms: 0 gives 80 ms, 200 stays 200 ms, and the u64 maximum
  // gives 2^40 ms.
  const std::uint64_t ms = debounce_ms < 80 ? 80 : (debounce_ms > kMaxMs ? kMaxMs : debounce_ms);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::uint32_t hotkey_id(ModifierFlags mods, KeyCode key) {
  // Modifier bits go above bit 16 and the key code below. With no modifiers the id equals the key
  // code.
  return (mods.bits() << 16) + static_cast<std::uint32_t>(key);
}

HotkeyStatus start_hotkey_service(const EventEmitter& app, const fs::path& data_dir,
                                  const core::ControllerHandle& controller, HotkeyStartOptions options) {
  use_hotkey_log_folder(data_dir);
  const fs::path p = data_dir / "config.hotkey.json";

  HotkeyConfig cfg;
  // A configuration that cannot be obtained is reported on standard error, and the start continues
  // with defaults.
  if (auto obtained = obtain_config(p)) {
    cfg = std::move(obtained).value();
  } else {
    std::fprintf(stderr, "热键配置加载失败: %s\n", obtained.error().c_str());
    cfg = default_hotkey_config();
  }

  // Every not-running outcome also stops any service already in the slot.
  auto not_running = [&](std::optional<std::string> error) {
    stop_hotkey_service();
    HotkeyStatus s;
    s.text = hotkey_status_text(cfg, p, false, error);
    s.keys_hint = format_hotkey_hint(cfg);
    s.error = std::move(error);
    s.running = false;
    return s;
  };

  if (!cfg.enabled) return not_running(std::nullopt);
  if (options.display_first) {
    // Only a try: the hotkey thread opens its own connection.
    if (auto tried = kestrune::hotkeys::try_display(kHotkeySetUpBound, options.interrupt); !tried) {
      // No answer from the display server is kept apart from other failures through the no_answer
      // flag.
      if (!kestrune::hotkeys::is_no_answer(tried.error())) return not_running("无法连接显示服务器: " + tried.error());
      HotkeyStatus s = not_running("显示服务器没有应答: " + tried.error());
      s.no_answer = true;
      return s;
    }
  }

  auto callback = std::make_shared<const HotkeyCallback>(app, controller);

  hotkey_log(std::string("使用 ") + hotkey_facility_name() + " 注册踩钉（进程: " +
             core::path_to_text(current_process_path()) + "）");

  const ModifierFlags mods = modifier_flags(cfg.require_modifier, cfg.modifier);
  struct KeySlot {
    const char* label;
    const std::string* name;
  };
  const KeySlot slots[] = {{"上一首", &cfg.prev_key}, {"下一首", &cfg.next_key}, {"播放", &cfg.play_key}, {"停止", &cfg.stop_key}};
  std::vector<HotkeyBinding> bindings;
  // All four keys are parsed before any thread exists, so one unknown name stops the start with
  // nothing spawned.
  for (const KeySlot& s : slots) {
    auto key = parse_key(*s.name);
    if (!key) {
      callback.reset();
      return not_running(key.error());
    }
    bindings.push_back({s.label, mods, hotkey_id(mods, key.value()), key.value()});
  }

  hotkey_log(std::string(hotkey_facility_name()) + " 已注册：" + format_hotkey_hint(cfg) + "（App 保持运行即可）");

  HotkeyThreadArgs args;
  args.bindings = bindings;
  args.debounce = hotkey_debounce(cfg.debounce_ms);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  args.stop_flag = stop_flag;
  // The stop signal already in args is shared with the service, which uses it to wake the thread.
  std::shared_ptr<kestrune::hotkeys::StopSignal> stop_signal = args.stop_signal;
  args.run = std::make_shared<HotkeyRun>(cfg, p);
  std::shared_ptr<const HotkeyRun> run = args.run;
  args.callback = std::move(callback);
  // The bindings follow the order of slots, so entries 0 to 3 are prev, next, play and stop.
  args.prev_id = bindings[0].hotkey_id;
  args.next_id = bindings[1].hotkey_id;
  args.play_id = bindings[2].hotkey_id;
  args.stop_id = bindings[3].hotkey_id;

  auto thread = spawn_hotkey_thread(std::move(args));
  if (!thread) {
    return not_running(std::string("无法启动 ") + core::kPlatformName + " 热键线程: " + thread.error());
  }
  HotkeyService service;
  service.stop_flag = std::move(stop_flag);
  service.stop_signal = std::move(stop_signal);
  service.run = run;
  service.thread.emplace(std::move(thread).value());

  // The status is true from the start: a thread that ends before its loop (not one key could be
  // registered, no display) is no running service. One still registering after the bound (a
  // stuck server) counts as running; if it ends, current_hotkey_status says so.
  run->wait_set_up(kHotkeySetUpBound);
  // Only an end before setup counts as failure. A thread that is neither ready nor finished when
  // the wait times out is kept as running.
  if (!run->ready() && run->finished()) {
    shutdown_hotkey_service(service);
    return not_running(run->end_reason().value_or("踩钉热键线程已退出"));
  }

  {
    HotkeyServiceSlot& slot = hotkey_service_slot();
    std::lock_guard lock(slot.mutex);
    // Any previous service is shut down and joined under the lock before the new one takes its
    // place. latest_run then points at the new run.
    take_hotkey_service(slot.service);
    slot.service.emplace(std::move(service));
    slot.latest_run = std::move(run);
  }

  HotkeyStatus s;
  s.text = hotkey_status_text(cfg, p, true, std::nullopt);
  s.keys_hint = format_hotkey_hint(cfg);
  s.running = true;
  return s;
}

std::pair<bool, std::string> restart_hotkey_service(const EventEmitter& app,
                                                    core::BreakableMutex<HotkeyStatus>& hotkey,
                                                    const fs::path& data_dir,
                                                    const core::ControllerHandle& controller) {
  // Stopped outside the status lock; start_hotkey_service then replaces whatever is in the slot
  // anyway.
  stop_hotkey_service();
  auto guard = hotkey.lock();
  if (guard.broken()) base::fatal_exit("internal failure: hotkey lock");
  HotkeyStatus status = start_hotkey_service(app, data_dir, controller);
  *guard = std::move(status);
  return {guard->running, guard->text};
}

}  // namespace kestrune::pedal
