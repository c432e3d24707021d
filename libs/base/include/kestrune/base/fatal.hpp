#pragma once
// The one way the programs end on a failure they cannot pass over.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kestrune::base {

// Writes the message as one line on stderr, flushes every stream and ends the process with
// status 101, without running destructors (other threads may still be working).
[[noreturn]] inline void fatal_exit(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace kestrune::base
