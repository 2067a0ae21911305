#include "internal/orvagent/keys/keysreplace.h"

#include <gtest/gtest.h>

#include "internal/orvagent/keys/keyfixtures_test.h"
#include "internal/orvagent/keys/keysfile.h"

namespace orv::agent {
namespace {

using namespace testkeys;

std::string restricted(const std::string& in, const std::vector<std::string>& patterns) {
  auto r = restrictKeys(asBytes(in), patterns);
  return r ? std::string(asText(*r)) : "error: " + r.error().text();
}

TEST(RestrictKeys, UnrestrictedKeepsEveryByte) {
  const std::string in = std::string("# nodes\r\n\n  ") + kEd25519 + " node one  \n" + "garbage";
  EXPECT_EQ(restricted(in, {}), in);
}

TEST(RestrictKeys, Table) {
  const std::string k = kEd25519, o = kECDSA256;
  const std::vector<std::string> p = {"10.0.0.0/8", "192.168.1.5"};
  const std::string opt = R"(from="10.0.0.0/8,192.168.1.5")";
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"plain line", k, opt + " " + k + "\n"},
      {"options field", "no-pty " + k + " c", opt + ",no-pty " + k + " c\n"},
      {"same restriction kept", R"(from="10.0.0.0/8, 192.168.1.5",no-pty )" + k,
       R"(from="10.0.0.0/8, 192.168.1.5",no-pty )" + k + "\n"},
      {"comments and blanks copied trimmed", "  # c  \n\n\t" + k + "\t\n",
       "# c\n\n" + opt + " " + k + "\n\n"},
      {"several lines", k + "\n" + o, opt + " " + k + "\n" + opt + " " + o + "\n"},
      {"other restriction", "# x\n" + k + "\n" + R"(from="192.168.0.0/16" )" + o,
       "error: line 3: from= must match the restriction of the requesting key"},
      {"same patterns in another order", R"(from="192.168.1.5,10.0.0.0/8" )" + k,
       "error: line 1: from= must match the restriction of the requesting key"},
      {"fewer patterns", R"(from="10.0.0.0/8" )" + k,
       "error: line 1: from= must match the restriction of the requesting key"},
      {"bad line", "\n" + k + "\nssh-ed25519 AAAA", "error: line 3: not a public key"},
  };
  for (const auto& c : cases) EXPECT_EQ(restricted(c.in, p), c.want) << c.name;
}

TEST(RestrictKeys, ResultParsesWithTheSameRestriction) {
  const std::vector<std::string> p = {"10.0.0.0/8"};
  auto out =
      restrictKeys(asBytes(std::string("no-pty,restrict ") + kEd25519 + "\n" + kECDSA256), p);
  ASSERT_TRUE(out);
  ParsedKeys parsed = parseKeys(*out, true);
  ASSERT_FALSE(parsed.err) << parsed.err.text();
  ASSERT_EQ(parsed.entries.size(), 2u);
  for (const auto& e : parsed.entries) EXPECT_EQ(e.from, p);
}

}  // namespace
}  // namespace orv::agent
