/*
 * Answers the shell's own page commands by matching the command key against a fixed set of
 * strings, each branch answering the responder once and returning. Listen and unlisten register or
 * drop a listener id for an event on the calling window; emit and emit_to pass a JSON payload to
 * dispatch_event, emit_to only when the target window exists. The app and window queries resolve
 * with JSON text from the manifest or the window, and any other key is rejected.
 */
#include "shell_commands.hpp"

#include <cstdint>
#include <optional>

#include "event_routing.hpp"
#include "json_text.hpp"

namespace kestrune::shell::detail {

using nlohmann::json;

void run_shell_command(AppCore& core, Window& w, const std::string& key, const json& args,
                       const Responder& responder) {
  // Yields nullopt when args is not an object or the field is missing or not a string, so every
  // caller treats these cases as one invalid argument.
  auto text_arg = [&](const char* name) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
    auto event = text_arg("event");
    // The two commands carry the listener id under different field names.
    const char* id_key = key == "plugin:event|listen" ? "handler" : "eventId";
    if (!event || !valid_event_name(*event) || !args.contains(id_key) ||
        !args[id_key].is_number_unsigned()) {
      responder.reject("invalid args for command " + key + ": expected an event name and a listener id");
      return;
    }
    auto id = args[id_key].get<std::uint64_t>();
    if (key == "plugin:event|listen") {
      add_listener(w, *event, id);
      // Resolves with the id as decimal text, which is also valid JSON for a number.
      responder.resolve(std::to_string(id));
    } else {
      remove_listener(w, *event, id);
      responder.resolve("null");
    }
    return;
  }
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) {
      responder.reject("invalid args for command " + key + ": expected an event name");
      return;
    }
    // A missing payload is sent as JSON null; a present one is re-serialized whatever its type.
    std::string payload = args.contains("payload") ? dump_json(args["payload"]) : "null";
    Window* only = nullptr;
    if (key == "plugin:event|emit_to") {
      auto target = text_arg("target");
      only = target ? core.find_window(*target) : nullptr;
      // An unknown or missing target resolves with null rather than rejecting, so the page sees
      // success and nothing is dispatched.
      if (!only) {
        responder.resolve("null");
        return;
      }
    }
    dispatch_event(core, only, *event, payload);
    responder.resolve("null");
    return;
  }
  if (key == "plugin:app|name") {
    responder.resolve(dump_json(core.manifest.product_name));
    return;
  }
  if (key == "plugin:app|version") {
    responder.resolve(dump_json(core.manifest.version));
    return;
  }
  if (key == "plugin:app|identifier") {
    responder.resolve(dump_json(core.manifest.identifier));
    return;
  }
  if (key == "plugin:window|title") {
    responder.resolve(dump_json(core.window_title_impl(w)));
    return;
  }
  // The message names the platform so the page can tell commands this shell lacks from failed
  // ones.
  responder.reject(key + " is not available in this shell on " + std::string(platform_name()));
}

}  // namespace kestrune::shell::detail
