/*
 * Checks the version grammar and the version order with tables of texts. Parsing is tested by
 * itself first; the ordering tests then go through cmp, which parses both texts before it compares
 * them. The last test covers sameVersion, which also takes texts that are no versions. The tests
 * share no state, so their order does not matter.
 */
#include "internal/orvagent/update/semver.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv::agent {
namespace {

TEST(Semver, Grammar) {
  struct Case {
    const char* text;
    bool valid;
    int64_t major, minor, patch;
    const char* pre;
  };
  const Case cases[] = {
      {"0.1.13", true, 0, 1, 13, ""},
      {"v1.2.3", true, 1, 2, 3, ""},
      {"999999999.0.0", true, 999999999, 0, 0, ""},
      {"1.2.3+build.7", true, 1, 2, 3, ""},
      {"1.2.3-rc.1+build", true, 1, 2, 3, "rc.1"},
      {"1.2.3-a b/\"c", true, 1, 2, 3, "a b/\"c"},  // any characters
      {"1.2.3-rc-1", true, 1, 2, 3, "rc-1"},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-+b", false},
      {"1000000000.0.0", false},
      {"vv1.2.3", false},
      {"V1.2.3", false},
      {"", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.x", false},
      {"-1.2.3", false},
  };
  for (const auto& c : cases) {
    auto v = parseSemver(c.text);
    ASSERT_EQ(v.has_value(), c.valid) << c.text;
    // Rows of invalid texts leave out the remaining fields, so pre is a null pointer there and
    // must not reach the string comparison below.
    if (!c.valid) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
  }
}

// Both texts must be valid versions: EXPECT_TRUE reports a bad one but does not stop the function
// before the dereference.
int cmp(const char* a, const char* b) {
  auto x = parseSemver(a), y = parseSemver(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  return compareSemver(*x, *y);
}

TEST(Semver, OrderIsAscendingAndStrict) {
  // Each entry is lower than every later one.
  const std::vector<const char*> asc = {
      "0.0.0",
      "0.1.13-rc.1",
      "0.1.13",
      "0.1.14",
      "0.2.0",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-11",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "10.0.0",
      "999999999.0.0",
  };
  // Comparing each pair in both directions, not just neighbours, also proves the order transitive:
  // 21 entries give 210 pairs.
  for (size_t i = 0; i < asc.size(); ++i) {
    EXPECT_EQ(cmp(asc[i], asc[i]), 0) << asc[i];
    for (size_t j = i + 1; j < asc.size(); ++j) {
      EXPECT_EQ(cmp(asc[i], asc[j]), -1) << asc[i] << " < " << asc[j];
      EXPECT_EQ(cmp(asc[j], asc[i]), 1) << asc[j] << " > " << asc[i];
    }
  }
}

TEST(Semver, EqualForms) {
  EXPECT_EQ(cmp("1.0.0+abc", "1.0.0"), 0);
  EXPECT_EQ(cmp("v1.0.0", "1.0.0+x.y"), 0);
  EXPECT_EQ(cmp("1.0.0-rc.1+a", "1.0.0-rc.1+b"), 0);
  // Equal values written differently still get a fixed order.
  EXPECT_EQ(cmp("1.0.0-1", "1.0.0-01"), -1);
  EXPECT_EQ(cmp("1.0.0-01", "1.0.0-1"), 1);
  // Numbers longer than any integer still compare by value.
  EXPECT_EQ(cmp("1.0.0-99999999999999999999", "1.0.0-100000000000000000000"), -1);
}

TEST(Semver, SameVersion) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"v1.2.3", "1.2.3", true},     {"1.2.3 ", "1.2.3", true},
      {"1.2.3\n", "v1.2.3+b", true}, {"dev", "vdev", true},
      {"dev", "dev", true},          {"1.2.3", "1.2.3-rc.1", false},
      {"1.2.3", "1.2.4", false},     {"dev", "dev2", false},
      {"vvdev", "dev", false},       {"", "", true},
      {"", "0.0.0", false},          {"1.2", "v1.2", true},
  };
  // "vvdev" loses one "v" and becomes "vdev", so it differs from "dev". "1.2" is no version and
  // matches "v1.2" only as text.
  for (const auto& c : cases) {
    EXPECT_EQ(sameVersion(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace orv::agent
