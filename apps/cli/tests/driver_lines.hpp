#pragma once
// What the console driver's tests read of its standard error.
#include <sstream>
#include <string>
#include <vector>

namespace kestrune::cli {

// The lines of the driver's standard error, leaving out those of SDL's disk driver (which stands
// in for a sound card here and announces itself at any moment of the start).
inline std::vector<std::string> own_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CRITICAL: ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace kestrune::cli
