#pragma once
// Only the program's own pages: what a window shows, where it may go, which pages may call.
#include <optional>
#include <string>

#include "app_core.hpp"

namespace kestrune::shell::detail {

// The address a new window loads: its application page on our scheme. An outside page is not
// shown (said on stderr): nothing.
std::optional<std::string> window_address(const WindowSpec& window);
// True for a navigation to one of our own pages; any other is refused (said on stderr).
bool admit_navigation(const char* uri);
// The calling window when the call may go on; otherwise the call is rejected ("the calling
// window is gone", "calls are accepted only from the program's own pages") and null returned.
Window* admit_call(const AppCore& core, Window* caller, const Responder& responder);

}  // namespace kestrune::shell::detail
