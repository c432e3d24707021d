// The pedal configuration reader on arbitrary files. What is accepted must survive a round
// trip through the written form.
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "kestrune/pedal/hotkey_config.hpp"

namespace pedal = kestrune::pedal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kestrune::fuzz::MemoryFile file;
  auto loaded = pedal::load_hotkey_config(file.hold(kestrune::fuzz::as_text(data, size)));
  if (!loaded) return 0;
  const std::string written = pedal::format_hotkey_config(loaded.value());
  auto again = pedal::load_hotkey_config(file.hold(written));
  if (!again || pedal::format_hotkey_config(again.value()) != written) std::abort();
  return 0;
}
