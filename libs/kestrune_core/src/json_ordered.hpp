#pragma once
// The strict reader's value in nlohmann's form, for the tests and fuzz targets that hold it
// against a second reader.
#include <nlohmann/json.hpp>

#include "kestrune/core/json_strict.hpp"

namespace kestrune::core::json {

// Of duplicate keys the last one wins.
nlohmann::ordered_json to_ordered_json(const Value& value);

}  // namespace kestrune::core::json
