#include "kestrune/hotkeys/events.hpp"

#include <deque>
#include <mutex>

namespace kestrune::hotkeys {
namespace {

struct Queue {
  std::mutex mutex;
  std::deque<HotKeyEvent> events;
};

// Never destroyed: watcher threads may still send while the process exits.
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

}  // namespace

void send_hotkey_event(HotKeyEvent event) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.events.push_back(event);
}

std::optional<HotKeyEvent> try_recv_hotkey_event() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  if (q.events.empty()) return std::nullopt;
  HotKeyEvent e = q.events.front();
  q.events.pop_front();
  return e;
}

}  // namespace kestrune::hotkeys
