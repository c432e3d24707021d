/*
 * Takes a page's call text, holds it while the core is not ready, then checks and routes it.
 * take_call queues calls in core.pending until core.ready is set and otherwise passes them
 * straight to dispatch_call. dispatch_call looks up the calling window by label and rejects calls
 * whose text is nested too deep or is not an object with a string "cmd". A "plugin:" command is
 * checked against the manifest's authority and run by the shell; any other command is packed into
 * an Invocation for the program's handler.
 */
#include "call_bridge.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "json_text.hpp"
#include "kestrune/base/fatal.hpp"
#include "shell_commands.hpp"

namespace kestrune::shell::detail {

using nlohmann::json;

namespace {

// The JSON library writes, compares and copies values recursively: a page must not hand us
// nesting deep enough to exhaust the stack. The call object is one level above its arguments.
constexpr std::size_t kMaxArgumentDepth = 128;

// Counts bracket depth outside string literals and returns true as soon as it passes the limit.
// The character after a backslash inside a string is skipped, so an escaped quote does not end the
// string. A closing bracket at depth zero is ignored. Example: with limit 2, the text "[[["
// returns true at the third '['. The text is not otherwise validated here; json::parse does that.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

bool is_call_request(std::string_view method, std::string_view path) {
  return method == "POST" && path == kCallPath;
}

void take_call(AppCore& core, Window& w, std::string message, const std::shared_ptr<ResponderState>& st) {
  if (!core.ready) {
    core.pending.push_back({w.label, std::move(message), st});
    return;
  }
  dispatch_call(core, w.label, message, st);
}

void dispatch_call(AppCore& core, const std::string& label, const std::string& message,
                   const std::shared_ptr<ResponderState>& st) {
  Responder responder(st);
  Window* w = core.find_window(label);
  if (!w) {
    responder.reject("the calling window is gone");
    return;
  }
  // The limit is one above kMaxArgumentDepth because the call object is itself a level: with 128,
  // the arguments may nest 128 deep and the whole text 129.
  if (nested_deeper_than(message, kMaxArgumentDepth + 1)) {
    responder.reject("malformed call: arguments nested deeper than " + std::to_string(kMaxArgumentDepth) + " levels");
    return;
  }
  // With exceptions turned off, bad text becomes a discarded value instead of throwing.
  json call = json::parse(message, nullptr, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    responder.reject("malformed call");
    return;
  }
  std::string cmd = call["cmd"].get<std::string>();
  if (cmd.rfind("plugin:", 0) == 0) {
    const std::string uri = core.page_address_impl(*w);
    // The window and webview labels are both the window's label, the call counts as local, and the
    // URL is the page's current address.
    CallOrigin origin{label, label, true, uri};
    if (!is_command_allowed(core.manifest.authority, origin, cmd)) {
      responder.reject(cmd + " not allowed: no permission grants it to window `" + label + "`");
      return;
    }
    run_shell_command(core, *w, cmd, call.value("args", json::object()), responder);
    return;
  }
  Invocation inv;
  inv.command = cmd;
  inv.window = label;
  // Elements that are not unsigned integers become 0. args_json is set to "{}", and string_arg
  // reports the bytes payload through bytes_payload.
  if (call.contains("bytes") && call["bytes"].is_array()) {
    inv.bytes_payload = true;
    for (auto& b : call["bytes"]) inv.bytes.push_back(b.is_number_unsigned() ? b.get<std::uint8_t>() : 0);
    inv.args_json = "{}";
  } else {
    inv.args_json = call.contains("args") ? dump_json(call["args"]) : "{}";
  }
  inv.responder = responder;
  inv.app = core.handle();
  bool handled = false;
  // An exception from the handler ends the program. A missing handler, or one returning false,
  // leads to the "not found" rejection.
  try {
    handled = core.handler ? core.handler(std::move(inv)) : false;
  } catch (const std::exception& e) {
    base::fatal_exit("command `" + cmd + "` failed: " + e.what());
  } catch (...) {
    base::fatal_exit("command `" + cmd + "` failed");
  }
  if (!handled) responder.reject("Command " + cmd + " not found");
}

}  // namespace kestrune::shell::detail
