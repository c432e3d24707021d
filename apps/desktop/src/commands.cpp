// The command table, the reply record and the bodies of the page's commands.
#include "kestrune/desktop/commands.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrune/pedal/hotkey_keys.hpp"
#include "kestrune/pedal/hotkey_log.hpp"
#include "kestrune/core/fs.hpp"
#include "kestrune/core/channel.hpp"
#include "kestrune/core/json_strict.hpp"
#include "kestrune/core/platform.hpp"
#include "kestrune/core/home.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/shell/dialog.hpp"
#include "kestrune/shell/task_runtime.hpp"

// Declared here so posix_spawnp hands the child this process's whole environment, so PATH decides
// which "open" runs and HOME reaches it too.
extern char** environ;

namespace kestrune::desktop {

using namespace pedal;  // the pedal service, its status and its events

namespace {

using core::CoreError;
using core::Result;
using core::ShowController;
using core::ShowResponse;

// A JSON string; bytes that are not UTF-8 (a path from a foreign file system) become U+FFFD
// so the page still gets its answer.
void append_json_string(std::string& out, std::string_view s) {
  core::json::append_quoted(out, core::utf8_lossy(s));
}

// On a null result the call has already been rejected here, so every caller must return at once
// without answering a second time.
std::shared_ptr<const AppState> take_state(const shell::Invocation& call) {
  auto state = call.app.state<AppState>();
  if (!state) reject_with_failure(call.responder, call.state_not_managed("state"));
  return state;
}

// The frame of every command on the show: state, controller lock, body, release, answer.
template <class Body>
void controller_command(const shell::Invocation& call, Body&& body) {
  // A missing state ends the command here, already rejected, so the body and the lock are never
  // reached.
  auto state = take_state(call);
  if (!state) return;
  CommandReply reply;
  {
    auto guard = state->lock_controller();
    // The guard's block ends right after the body, so the controller lock is released before the
    // reply is serialized and sent; a broken lock never gets this far because lock_controller ends
    // the program first.
    reply = body(*guard);
  }
  respond_with_reply(call.responder, reply);
}

// The frame of the two pedal status commands: the hotkey lock is released before the answer.
template <class Message>
void hotkey_status_command(const shell::Invocation& call, Message&& message) {
  auto state = take_state(call);
  if (!state) return;
  CommandReply reply;
  {
    auto guard = state->lock_hotkey();
    // A hotkey thread that ended by itself (its display went away) no longer runs, whatever the
    // stored status says; its text then says why.
    const HotkeyStatus now = current_hotkey_status(*guard);
    reply.ok = now.running;
    // The message is built inside the guarded block, so hotkey_diagnostics reads the log file
    // while the hotkey lock is held; ok simply mirrors whether the pedal runs, so a stopped pedal
    // answers ok=false carrying its explanation.
    reply.message = message(now, now.running, *state);
  }
  respond_with_reply(call.responder, reply);
}

// The hint names the keys of the pedal's latest start, as its status text and hotkey.log do.
void product_info(const shell::Invocation& call) {
  auto state = take_state(call);
  if (!state) return;
  std::string keys;
  {
    auto guard = state->lock_hotkey();
    // Only the hint string is copied under the lock; the JSON is built after the guard is gone,
    // and the answer is raw JSON rather than a CommandReply.
    keys = guard->keys_hint;
  }
  (void)call.responder.resolve(product_info_json(keys));
}

void hotkey_info(const shell::Invocation& call) {
  hotkey_status_command(call, [](const HotkeyStatus& status, bool, const AppState&) { return status.text; });
}

void hotkey_diagnostics(const shell::Invocation& call) {
  hotkey_status_command(call, [](const HotkeyStatus&, bool running, const AppState& state) {
    // Takes running from the live status rather than the stored flag, so a hotkey thread that
    // ended on its own shows as not running.
    return hotkey_diagnostics_text(running, current_process_path(), hotkey_log_file_in(state.data_dir));
  });
}

// restart_hotkey and the two accessibility commands.
void restart_command(const shell::Invocation& call, bool accessibility) {
  shell::AppHandle app = call.app;
  auto state = take_state(call);
  if (!state) return;
  // The hotkey mutex itself is passed, not a guard held here, so the restart takes the lock on its
  // own terms; a broken hotkey lock still ends the program through it.
  auto [running, text] = restart_hotkey_service(shell_emitter(app), state->hotkey,
                                                state->data_dir, state->controller);
  CommandReply reply;
  reply.ok = running;
  // For the two accessibility commands a successful restart replaces the service's text with a
  // fixed confirmation; on failure, or for restart_hotkey, the service's own text is the message.
  reply.message = accessibility && running ? std::string("辅助功能已授权，踩钉热键已启动")
                                           : std::move(text);
  respond_with_reply(call.responder, reply);
}

void reveal_dev_app(const shell::Invocation& call) {
  // Needs neither the state nor a lock, so this command still answers while either lock is broken.
  std::filesystem::path location = dev_app_location();
  CommandReply reply;
  std::error_code ec;
  auto st = std::filesystem::status(location, ec);
  // A status error and a missing entry both answer ok=false with the path; any kind of entry
  // counts as found, including a directory such as an .app bundle.
  if (ec || !std::filesystem::exists(st)) {
    reply.message = "未找到开发 App：" + location.string();
    respond_with_reply(call.responder, reply);
    return;
  }
  // Arguments as argv: the path never passes through a shell.
  std::string program = "open";
  std::string flag = "-R";
  std::string where = location.string();
  // The pointers lead into the three local strings, which outlive both the spawn and the wait; the
  // array ends in the null that posix_spawnp requires.
  std::vector<char*> argv = {program.data(), flag.data(), where.data(), nullptr};
  pid_t pid = 0;
  bool shown = false;
  // posix_spawnp looks up "open" on PATH; a nonzero return means no child was started, and shown
  // stays false.
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
    int wstatus = 0;
    pid_t waited;
    // Retrying on EINTR keeps a signal during the wait from losing the child's exit status and
    // turning a success into a failure message.
    do {
      waited = waitpid(pid, &wstatus, 0);
    } while (waited < 0 && errno == EINTR);
    // Only a normal exit with status 0 counts as shown; death by a signal or a nonzero status
    // gives the failure message.
    shown = waited == pid && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  }
  if (shown) {
    reply.ok = true;
    reply.message = "已在 Finder 中显示：\n" + where + "\n\n请拖到「辅助功能」列表，或用 + 添加。";
  } else {
    reply.message = "无法在 Finder 中显示 App";
  }
  respond_with_reply(call.responder, reply);
}

void load_show_folder(const shell::Invocation& call) {
  auto state = take_state(call);
  if (!state) return;
  // A missing or non-string folder rejects the call with the shell's argument error instead of
  // resolving it, as the {"folder":7} test shows.
  auto folder = call.string_arg("folder");
  if (!folder) {
    reject_with_failure(call.responder, folder.error());
    return;
  }
  CommandReply reply;
  {
    auto guard = state->lock_controller();
    // A folder that cannot be listed resolves with ok=false and leaves the loaded show as it was.
    reply = reply_from_result(guard->load_folder_show(folder.value()));
  }
  respond_with_reply(call.responder, reply);
}

// The task of pick_show_folder: the dialog answers into a one-slot channel that a blocking
// worker waits on; the controller is locked only once the dialog has closed.
void pick_show_folder_task(const shell::Invocation& call) {
  shell::AppHandle app = call.app;
  auto state = take_state(call);
  if (!state) return;

  using Answer = std::optional<std::filesystem::path>;
  // The channel holds a single answer: the folder, or nullopt when the dialog was dismissed.
  auto [tx, rx] = core::slot_channel<Answer>();
  {
    core::Sender<Answer> sender = std::move(tx);
    if (auto dialog = app.plugin<shell::DialogPlugin>()) {
      shell::FolderDialogOptions options;
      options.title = "选择本场 MP3/WAV 文件夹";
      // The closure keeps its own copy of the sender; the result of send is dropped because the
      // waiting side may already be gone.
      dialog->pick_folder(std::move(options), [sender](Answer folder) {
        (void)sender.send(std::move(folder));
      });
    }
    // Without a dialog the last sender goes here and the worker sees a closed channel.
  }
  // A closed channel without a value and a dismissed dialog both come back as nullopt, so either
  // ends up as "已取消".
  auto wait_for_answer = [rx = std::move(rx)]() mutable -> Answer {
    auto got = rx.recv();
    if (!got) return std::nullopt;
    return std::move(got).value();
  };
  std::optional<shell::JoinHandle<Answer>> worker;
  try {
    // The blocking wait runs on a worker thread rather than on the runtime's own async threads;
    // only std::system_error from spawning is caught.
    worker.emplace(shell::async_runtime().spawn_blocking(std::move(wait_for_answer)));
  } catch (const std::system_error& e) {
    // No thread for the worker: the call is answered all the same.
    reject_with_failure(call.responder, e.what());
    return;
  }
  // Blocks this task until the dialog answers; an error from the join rejects the call instead of
  // resolving it.
  auto chosen = worker->join();
  if (!chosen) {
    reject_with_failure(call.responder, chosen.error());
    return;
  }
  CommandReply reply;
  if (!chosen.value()) {
    reply.message = "已取消";
  } else {
    std::string folder = chosen.value()->string();
    // The guard lives only to the end of this branch, so the lock covers just the load and not the
    // reply.
    auto guard = state->lock_controller();
    reply = reply_from_result(guard->load_folder_show(folder));
  }
  respond_with_reply(call.responder, reply);
}

using Handler = void (*)(shell::Invocation&);

// A capture-less lambda converts to Handler, which is why every table entry is written as a lambda
// without captures.
struct Entry {
  std::string_view name;
  Handler handler;
};

// Each expansion yields a capture-less lambda whose inner body sees the locked controller as c;
// expr must therefore name the controller as c.
#define KESTRUNE_CONTROLLER_CMD(expr)                                                   \
  [](shell::Invocation& call) {                                                         \
    controller_command(call, [](ShowController& c) { return reply_from_result(expr); }); \
  }

// Searched linearly by exact name; pick_show_folder is absent because dispatch_command catches it
// first and runs it as a task.
const Entry kTable[] = {
    {"get_status", KESTRUNE_CONTROLLER_CMD(c.show_status())},
    {"sync_catalog", KESTRUNE_CONTROLLER_CMD(c.run_catalog_sync())},
    {"build_show", KESTRUNE_CONTROLLER_CMD(c.build_setlist())},
    {"catalog_paths", KESTRUNE_CONTROLLER_CMD(c.catalog_paths_text())},
    {"show_start", KESTRUNE_CONTROLLER_CMD(c.goto_item(0))},
    {"show_prev", KESTRUNE_CONTROLLER_CMD(c.goto_prev())},
    {"show_next", KESTRUNE_CONTROLLER_CMD(c.goto_next())},
    {"transport_play", KESTRUNE_CONTROLLER_CMD(c.play())},
    {"transport_pause", KESTRUNE_CONTROLLER_CMD(c.pause_playback())},
    {"transport_stop", KESTRUNE_CONTROLLER_CMD(c.stop_playback())},
    {"product_info", [](shell::Invocation& call) { product_info(call); }},
    {"hotkey_info", [](shell::Invocation& call) { hotkey_info(call); }},
    {"hotkey_diagnostics", [](shell::Invocation& call) { hotkey_diagnostics(call); }},
    {"restart_hotkey", [](shell::Invocation& call) { restart_command(call, false); }},
    {"request_accessibility_permission", [](shell::Invocation& call) { restart_command(call, true); }},
    {"open_accessibility_settings", [](shell::Invocation& call) { restart_command(call, true); }},
    {"reveal_dev_app_in_finder", [](shell::Invocation& call) { reveal_dev_app(call); }},
    {"load_show_folder", [](shell::Invocation& call) { load_show_folder(call); }},
};

#undef KESTRUNE_CONTROLLER_CMD

}  // namespace

CommandReply reply_from_result(const Result<ShowResponse>& result) {
  // Success copies ok, message and status field for field from the controller's answer.
  if (result) return CommandReply{result->ok, result->message, result->status};
  // An error becomes ok=false with its text and an empty status; for example not_found("/x/a.mp3")
  // gives "未找到: /x/a.mp3".
  return CommandReply{false, core::core_error_to_string(result.error()), std::string()};
}

// Keys always appear in the order ok, message, status with no spaces; the reserve is only a
// capacity hint, since escapes can make the string grow past it.
std::string serialize_command_reply(const CommandReply& reply) {
  std::string out;
  out.reserve(32 + reply.message.size() + reply.status.size());
  out += reply.ok ? "{\"ok\":true,\"message\":" : "{\"ok\":false,\"message\":";
  append_json_string(out, reply.message);
  out += ",\"status\":";
  append_json_string(out, reply.status);
  out += '}';
  return out;
}

void respond_with_reply(const shell::Responder& responder, const CommandReply& reply) {
  (void)responder.resolve(serialize_command_reply(reply));
}

void reject_with_failure(const shell::Responder& responder, const std::string& failure) {
  (void)responder.reject(failure);
}

// pick_show_folder is moved into an async task because it waits for the user; every other command
// runs on the caller's thread; false means the name is unknown, and matching is exact and
// case-sensitive.
bool dispatch_command(shell::Invocation call) {
  const std::string_view name = call.command;
  if (name == "pick_show_folder") {
    shell::async_runtime().spawn([call = std::move(call)] { pick_show_folder_task(call); });
    return true;
  }
  for (const Entry& e : kTable) {
    if (e.name == name) {
      e.handler(call);
      return true;
    }
  }
  return false;
}

// With the hint "Alt+4 上一首 …" the result is {"auto_play_on_change":false,"hotkey_hint":"踩钉：按 Alt+4
// 上一首 …（其他窗口在前台时也生效）","name":"Kestrune","platform":…}, with the platform taken from kPlatformId
// ("linux" in the tests).
std::string product_info_json(std::string_view keys_hint) {
  std::string hint = "踩钉：按 ";
  hint += keys_hint;
  hint += "（其他窗口在前台时也生效）";
  std::string out = "{\"auto_play_on_change\":false,\"hotkey_hint\":";
  append_json_string(out, hint);
  out += ",\"name\":";
  append_json_string(out, "Kestrune");
  out += ",\"platform\":";
  append_json_string(out, core::kPlatformId);
  out += '}';
  return out;
}

std::string hotkey_log_tail(const std::filesystem::path& log_file) {
  // read_file neither waits on nor reads a FIFO or a device at the path.
  auto read = core::read_file(log_file);
  // A missing or unreadable file, or any byte that is not UTF-8 anywhere in it, gives the
  // placeholder for the whole log; an empty file gives an empty string.
  if (!read || !core::is_valid_utf8(*read)) return "(尚无日志)";
  const std::string& text = *read;

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // Splits on \n and strips one \r only from lines that ended in \n; a last line without \n is
  // kept as it is, so "a\n\nb\r" gives "a", "", "b\r"; a final \n adds no empty line.
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(nl + 1);
  }
  std::size_t from = lines.size() > 10 ? lines.size() - 10 : 0;
  std::string tail;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) tail += '\n';
    tail.append(lines[i]);
  }
  return tail;
}

std::string hotkey_diagnostics_text(bool running, const std::filesystem::path& process_path,
                                    const std::filesystem::path& log_file) {
  // The text is the platform, the service state, the process path and the log path, each on its
  // own line, then a "---" line and the log tail.
  std::string text = std::string("平台: ") + core::kPlatformName + "\n";
  text += std::string("热键服务: ") + (running ? "运行中" : "未运行") + "\n";
  text += "进程路径: " + process_path.string() + "\n";
  text += "日志: " + log_file.string() + "\n";
  text += "---\n";
  text += hotkey_log_tail(log_file);
  return text;
}

std::filesystem::path dev_app_location() {
  // An empty $HOME joins as nothing: the relative path.
  return core::home_dir() / "Desktop/kestrune/scripts/Kestrune-dev.app";
}

}  // namespace kestrune::desktop
