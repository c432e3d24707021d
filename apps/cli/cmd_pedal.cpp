// kestrune-cli pedal [FOLDER]: runs the pedal service on a controller, FOLDER loaded as the show
// when given, and prints every pedal event as one line of JSON {"event", "payload"} until
// standard input closes.
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "cli.hpp"
#include "kestrune/pedal/hotkey_log.hpp"
#include "kestrune/pedal/hotkey_service.hpp"
#include "kestrune/core/playback/show_controller.hpp"

namespace kestrune::cli {
namespace {

int run_pedal(Context& ctx) {
  if (ctx.args.size() > 1) {
    std::cerr << "usage: kestrune-cli [--base DIR] pedal [FOLDER]\n";
    return 2;
  }
  // Before the engine thread, which reads the environment, starts.
  pedal::use_hotkey_log_folder(ctx.base_dir);
  auto controller = core::make_show_controller(ctx.base_dir);
  if (!controller) {
    std::cerr << controller.error().display() << "\n";
    return 1;
  }
  if (!ctx.args.empty()) {
    auto loaded = controller.value()->lock()->load_folder_show(ctx.args[0]);
    if (!loaded) {
      std::cerr << loaded.error().display() << "\n";
      return 1;
    }
    std::cerr << loaded->message << "\n";
  }

  auto out_mutex = std::make_shared<std::mutex>();
  pedal::EventEmitter emit = [out_mutex](std::string_view name, std::string_view payload) {
    nlohmann::ordered_json line;
    line["event"] = name;
    line["payload"] = payload;
    std::lock_guard lock(*out_mutex);
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  };

  pedal::HotkeyStatus status = pedal::start_hotkey_service(emit, ctx.base_dir, controller.value());
  if (status.running) {
    std::cerr << "踩钉热键已启动 (" << pedal::hotkey_facility_name() << ")\n";
  } else if (status.error) {
    std::cerr << "踩钉热键未启动: " << *status.error << "\n";
    return 1;
  } else {
    std::cerr << status.text << "\n";
    return 0;
  }

  // Until standard input closes.
  char buf[256];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  pedal::stop_hotkey_service();
  return 0;
}

const bool registered = register_command({"pedal", "pedal [FOLDER]", run_pedal});

}  // namespace
}  // namespace kestrune::cli
