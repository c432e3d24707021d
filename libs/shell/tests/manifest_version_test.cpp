// Semantic versions: what parses, and how versions rank.
#include <gtest/gtest.h>

#include "kestrune/shell/semantic_version.hpp"

using kestrune::shell::SemanticVersion;

namespace {
// Records a failure for text that does not parse but returns a default version, so the test
// carries on and reports every case.
SemanticVersion v(const char* text) {
  auto parsed = SemanticVersion::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SemanticVersion{});
}
}  // namespace

TEST(ManifestVersion, ParsesParts) {
  const SemanticVersion plain = v("0.1.0");
  EXPECT_EQ(plain.major, 0u);
  EXPECT_EQ(plain.minor, 1u);
  EXPECT_EQ(plain.patch, 0u);
  EXPECT_TRUE(plain.pre_release.empty());
  EXPECT_TRUE(plain.build.empty());

  // Pre-release and build are split on dots only, so "1-x" stays one identifier, and to_string
  // puts the parts back together as given.
  const SemanticVersion full = v("10.20.30-rc.1-x+build.5.0a");
  EXPECT_EQ(full.major, 10u);
  EXPECT_EQ(full.minor, 20u);
  EXPECT_EQ(full.patch, 30u);
  EXPECT_EQ(full.pre_release, (std::vector<std::string>{"rc", "1-x"}));
  EXPECT_EQ(full.build, (std::vector<std::string>{"build", "5", "0a"}));
  EXPECT_EQ(full.to_string(), "10.20.30-rc.1-x+build.5.0a");
  // The largest 64-bit value is accepted as a part; one more is rejected below.
  EXPECT_EQ(v("18446744073709551615.0.0").major, UINT64_MAX);
  EXPECT_EQ(v("1.0.0+007").build, std::vector<std::string>{"007"});  // build may lead with 0
}

TEST(ManifestVersion, RejectsMalformedTexts) {
  // Covers missing or extra parts, leading zeros in number parts and in a numeric pre-release
  // identifier, a prefix or spaces, empty identifiers, an underscore, a second plus, a non-numeric
  // part and overflow.
  for (const char* text : {"", "0", "0.1", "0.1.0.0", "00.1.0", "0.01.0", "0.1.00", "v0.1.0",
                           " 0.1.0", "0.1.0 ", "0.1.-1", "0.1.0-", "0.1.0+", "0.1.0-a..b",
                           "0.1.0-01", "0.1.0-a_b", "0.1.0+a+b", "1.2.x",
                           "18446744073709551616.0.0", "0..1", "+0.1.0"}) {
    EXPECT_FALSE(SemanticVersion::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(ManifestVersion, RanksByPrecedence) {
  // Each strictly below the next.
  const char* ordered[] = {"0.1.0-alpha", "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta",
                           "0.1.0-beta.2", "0.1.0-beta.11", "0.1.0-rc.1", "0.1.0",
                           "0.1.1", "0.2.0", "0.10.0", "1.0.0", "2.0.0", "10.0.0"};
  // Every ordered pair is compared, so the sign of <=> must follow the list index both ways and be
  // equal only on the diagonal.
  const std::size_t n = std::size(ordered);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto c = v(ordered[i]) <=> v(ordered[j]);
      const auto expected = i <=> j;
      EXPECT_EQ(c < 0, expected < 0) << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ(c == 0, expected == 0) << ordered[i] << " vs " << ordered[j];
    }
  }
  EXPECT_EQ(v("0.1.0+a"), v("0.1.0+b"));  // build metadata does not rank
  EXPECT_TRUE(v("0.1.0-1") < v("0.1.0-a"));  // numeric identifiers sort first
  // Numeric identifiers too long for 64 bits still rank by value: twenty-one nines rank above
  // twenty.
  EXPECT_TRUE(v("0.1.0-999999999999999999999") > v("0.1.0-99999999999999999999"));
}
