// Semantic versions as the product information reads them.
#include <gtest/gtest.h>

#include "weft/context.h"

namespace {

// Takes each text apart into its three numbers, pre-release part and build part; a part that is
// absent reads as an empty string.
TEST(ParseSemver, AcceptsVersions) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // The first hyphen after the patch number opens the pre-release part and later ones belong to
  // it, so "1.2.3----RC" leaves "---RC". Leading zeros are fine in build parts such as
  // "build.007". The last case is the largest value 64 bits can hold.
  const Case cases[] = {
      {"1.0.0", 1, 0, 0, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.2.3-alpha", 1, 2, 3, "alpha", ""},
      {"1.2.3-alpha.1.0a-b", 1, 2, 3, "alpha.1.0a-b", ""},
      {"1.2.3+build.007", 1, 2, 3, "", "build.007"},
      {"1.2.3-rc.1+sha.5114f85", 1, 2, 3, "rc.1", "sha.5114f85"},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", 1, 2, 3, "---RC-SNAPSHOT.12.9.1--.12", "788"},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = weft::parse_semver(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
  }
}

TEST(ParseSemver, RejectsMalformedText) {
  // Among these are leading zeros in a number or a numeric pre-release part, empty parts between
  // dots, and a major number one above the 64-bit maximum, which must be refused and not wrap to
  // 0.
  const char* cases[] = {
      "",          "1",         "1.0",        "1.0.0.0",   "1..0",       ".1.0",
      "1.0.",      "v1.0.0",    " 1.0.0",     "1.0.0 ",    "01.0.0",     "1.02.0",
      "1.0.00",    "-1.0.0",    "+1.0.0",     "1.0.0-",    "1.0.0+",     "1.0.0-01",
      "1.0.0-a..b", "1.0.0-a.",  "1.0.0+a..b", "1.0.0-a_b", "1.0.0+a+b",  "1.0.0-\xc3\xa9",
      "1.x.0",     "1.0.0\n",   "18446744073709551616.0.0", "1.0.0-alpha+",
  };
  for (const char* text : cases) EXPECT_FALSE(weft::parse_semver(text).has_value()) << '"' << text << '"';
  // An embedded NUL is not the end of the text.
  EXPECT_FALSE(weft::parse_semver(std::string_view("1.0.0\0x", 7)).has_value());
}

}  // namespace
