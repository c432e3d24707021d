// kestrune-cli show: runs a show from standard input, one command a line, and answers each
// with one line of JSON {"ok", "message", "status"}, as the desktop commands do.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cli.hpp"
#include "kestrune/core/catalog/show.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::cli {
namespace {

using namespace kestrune::core;

constexpr const char* kUsage =
    "commands: start | next | prev | play | pause | stop | toggle | status | paths | sync | "
    "build | folder PATH | wait MS | quit";

void print_reply(bool ok, const std::string& message, const std::string& status) {
  nlohmann::ordered_json reply;
  reply["ok"] = ok;
  reply["message"] = message;
  reply["status"] = status;
  // Invalid UTF-8 cannot reach here (every text is lossy UTF-8), but never let dump throw.
  std::cout << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

void print_outcome(const Result<ShowResponse>& outcome) {
  if (outcome) {
    print_reply(outcome->ok, outcome->message, outcome->status);
  } else {
    print_reply(false, outcome.error().display(), "");
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool parse_ms(std::string_view text, long& ms) {
  if (text.empty() || text.size() > 9) return false;
  ms = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    ms = ms * 10 + (ch - '0');
  }
  return true;
}

// Drops the controller (which sends the engine its Shutdown) and gives the engine a moment
// to close the output, so that the process does not exit under the output's feet.
void release_controller(ControllerHandle& handle) {
  Sender<AudioCmd> probe;
  {
    auto controller = handle->lock();
    auto audio = controller->audio.lock();
    probe = audio->cmd_tx;
  }
  handle.reset();
  // The engine releases its command receiver last, once the output is closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (probe.send(AudioCmd::shutdown()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int run_show(Context& ctx) {
  if (!ctx.args.empty()) {
    std::cerr << "usage: kestrune-cli [--base DIR] show\n" << kUsage << "\n";
    return 2;
  }
  auto made = make_show_controller(ctx.base_dir);
  if (!made) {
    std::cerr << made.error().display() << "\n";
    return 1;
  }
  ControllerHandle handle = std::move(made).value();

  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string_view text = trim(line);
    if (text.empty()) continue;
    const auto blank = text.find_first_of(" \t");
    const std::string_view word = text.substr(0, blank);
    const std::string_view arg =
        blank == std::string_view::npos ? std::string_view() : trim(text.substr(blank));

    if (word == "quit" && arg.empty()) break;
    if (word == "wait") {
      long ms = 0;
      if (parse_ms(arg, ms)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      } else {
        print_reply(false, "usage: wait MS", "");
      }
      continue;
    }

    auto controller = handle->lock();  // the controller lock, as the desktop commands take it
    ShowController& c = *controller;
    const bool bare = arg.empty();
    if (word == "start" && bare) {
      print_outcome(c.goto_item(0));
    } else if (word == "next" && bare) {
      print_outcome(c.goto_next());
    } else if (word == "prev" && bare) {
      print_outcome(c.goto_prev());
    } else if (word == "play" && bare) {
      print_outcome(c.play());
    } else if (word == "pause" && bare) {
      print_outcome(c.pause_playback());
    } else if (word == "stop" && bare) {
      print_outcome(c.stop_playback());
    } else if (word == "toggle" && bare) {
      print_outcome(c.toggle());
    } else if (word == "status" && bare) {
      print_outcome(c.show_status());
    } else if (word == "paths" && bare) {
      print_outcome(c.catalog_paths_text());
    } else if (word == "sync" && bare) {
      print_outcome(c.run_catalog_sync());
    } else if (word == "build" && bare) {
      print_outcome(c.build_setlist());
    } else if (word == "folder" && !bare) {
      print_outcome(c.load_folder_show(arg));
    } else {
      print_reply(false, "unknown command: " + utf8_lossy(text) + "; " + kUsage, "");
    }
  }
  release_controller(handle);
  return 0;
}

const bool registered = register_command({"show", "show  (commands on standard input)", run_show});

}  // namespace
}  // namespace kestrune::cli
