#pragma once
// The command bridge: a page's call text, from its arrival to the command that answers it.
#include <memory>
#include <string>
#include <string_view>

#include "app_core.hpp"

namespace kestrune::shell::detail {

// Where the page's calls go on our scheme, as POST requests with the call text as their body;
// the answer is the response's body. GET requests are asset fetches, whatever their path.
inline constexpr std::string_view kCallPath = "/.kestrune/invoke";
bool is_call_request(std::string_view method, std::string_view path);

// Runs a call now, or after the setup hook when it has not returned yet. Main thread.
void take_call(AppCore& core, Window& w, std::string message, const std::shared_ptr<ResponderState>& st);

// Parses the call text {"cmd", "args" | "bytes"} (nesting limited), checks a "plugin:" command
// against the manifest's authority and runs it, and hands any other to the program's command
// handler (an exception escaping it ends the program). Main thread.
void dispatch_call(AppCore& core, const std::string& label, const std::string& message,
                   const std::shared_ptr<ResponderState>& st);

}  // namespace kestrune::shell::detail
