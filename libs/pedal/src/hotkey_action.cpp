#include "kestrune/pedal/hotkey_action.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune::pedal {

namespace {

// The order in which the pedal workers send their events: each takes a ticket while it holds the
// controller lock, so the tickets follow the order in which the actions ran, and sends its events
// only after every earlier ticket's. One for the process, so that the workers of a service that
// was restarted meanwhile keep their places too. Its mutex guards the counter alone: it is never
// held while a lock is taken or an event is sent.
class ReportOrder {
 public:
  std::uint64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }
  void wait_for(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  void done(std::uint64_t ticket) {
    {
      std::lock_guard lock(mutex_);
      serving_ = ticket + 1;
    }
    turn_.notify_all();
  }

 private:
  std::atomic<std::uint64_t> next_{0};
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t serving_ = 0;
};

ReportOrder& report_order() {
  static ReportOrder* order = new ReportOrder;  // outlives the detached workers
  return *order;
}

// One worker's place in that order. Its turn is passed on however the action ends, a failure that
// escapes it included: no later worker waits for a ticket that nobody will finish.
class ReportTurn {
 public:
  ReportTurn() = default;
  ReportTurn(const ReportTurn&) = delete;
  ReportTurn& operator=(const ReportTurn&) = delete;
  ~ReportTurn() {
    if (!ticket_) return;
    wait();
    report_order().done(*ticket_);
  }
  // Under the controller lock.
  void take() { ticket_ = report_order().take(); }
  // With no lock held: returns once every earlier worker has sent its events.
  void wait() {
    if (!ticket_ || waited_) return;
    report_order().wait_for(*ticket_);
    waited_ = true;
  }

 private:
  std::optional<std::uint64_t> ticket_;
  bool waited_ = false;
};

}  // namespace

const char* format_hotkey_action(HotkeyAction action) {
  switch (action) {
    case HotkeyAction::Prev: return "Prev";
    case HotkeyAction::Next: return "Next";
    case HotkeyAction::PlayPause: return "PlayPause";
    case HotkeyAction::Stop: return "Stop";
  }
  return "Unknown";
}

const char* hotkey_action_label(HotkeyAction action) {
  switch (action) {
    case HotkeyAction::Prev: return "上一首";
    case HotkeyAction::Next: return "下一首";
    case HotkeyAction::PlayPause: return "播放/暂停";
    case HotkeyAction::Stop: return "停止";
  }
  return "?";
}

void HotkeyCallback::operator()(HotkeyAction action) const { on_hotkey_action(*this, action); }

void on_hotkey_action(const HotkeyCallback& callback, HotkeyAction action) {
  const std::string label = hotkey_action_label(action);
  auto emit = [&](const char* event, const std::string& payload) {
    if (!callback.app()) return;
    try {
      callback.app()(event, payload);
    } catch (...) {
      // A failed emit is dropped; the next one is still tried.
    }
  };

  ReportTurn turn;  // outlives the lock: the events go out after it is released
  std::optional<core::Result<core::ShowResponse>> result;
  {
    auto controller = callback.controller()->lock();
    turn.take();
    if (controller.broken()) {
      controller.unlock();
      turn.wait();
      emit(kHotkeyLogEvent, "✗ " + label + ": 控制器锁失败");
      return;
    }
    switch (action) {
      case HotkeyAction::Prev: result.emplace(controller->goto_prev()); break;
      case HotkeyAction::Next: result.emplace(controller->goto_next()); break;
      case HotkeyAction::PlayPause: result.emplace(controller->toggle()); break;
      case HotkeyAction::Stop: result.emplace(controller->stop_playback()); break;
    }
  }  // both locks are released before any event goes out

  turn.wait();
  if (!result) return;
  if (result->ok()) {
    const core::ShowResponse& r = result->value();
    emit(kHotkeyLogEvent, r.message.empty() ? "✓ 踩钉 " + label : "✓ 踩钉 " + label + ": " + r.message);
    if (!r.status.empty()) emit(kHotkeyStatusEvent, r.status);
  } else {
    emit(kHotkeyLogEvent, "✗ 踩钉 " + label + ": " + result->error().display());
  }
}

}  // namespace kestrune::pedal
