#include "kestrune/pedal/hotkey_action.hpp"

#include <optional>
#include <string>

namespace kestrune::pedal {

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

  std::optional<core::Result<core::ShowResponse>> result;
  {
    auto controller = callback.controller()->lock();
    if (controller.broken()) {
      controller.unlock();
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
