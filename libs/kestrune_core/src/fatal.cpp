/*
 * Writes the message and a newline to stderr, flushes every stream, then ends with status 101,
 * skipping exit handlers.
 */
#include "kestrune/core/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrune::core {

void fatal_exit(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace kestrune::core
