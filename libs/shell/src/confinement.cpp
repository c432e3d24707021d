/*
 * Confines windows to the program's own pages. window_address gives the asset URL for application
 * pages and nothing for any other kind. admit_navigation refuses any URI that is not an app URL,
 * including a null one. admit_call rejects a call when the window is gone or the page it currently
 * shows is not on the app's scheme.
 */
#include "confinement.hpp"

#include <cstdio>

#include "asset_protocol.hpp"

namespace kestrune::shell::detail {

std::optional<std::string> window_address(const WindowSpec& window) {
  if (window.page.kind == WindowPage::Kind::App) return asset_url(window.page.asset_key());
  std::fprintf(stderr, "window %s: outside pages are not shown\n", window.label.c_str());
  return std::nullopt;
}

bool admit_navigation(const char* uri) {
  if (uri && is_app_url(uri)) return true;
  std::fprintf(stderr, "navigation refused: %s\n", uri ? uri : "(none)");
  return false;
}

Window* admit_call(const AppCore& core, Window* caller, const Responder& responder) {
  if (!caller) {
    responder.reject("the calling window is gone");
    return nullptr;
  }
  // The check uses the address the window shows now, not the one it was opened with.
  if (!is_app_url(core.page_address_impl(*caller))) {
    responder.reject("calls are accepted only from the program's own pages");
    return nullptr;
  }
  return caller;
}

}  // namespace kestrune::shell::detail
