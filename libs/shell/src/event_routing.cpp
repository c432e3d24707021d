/*
 * Keeps per-window listener id sets keyed by event name, and sends each event to the windows that
 * listen for it. remove_listener drops an event's entry once its last id is gone.
 */
#include "event_routing.hpp"

#include <cctype>

namespace kestrune::shell::detail {

// The character is read as unsigned char before std::isalnum, because passing a negative char to
// it is undefined.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

void add_listener(Window& window, const std::string& event, std::uint64_t id) {
  window.listeners[event].insert(id);
}

void remove_listener(Window& window, const std::string& event, std::uint64_t id) {
  if (auto it = window.listeners.find(event); it != window.listeners.end()) {
    it->second.erase(id);
    if (it->second.empty()) window.listeners.erase(it);
  }
}

// A window gets one send per event, however many ids it has for it. Windows whose set is missing
// or empty are skipped. A non-null `only` limits delivery to that window.
void dispatch_event(AppCore& core, Window* only, const std::string& event, const std::string& payload_json) {
  for (auto& w : core.windows) {
    if (only && w.get() != only) continue;
    auto it = w->listeners.find(event);
    if (it == w->listeners.end() || it->second.empty()) continue;
    core.send_event_impl(*w, event, payload_json);
  }
}

}  // namespace kestrune::shell::detail
