#pragma once
// The one way the programs end on a failure they cannot pass over.
#include <string_view>

namespace kestrune::core {

// Writes the message as one line on stderr, flushes every stream and ends the process with
// status 101, without running destructors (other threads may still be working).
[[noreturn]] void fatal_exit(std::string_view message);

}  // namespace kestrune::core
