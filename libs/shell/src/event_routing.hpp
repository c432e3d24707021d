#pragma once
// Which page listens to which event, and events on their way to the listening pages.
#include <cstdint>
#include <string>

#include "app_core.hpp"

namespace kestrune::shell::detail {

// Letters, digits and "-", "/", ":", "_"; not empty.
bool valid_event_name(const std::string& name);
void add_listener(Window& window, const std::string& event, std::uint64_t id);
void remove_listener(Window& window, const std::string& event, std::uint64_t id);
// To every window with a listener of the event, or to `only` when it is set. Main thread.
void dispatch_event(AppCore& core, Window* only, const std::string& event, const std::string& payload_json);

}  // namespace kestrune::shell::detail
