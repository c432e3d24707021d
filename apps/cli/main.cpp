// kestrune-cli: drives the core without a window.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <map>
#include <system_error>

#include "cli.hpp"
#include "kestrune/core/platform.hpp"

namespace kestrune::cli {
namespace {

std::map<std::string, CommandInfo>& registry() {
  static std::map<std::string, CommandInfo> commands;
  return commands;
}

int usage() {
  std::cerr << "usage: kestrune-cli [--base DIR] COMMAND\ncommands:\n";
  for (const auto& [name, info] : registry()) std::cerr << "  " << info.usage << "\n";
  return 2;
}

}  // namespace

int usage_error(const std::string& command_usage) {
  std::cerr << "usage: kestrune-cli [--base DIR] " << command_usage << "\n";
  return 2;
}

bool register_command(CommandInfo info) {
  auto name = info.name;
  registry().emplace(std::move(name), std::move(info));
  return true;
}

std::filesystem::path default_data_dir() {
  auto dir = kestrune::core::application_data_dir();
  return dir.empty() ? std::filesystem::current_path() / kestrune::core::kAppIdentifier : dir;
}

}  // namespace kestrune::cli

int main(int argc, char** argv) {
  using namespace kestrune::cli;
  // A reader that went away makes a write fail, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write must fail with an error the save reports, not kill us.
  std::signal(SIGXFSZ, SIG_IGN);
  // SDL's audio start-up would otherwise take SIGINT and SIGTERM for an event queue that nobody
  // reads; the commands leave them as they are or take them themselves (pedal).
  setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
  Context ctx;
  bool have_base = false;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "--base") {
    if (i + 1 >= argc) return usage();
    ctx.base_dir = argv[i + 1];
    have_base = true;
    i += 2;
  }
  if (i >= argc) return usage();
  std::string name = argv[i++];
  if (name == "help" || name == "--help" || name == "-h") {
    if (i < argc) return usage();
    usage();
    return 0;
  }
  auto it = registry().find(name);
  if (it == registry().end()) return usage();
  for (; i < argc; ++i) ctx.args.emplace_back(argv[i]);
  if (!have_base) ctx.base_dir = default_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(ctx.base_dir, ec);  // a failure shows up in the command itself
  return it->second.run(ctx);
}
