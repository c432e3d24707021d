#pragma once
// The command dispatcher, the common reply record and the command bodies.
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrune/desktop/app_state.hpp"
#include "kestrune/core/error.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/shell/shell.hpp"

namespace kestrune::desktop {

struct CommandReply {
  bool ok = false;
  std::string message;
  std::string status;

  bool operator==(const CommandReply&) const = default;
};

// A ShowResponse unchanged; an error as ok false, its display text and no status.
CommandReply reply_from_result(const core::Result<core::ShowResponse>& result);

// {"ok":...,"message":"...","status":"..."}: compact, Chinese as UTF-8, "\n" as two characters.
std::string serialize_command_reply(const CommandReply& reply);

// Resolves the call with the serialised reply.
void respond_with_reply(const shell::Responder& responder, const CommandReply& reply);
// Rejects the call with a failure text (bad arguments, no state): the page sees an exception.
void reject_with_failure(const shell::Responder& responder, const std::string& failure);

// The program's command handler. False for a name that is not a command.
bool dispatch_command(shell::Invocation call);

// Command names, in table order.
inline constexpr std::string_view kCommandNames[] = {
    "get_status",       "sync_catalog",        "build_show",
    "catalog_paths",    "show_start",          "show_prev",
    "show_next",        "transport_play",      "transport_pause",
    "transport_stop",   "product_info",        "hotkey_info",
    "hotkey_diagnostics", "restart_hotkey",    "request_accessibility_permission",
    "open_accessibility_settings", "reveal_dev_app_in_finder", "load_show_folder",
    "pick_show_folder",
};

// The answer of product_info as compact JSON, its pedal hint naming the keys of keys_hint
// (format_hotkey_hint): "踩钉：按 {keys_hint}（其他窗口在前台时也生效）", for the keys act
// system-wide.
std::string product_info_json(std::string_view keys_hint);

// The last ten lines of the pedal log, "(尚无日志)" when it cannot be read as UTF-8.
std::string hotkey_log_tail(const std::filesystem::path& log_file);

// The diagnostics text of hotkey_diagnostics.
std::string hotkey_diagnostics_text(bool running, const std::filesystem::path& process_path,
                                    const std::filesystem::path& log_file);

// <home>/Desktop/kestrune/scripts/Kestrune-dev.app with home = $HOME, else $USERPROFILE,
// else ".".
std::filesystem::path dev_app_location();

}  // namespace kestrune::desktop
