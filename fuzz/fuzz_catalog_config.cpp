// The strict JSON reader and the catalog configuration on arbitrary text. What is accepted
// must survive a round trip through the written layout.
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "kestrune/core/catalog/catalog_config.hpp"
#include "json_ordered.hpp"
#include "kestrune/core/json_strict.hpp"

namespace core = kestrune::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kestrune::fuzz::as_text(data, size);
  if (auto value = core::json::parse(text)) {
    (void)core::json::to_ordered_json(*value);
    (void)core::json::describe(*value);
  } else {
    (void)value.error().text();
  }
  auto config = core::parse_catalog_config(text);
  if (!config) return 0;
  auto again = core::parse_catalog_config(core::catalog_config_to_json(config.value()));
  if (!again || !(again.value() == config.value())) std::abort();
  return 0;
}
