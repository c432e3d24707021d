#pragma once
// The natural order of audio file stems used to number the songs of the master catalog.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrune::core {

using NaturalKey = std::vector<std::uint64_t>;

// The value a text run contributes to a key, and the largest digit-run value.
inline constexpr std::uint64_t kNaturalTextRun = UINT64_MAX;

// Cuts the stem into runs of ASCII digits and runs of anything else. A digit run gives its
// value (0 when it does not fit in 64 bits), a text run gives kNaturalTextRun.
NaturalKey natural_chunks(std::string_view stem);

// Whether key a goes first: at the first difference the larger value wins (numbers descend,
// text before numbers); a key that is a prefix of the other goes first.
bool natural_key_before(const NaturalKey& a, const NaturalKey& b);

// Whether the file with stem a goes before the file with stem b.
bool natural_cmp(std::string_view a, std::string_view b);

}  // namespace kestrune::core
