// Compiled with clang++ -fsyntax-only by ctest: the public headers must build with both compilers.
#include "kestrune/core/json_strict.hpp"

namespace json = kestrune::core::json;

json::Value copy_and_move(const json::Value& v) {
  json::Value copy = v;
  json::Value moved = std::move(copy);
  moved.members.emplace_back("k", json::Value{});
  return moved;
}
