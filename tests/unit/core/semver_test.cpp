/*
 * Checks strict parsing of version strings, writing them back, and a total order over them. The
 * order tests go through expect_ascending(), which parses its texts with v() and compares them in
 * both directions; parsing is then tested directly, first with accepted texts and then with
 * refused ones.
 */
#include "core/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisel::semver {
namespace {

Version v(const char* text) {
  auto parsed = parse(text);
  // The failure does not stop the test: a default Version is returned so that the remaining pairs
  // are still compared.
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Version{});
}

// Every earlier entry must order strictly below every later one.
void expect_ascending(const std::vector<const char*>& chain) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // Compares every pair and not just neighbours, which also catches an order that is not
    // transitive; 14 entries give 91 pairs.
    for (std::size_t j = i + 1; j < chain.size(); ++j) {
      SCOPED_TRACE(std::string(chain[i]) + " < " + chain[j]);
      EXPECT_TRUE(v(chain[i]) < v(chain[j]));
      EXPECT_TRUE(v(chain[j]) > v(chain[i]));
      EXPECT_NE(v(chain[i]), v(chain[j]));
    }
  }
}

TEST(Semver, PrecedenceFollowsTheStandardExamples) {
  expect_ascending({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                    "1.0.0-rc.1", "1.0.0", "1.9.0", "1.10.0", "1.11.0", "2.0.0", "2.1.0", "2.1.1"});
}

TEST(Semver, BuildMetadataBreaksTiesSoOrderAgreesWithEquality) {
  // Digit-only identifiers compare by value (2 before 10), then with fewer leading zeros first (1
  // before 01), and come before those with letters (10 before 9a). Metadata never outweighs the
  // pre-release: rc.1+zzz stays below plain 1.4.0.
  expect_ascending({"1.4.0-rc.1+zzz", "1.4.0", "1.4.0+0", "1.4.0+00", "1.4.0+1", "1.4.0+01", "1.4.0+2", "1.4.0+10",
                    "1.4.0+9a", "1.4.0+a", "1.4.0+a.0", "1.4.0+a.b", "1.4.0+ab", "1.4.0+b"});
  EXPECT_NE(v("1.4.0+7"), v("1.4.0"));
  EXPECT_EQ(v("1.4.0-rc.1+b.2"), v("1.4.0-rc.1+b.2"));
  EXPECT_EQ(v("1.4.0+b.2") <=> v("1.4.0+b.2"), std::strong_ordering::equal);
}

TEST(Semver, ParsesTheWholeGrammarAndWritesItBack) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // Leading zeros are kept in build metadata, as in 001, though refused in the numbers. The last
  // entry is the largest 64-bit value.
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"0.1.7", 0, 1, 7, "", ""},
      {"1.2.3-0.3.7", 1, 2, 3, "0.3.7", ""},
      {"1.2.3-x-y-z.--", 1, 2, 3, "x-y-z.--", ""},
      {"1.0.0-alpha+001", 1, 0, 0, "alpha", "001"},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->major, c.major);
    EXPECT_EQ(parsed->minor, c.minor);
    EXPECT_EQ(parsed->patch, c.patch);
    EXPECT_EQ(parsed->pre, c.pre);
    EXPECT_EQ(parsed->build, c.build);
    EXPECT_EQ(parsed->to_string(), c.text);
  }
}

TEST(Semver, RefusesAnythingButOneStrictVersion) {
  // The number one above the 64-bit maximum must be refused and not wrap round to 0.
  for (const char* text : {"",
                           "v1.5.0",
                           "=1.5.0",
                           "1.5",
                           "1.5.0.0",
                           "01.5.0",
                           "1.05.0",
                           "1.5.00",
                           "1.5.0-",
                           "1.5.0+",
                           " 1.5.0",
                           "1.5.0 ",
                           "1.5.0-01",
                           "1.5.0-a..b",
                           "1.5.0-a.",
                           "1.5.0+a..b",
                           "1.5.0+a_b",
                           "1.5.0-é",
                           "18446744073709551616.0.0",
                           "1.-2.3",
                           "1.2.3-rc+",
                           "a.b.c",
                           "1..3"}) {
    EXPECT_FALSE(parse(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace brisel::semver
