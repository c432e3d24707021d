#pragma once
// The shell's own page-callable commands ("plugin:..."), run once the permission check has
// let them through.
#include <nlohmann/json.hpp>
#include <string>

#include "app_core.hpp"

namespace kestrune::shell::detail {

// Served: plugin:event|listen, unlisten, emit, emit_to, plugin:app|name, version, identifier,
// plugin:window|title. Every other key is rejected as not available. Main thread.
void run_shell_command(AppCore& core, Window& w, const std::string& key, const nlohmann::json& args,
                       const Responder& responder);

}  // namespace kestrune::shell::detail
