#include "base/semver.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace kivo {
namespace {

TEST(SemVer, ParseAcceptedForms) {
  struct Case {
    const char* text;
    const char* major;
    const char* minor;
    const char* patch;
    const char* pre;
    const char* build;
    const char* canonical;
  } cases[] = {
      {"1.2.3", "1", "2", "3", "", "", "v1.2.3"},
      {"v1.2.3-rc.1+build.5", "1", "2", "3", "rc.1", "build.5", "v1.2.3-rc.1"},
      {"v0.3", "0", "3", "0", "", "", "v0.3.0"},
      {"1", "1", "0", "0", "", "", "v1.0.0"},
      {"1.0.0-alpha-1.0-x", "1", "0", "0", "alpha-1.0-x", "", "v1.0.0-alpha-1.0-x"},
      {"1.0.0+001", "1", "0", "0", "", "001", "v1.0.0"},  // leading zeros are fine in build metadata
      {"123456789012345678901234567890.0.0", "123456789012345678901234567890", "0", "0", "", "",
       "v123456789012345678901234567890.0.0"},
  };
  for (const auto& c : cases) {
    auto v = parseSemVer(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->prerelease, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->canonical(), c.canonical);
  }
  EXPECT_EQ(parseSemVer("v1.2.7")->majorMinor(), "v1.2");
  EXPECT_EQ(parseSemVer("1.2.7")->majorText(), "v1");
}

TEST(SemVer, ParseRefusals) {
  for (const char* text : {"", "v", "vv1.0.0", "V1.0.0", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1..3", "1.2.3-",
                           "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2-beta", "1+build", "a.b.c", " 1.2.3"}) {
    auto v = parseSemVer(text);
    EXPECT_FALSE(v.ok()) << text;
    if (!v.ok()) {
      EXPECT_EQ(v.error().message(), "invalid semantic version " + quote(text));
    }
  }
}

TEST(SemVer, PrecedenceOrder) {
  // Each is below the next (the SemVer 2.0 example chain, extended).
  const char* chain[] = {"0.9.9",        "1.0.0-0",      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",   "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",
                         "1.0.1",        "1.9.0",        "1.10.0",      "2.0.0",         "10.0.0"};
  const size_t n = sizeof chain / sizeof chain[0];
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(compareSemVer(*parseSemVer(chain[i]), *parseSemVer(chain[j])), want) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(SemVer, BuildIgnoredAndShortFormsEqualTheirLongForm) {
  EXPECT_EQ(compareSemVer(*parseSemVer("1.0.0+a"), *parseSemVer("1.0.0+b")), 0);
  EXPECT_EQ(compareSemVer(*parseSemVer("v1"), *parseSemVer("1.0.0")), 0);
  EXPECT_EQ(compareSemVer(*parseSemVer("v1.2"), *parseSemVer("v1.2.0")), 0);
}

TEST(SemVer, CompareVersionTextPutsInvalidBelowValid) {
  EXPECT_EQ(compareVersionText("v1.10.0", "1.9.0"), 1);
  EXPECT_EQ(compareVersionText("latest", "1.0.0"), -1);
  EXPECT_EQ(compareVersionText("1.0.0", "latest"), 1);
  EXPECT_EQ(compareVersionText("latest", "nightly"), 0);
}

}  // namespace
}  // namespace kivo
