#include "kestrune/pedal/hotkey_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "kestrune/pedal/hotkey_log.hpp"
#include "kestrune/core/platform.hpp"
#include "kestrune/hotkeys/events.hpp"
#include "kestrune/hotkeys/manager.hpp"

namespace kestrune::pedal {
namespace kh = kestrune::hotkeys;

namespace {

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Why a thread without a single key does not run, naming each key once as the hint does.
std::string no_key_reason(const HotkeyConfig& config, const std::optional<std::string>& other_error) {
  std::vector<std::string> names;
  for (std::string& name : hotkey_key_names(config)) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::string keys;
  for (const std::string& name : names) keys += (keys.empty() ? "" : "、") + name;
  if (!other_error) return "全部踩钉键已被其他程序占用: " + keys;
  return "全部踩钉键注册失败: " + keys + "（" + *other_error + "）";
}

void hotkey_worker_main(SharedHotkeyCallback callback, HotkeyAction action) {
  try {
    on_hotkey_action(*callback, action);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pedal action %s failed: %s\n", format_hotkey_action(action), e.what());
  } catch (...) {
    std::fprintf(stderr, "pedal action %s failed\n", format_hotkey_action(action));
  }
}

void* hotkey_thread_entry(void* raw) {
  std::unique_ptr<HotkeyThreadArgs> args(static_cast<HotkeyThreadArgs*>(raw));
  pthread_setname_np(pthread_self(), kHotkeyThreadName);
  // A write to a display that went away must fail, not end the host with SIGPIPE: blocked here,
  // and so in the key watchers and pedal workers this thread starts.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  try {
    run_hotkey_thread(std::move(*args));
  } catch (...) {
    // The thread's outcome; whoever joins it discards it.
  }
  return nullptr;
}

}  // namespace

void HotkeyRun::mark_ready() {
  {
    std::lock_guard lock(mutex_);
    if (ready_ || ended_) return;
    ready_ = true;
  }
  changed_.notify_all();
  ready_signal_.notify();
}

void HotkeyRun::mark_ended(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  reason_ = std::move(reason);
}

void HotkeyRun::mark_finished() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    ended_ = true;
    finished_ = true;
  }
  changed_.notify_all();
  finished_signal_.notify();
  ready_signal_.notify();  // whoever waits for the start learns that there is none
}

bool HotkeyRun::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

bool HotkeyRun::alive() const {
  std::lock_guard lock(mutex_);
  return !ended_;
}

bool HotkeyRun::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool HotkeyRun::wait_set_up(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return ready_ || finished_; });
}

std::optional<std::string> HotkeyRun::end_reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

HotkeyThreadHandle::~HotkeyThreadHandle() {
  if (joinable_) pthread_detach(thread_);
}

HotkeyThreadHandle& HotkeyThreadHandle::operator=(HotkeyThreadHandle&& o) noexcept {
  if (this != &o) {
    if (joinable_) pthread_detach(thread_);
    thread_ = o.thread_;
    joinable_ = std::exchange(o.joinable_, false);
  }
  return *this;
}

int HotkeyThreadHandle::join() {
  if (!joinable_) return 0;
  joinable_ = false;
  return pthread_join(thread_, nullptr);
}

base::Result<HotkeyThreadHandle, std::string> spawn_hotkey_thread(HotkeyThreadArgs args) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHotkeyThreadStack);
  auto* owned = new HotkeyThreadArgs(std::move(args));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &hotkey_thread_entry, owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete owned;
    return os_error_text(rc);
  }
  return HotkeyThreadHandle(thread);
}

void run_hotkey_thread(HotkeyThreadArgs args) {
  // However the thread ends, the service then reports it as not running; a failure that
  // escapes the loop is a reason of its own.
  struct Ended {
    HotkeyRun& run;
    ~Ended() {
      if (std::uncaught_exceptions() > 0) run.mark_ended("踩钉热键线程意外出错");
      run.mark_finished();
    }
  } ended{*args.run};

  const std::string platform = core::kPlatformName;
  auto made = kh::create_hotkey_manager();
  if (!made) {
    hotkey_log(platform + " 热键线程：无法创建管理器: " + made.error());
    args.run->mark_ended("无法连接显示服务器: " + made.error());
    return;
  }
  std::unique_ptr<kh::HotkeyManager> manager = std::move(made).value();
  std::size_t registered = 0;
  std::optional<std::string> other_error;  // the first refusal that is not a key held elsewhere
  for (const HotkeyBinding& b : args.bindings) {
    auto done = manager->register_hotkey({b.modifiers, b.key_code, b.hotkey_id});
    if (done) {
      ++registered;
      continue;
    }
    hotkey_log(std::string("注册") + b.label + "热键失败: " + done.error());
    if (!other_error && !kh::is_already_registered(done.error())) other_error = done.error();
  }
  // Without a single key no press can ever come: end here, so that the service reports it. (A
  // lost connection is the loop's to tell.) Each refused registration has let go of its own grabs.
  if (registered == 0 && !args.bindings.empty() && manager->connected()) {
    const std::string reason = no_key_reason(args.run->config(), other_error);
    args.run->mark_ended(reason);
    hotkey_log(platform + " 踩钉热键线程：" + reason);
    manager.reset();
    hotkey_log(platform + " 踩钉热键线程已退出");
    return;
  }
  hotkey_log(platform + " 踩钉热键线程已启动（独立消息循环）");
  args.run->mark_ready();

  DebounceClock debounce(args.debounce, DebounceClock::Clock::now());

  while (!args.stop_flag->load(std::memory_order_seq_cst)) {
    manager->pump();
    if (!manager->connected()) {
      // Not running from here on (before the line, so that whoever reads it sees that too).
      // Nothing to unregister on a dead connection, and closing it must not wait.
      args.run->mark_ended("与显示服务器的连接已断开");
      hotkey_log(platform + " 踩钉热键线程：与显示服务器的连接已断开");
      manager.reset();
      hotkey_log(platform + " 踩钉热键线程已退出");
      return;
    }
    while (auto event = kh::try_recv_hotkey_event()) {
      if (event->state != kh::HotKeyState::Pressed) continue;
      // A press whose id matches no binding still moves the clock.
      if (!debounce.accept(DebounceClock::Clock::now())) continue;
      std::optional<HotkeyAction> action;
      if (event->id == args.prev_id) action = HotkeyAction::Prev;
      else if (event->id == args.next_id) action = HotkeyAction::Next;
      else if (event->id == args.play_id) action = HotkeyAction::PlayPause;
      else if (event->id == args.stop_id) action = HotkeyAction::Stop;
      if (!action) continue;
      hotkey_log(std::string("踩钉触发: ") + format_hotkey_action(*action));
      try {
        std::thread(hotkey_worker_main, args.callback, *action).detach();
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        args.run->mark_ended(std::string("无法启动踩钉动作线程: ") + e.what());
        manager.reset();  // closing the connection frees the keys
        return;
      }
    }
    // Only the manager's own events lead to presses, and pump() left none buffered.
    manager->wait(*args.stop_signal);
  }

  for (const HotkeyBinding& b : args.bindings) (void)manager->unregister_hotkey(b.hotkey_id);
  hotkey_log(platform + " 踩钉热键线程已退出");
  manager.reset();
}

}  // namespace kestrune::pedal
