#pragma once
// Sub-commands of the console driver register themselves here, one source file each.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrune::cli {

struct Context {
  std::filesystem::path base_dir;  // --base DIR, or the application data directory
  std::vector<std::string> args;   // the words after the sub-command
};

// Returns the process exit status: 0 success, 1 a core failure (printed on stderr), 2 bad usage.
using CommandFn = std::function<int(Context&)>;

struct CommandInfo {
  std::string name;
  std::string usage;  // one line for the usage text, e.g. "paths"
  CommandFn run;
};

// Called from a static object in each command's source file.
bool register_command(CommandInfo info);

// Prints "usage: kestrune-cli [--base DIR] " and the command's usage line on stderr; returns 2.
int usage_error(const std::string& command_usage);

// The application data directory: $XDG_DATA_HOME (or ~/.local/share) joined with the identifier.
std::filesystem::path default_data_dir();

}  // namespace kestrune::cli
