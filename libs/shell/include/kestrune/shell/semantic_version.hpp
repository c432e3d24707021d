#pragma once
// Semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD], numbers without leading zeros.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::shell {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty: none
  std::vector<std::string> build;        // build metadata; ignored when comparing

  // nullopt for any text that is not a semantic version.
  static std::optional<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;

  // Precedence: numbers first, a pre-release sorts below the plain version, identifiers
  // compared numerically when both are numeric, numeric below alphanumeric, shorter list
  // lower when equal so far. Build metadata takes no part, so == is precedence equality.
  friend std::weak_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
    return (a <=> b) == 0;
  }
};

}  // namespace kestrune::shell
