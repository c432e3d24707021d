/*
 * Orders file stems naturally. natural_chunks turns a stem into a key with one number per run of
 * digits or of text. natural_key_before compares two keys element by element, so natural_cmp can
 * serve as a sort comparator. Stems with equal keys, such as "a1" and "b1", compare as equal.
 */
#include "catalog/natural_cmp.hpp"

#include <algorithm>

namespace kestrune::core {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

NaturalKey natural_chunks(std::string_view stem) {
  NaturalKey key;
  std::size_t i = 0;
  while (i < stem.size()) {
    if (is_ascii_digit(stem[i])) {
      std::uint64_t value = 0;
      bool overflow = false;
      for (; i < stem.size() && is_ascii_digit(stem[i]); ++i) {
        if (overflow) continue;
        auto digit = static_cast<std::uint64_t>(stem[i] - '0');
        // The check comes before multiplying, so value * 10 + digit can't wrap. Once it would, the
        // rest of the run's digits are still consumed, but the run's value becomes 0.
        if (value > (UINT64_MAX - digit) / 10) {
          overflow = true;
        } else {
          value = value * 10 + digit;
        }
      }
      key.push_back(overflow ? 0 : value);
    } else {
      // Bytes of a multi-byte UTF-8 character are never ASCII digits, so walking bytes keeps
      // characters whole.
      while (i < stem.size() && !is_ascii_digit(stem[i])) ++i;
      key.push_back(kNaturalTextRun);
    }
  }
  return key;
}

bool natural_key_before(const NaturalKey& a, const NaturalKey& b) {
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  // Example: "a10" gives [kNaturalTextRun, 10] and "a9" gives [kNaturalTextRun, 9]. They first
  // differ at 10 against 9, so "a10" goes first.
  if (ia != a.end() && ib != b.end()) return *ia > *ib;
  return ia == a.end() && ib != b.end();
}

bool natural_cmp(std::string_view a, std::string_view b) {
  return natural_key_before(natural_chunks(a), natural_chunks(b));
}

}  // namespace kestrune::core
