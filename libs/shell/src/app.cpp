// The application and its builder; the toolkit's part is the backend's (webkitgtk/).
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "app_core.hpp"

namespace kestrune::shell {

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

// Close the windows and release the toolkit's objects, even if run was never called; handles made
// by handle() share the core and can outlive the App.
App::~App() { core_->close_impl(); }

AppHandle App::handle() const { return AppHandle(core_); }

int App::run() {
  // A second call does not start the loop again and returns the first run's exit code.
  if (core_->has_run) return core_->exit_code;  // runs once
  core_->has_run = true;
  // started is true only while the loop runs; post_to_main relies on it to decide whether to run
  // work at once.
  core_->started = true;
  core_->run_loop_impl();
  core_->started = false;
  return core_->exit_code;
}

Builder::Builder() = default;

Builder& Builder::plugin(std::shared_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

base::Result<std::unique_ptr<App>, std::string> Builder::build(AppManifest manifest) {
  using R = base::Result<std::unique_ptr<App>, std::string>;
  // Automation is on only when the variable is exactly "1"; unset or any other value turns it off.
  const char* automation = std::getenv("KESTRUNE_AUTOMATION");
  auto opened = detail::open_app(automation && std::string_view(automation) == "1");
  if (!opened.ok()) return R::failure(std::move(opened).error());
  std::shared_ptr<detail::AppCore> core = std::move(opened).value();
  core->manifest = std::move(manifest);
  // The builder's plugins, hook and handler are moved out, so a second build on the same builder
  // starts without them.
  core->plugins = std::move(plugins_);
  core->setup = std::move(setup_);
  core->handler = std::move(handler_);
  // The thread that calls build is recorded as the main thread, and on_main_thread compares
  // against it, so build and run belong on the same thread.
  core->main_thread = std::this_thread::get_id();
  return R(std::make_unique<App>(std::move(core)));
}

}  // namespace kestrune::shell
