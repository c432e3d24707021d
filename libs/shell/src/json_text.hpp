#pragma once
// JSON as the shell sends it to pages: compact, invalid UTF-8 replaced.
#include <nlohmann/json.hpp>
#include <string>

namespace kestrune::shell::detail {

inline std::string dump_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestrune::shell::detail
