// The handle to the running application: events, managed state, data folder, the main thread.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "app_core.hpp"
#include "event_routing.hpp"
#include "json_text.hpp"

namespace kestrune::shell {

using detail::AppCore;

void AppHandle::emit(std::string_view event, std::string_view payload) const {
  // The payload is sent as a JSON string, so hi arrives as "hi": the page gets text, not parsed
  // JSON.
  emit_json(event, detail::dump_json(nlohmann::json(std::string(payload))));
}

void AppHandle::emit_json(std::string_view event, std::string_view payload_json) const {
  if (!core_) return;
  std::string name(event);
  std::string payload(payload_json);
  // Text that is not valid JSON is sent as null rather than dropped.
  if (!nlohmann::json::accept(payload)) payload = "null";
  // The queued task keeps only a weak pointer, so an event still queued when the core is gone is
  // dropped.
  std::weak_ptr<AppCore> weak = core_;
  detail::post_to_main(core_, [weak, name = std::move(name), payload = std::move(payload)] {
    if (auto core = weak.lock()) detail::dispatch_event(*core, nullptr, name, payload);
  });
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<const void> value) const {
  if (!core_) return false;
  std::lock_guard lock(core_->state_mu);
  // emplace keeps the first value: managing a second value of the same type returns false and
  // leaves the first in place.
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<const void> AppHandle::state_erased(std::type_index type) const {
  if (!core_) return nullptr;
  std::lock_guard lock(core_->state_mu);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

base::Result<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  using R = base::Result<std::filesystem::path, std::string>;
  if (!core_ || core_->manifest.identifier.empty()) {
    return R::failure("the application has no identifier");
  }
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative XDG_DATA_HOME is ignored in favour of HOME; with HOME=/home/u and
  // identifier com.x.app the result is /home/u/.local/share/com.x.app.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return R::failure("no home directory: HOME is not set");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / core_->manifest.identifier;
}

const AppManifest& AppHandle::manifest() const { return core_->manifest; }

void AppHandle::run_on_main(std::function<void()> fn) const { detail::post_to_main(core_, std::move(fn)); }

void AppHandle::exit(int code) const {
  std::weak_ptr<AppCore> weak = core_;
  // The exit code is set and the loop quit on the main thread, so run returns this code.
  detail::post_to_main(core_, [weak, code] {
    if (auto core = weak.lock()) {
      core->exit_code = code;
      core->quit_loop_impl();
    }
  });
}

const std::vector<std::shared_ptr<Plugin>>& AppHandle::plugins() const {
  // A handle without a core gets this shared empty list.
  static const std::vector<std::shared_ptr<Plugin>> kNone;
  return core_ ? core_->plugins : kNone;
}

}  // namespace kestrune::shell
