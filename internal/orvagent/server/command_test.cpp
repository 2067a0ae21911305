#include "internal/orvagent/server/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::agent {
namespace {

TEST(ParseCommand, Table) {
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
    Command cmd;
    std::vector<std::string> args;
  };
  std::string names33;
  for (int i = 0; i < 33; ++i) names33 += (i ? "," : "") + std::string("s") + std::to_string(i);
  std::string names32 = names33.substr(0, names33.rfind(','));
  std::vector<Case> cases = {
      {"info", "", Command::Info, {}},
      {"keys", "", Command::Keys, {}},
      {"collect", "", Command::Collect, {}},
      {"update", "", Command::Update, {}},
      {"info latest=1.2.3", "", Command::Info, {"1.2.3"}},
      {"info latest=v2+build.7-rc", "", Command::Info, {"v2+build.7-rc"}},
      {"info latest=" + std::string(40, '9'), "", Command::Info, {std::string(40, '9')}},
      {"info latest=" + std::string(41, '9'), "invalid version", {}, {}},
      {"info latest=", "invalid version", {}, {}},
      {"info latest=1.2.3 beta", "invalid version", {}, {}},
      {"info latest=2.0.0_rc1", "invalid version", {}, {}},
      {"collect mem,cpu,mem", "", Command::Collect, {"mem", "cpu"}},
      {"collect local", "", Command::Collect, {"local"}},
      {"collect a_1,b2", "", Command::Collect, {"a_1", "b2"}},
      {"collect " + std::string(16, 'x'), "", Command::Collect, {std::string(16, 'x')}},
      {"collect " + std::string(17, 'x'), "invalid section", {}, {}},
      {"collect Cpu", "invalid section", {}, {}},
      {"collect a,,b", "invalid section", {}, {}},
      {"collect cpu,", "invalid section", {}, {}},
      {"collect cpu, mem", "invalid section", {}, {}},
      {"collect " + names33, "too many sections", {}, {}},
      {"collect " + names32 + ",s0", "", Command::Collect, {}},
      {"Info", "unknown command", {}, {}},
      {"info ", "unknown command", {}, {}},
      {" info", "unknown command", {}, {}},
      {"collect ", "unknown command", {}, {}},
      {"collect  cpu", "invalid section", {}, {}},
      {"shell", "unknown command", {}, {}},
      {"", "unknown command", {}, {}},
      {"info; rm -rf /", "unknown command", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = parseCommand(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->cmd, c.cmd) << c.text;
      if (c.text.find("s0") == std::string::npos)
        EXPECT_EQ(r->args, c.args) << c.text;
      else
        EXPECT_EQ(r->args.size(), 32u);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text(), c.err) << c.text;
    }
  }
}

}  // namespace
}  // namespace orv::agent
