// The arguments of a program command as its handler reads them, and the shell's texts for
// arguments that are not there.
#include <nlohmann/json.hpp>
#include <string>

#include "kestrune/shell/shell.hpp"

namespace kestrune::shell {

// Parses args_json again on each call. Every failure carries the key and the command name.
base::Result<std::string, std::string> Invocation::string_arg(std::string_view key) const {
  std::string k(key);
  auto fail = [&](const std::string& reason) {
    return base::Result<std::string, std::string>::failure("invalid args `" + k + "` for command `" +
                                                           command + "`: " + reason);
  };
  // A bytes call carries no keyed arguments, so any key lookup fails here rather than reporting a
  // missing key.
  if (bytes_payload) {
    return fail("command " + command + " expected a value for key " + k + " but the IPC call used a bytes payload");
  }
  // Text that is not JSON, or not an object, is reported the same way as a missing key.
  nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object() || !args.contains(k)) {
    return fail("command " + command + " missing required key " + k);
  }
  const nlohmann::json& v = args[k];
  // type_name gives the JSON kind of the value, such as "number" or "null".
  if (!v.is_string()) return fail(std::string("invalid type: ") + v.type_name() + ", expected a string");
  return v.get<std::string>();
}

std::string Invocation::state_not_managed(std::string_view argument) const {
  return "state not managed for argument `" + std::string(argument) + "` of command `" + command +
         "`: the setup hook has not handed a value of its type to the shell";
}

}  // namespace kestrune::shell
