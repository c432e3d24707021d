// An application without a window or a loop, for tests that drive a command handler.
#include <memory>
#include <thread>
#include <utility>

#include "app_core.hpp"
#include "kestrune/shell/testing.hpp"

namespace kestrune::shell::testing {
namespace {

// Never run: it has no window to make, show or close.
struct WindowlessCore final : detail::AppCore {
  void create_window_impl(const WindowSpec&) override {}
  std::string page_address_impl(const detail::Window&) const override { return {}; }
  std::string window_title_impl(const detail::Window&) const override { return {}; }
  void send_event_impl(detail::Window&, const std::string&, const std::string&) override {}
  void run_loop_impl() override {}
  void quit_loop_impl() override {}
  void close_impl() override {}
};

}  // namespace

AppHandle windowless_app(std::string identifier) {
  auto core = std::make_shared<WindowlessCore>();
  core->manifest.identifier = std::move(identifier);
  core->main_thread = std::this_thread::get_id();
  return AppHandle(core);
}

}  // namespace kestrune::shell::testing
