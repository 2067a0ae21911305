#include "internal/base/options.h"

#include <gtest/gtest.h>

using namespace orv;

namespace {

// A small option set shaped like the run command's.
struct Opts {
  int port = 0;
  std::string dir;
  bool debug = false;
  bool tray = false;
  std::vector<std::string> list;
  std::string out;
  OptionSet set{"run"};

  Opts() {
    set.addInt(&port, "port", 6465, "TCP port");
    set.addString(&dir, "dir", "C:\\data", "settings directory");
    set.addBool(&debug, "debug", false, "debug log");
    set.addBool(&tray, "tray", true, "show the icon");
    set.addList("connect", "a node", [this](const std::string& v) -> Error {
      if (v.find('@') == std::string::npos) return Error::make("expected token@host");
      list.push_back(v);
      return {};
    });
    set.setSink([this](std::string_view t) { out += t; });
  }
};

const char kList[] =
    "  -port int\n    \tTCP port (default 6465)\n"
    "  -dir string\n    \tsettings directory (default \"C:\\\\data\")\n"
    "  -debug\n    \tdebug log\n"
    "  -tray\n    \tshow the icon (default true)\n"
    "  -connect value\n    \ta node\n";

}  // namespace

TEST(Options, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string dir;
    bool debug, tray;
    std::vector<std::string> list, rest;
  } cases[] = {
      {{}, 6465, "C:\\data", false, true, {}, {}},
      {{"-port", "7000"}, 7000, "C:\\data", false, true, {}, {}},
      {{"--port=7000", "--dir", "D"}, 7000, "D", false, true, {}, {}},
      {{"--port", "-5"}, -5, "C:\\data", false, true, {}, {}},  // a value may begin with "-"
      {{"--dir="}, 6465, "", false, true, {}, {}},
      {{"--debug", "--tray=false"}, 6465, "C:\\data", true, false, {}, {}},
      {{"-debug=1", "-tray=F"}, 6465, "C:\\data", true, false, {}, {}},
      {{"--port", "1", "--port", "2"}, 2, "C:\\data", false, true, {}, {}},  // last one wins
      {{"--connect", "a@b", "--connect=c@d"}, 6465, "C:\\data", false, true, {"a@b", "c@d"}, {}},
      // Stops at the first non-option and after "--"; a lone "-" is an argument.
      {{"--debug", "extra", "--port", "1"},
       6465,
       "C:\\data",
       true,
       true,
       {},
       {"extra", "--port", "1"}},
      {{"--", "--debug"}, 6465, "C:\\data", false, true, {}, {"--debug"}},
      {{"-", "x"}, 6465, "C:\\data", false, true, {}, {"-", "x"}},
      {{"--debug", "false"}, 6465, "C:\\data", true, true, {}, {"false"}},  // bools take no next
                                                                            // word
  };
  for (auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    Opts o;
    Error e = o.set.parse(c.args);
    ASSERT_FALSE(e) << joined << e.text();
    EXPECT_EQ(o.port, c.port) << joined;
    EXPECT_EQ(o.dir, c.dir) << joined;
    EXPECT_EQ(o.debug, c.debug) << joined;
    EXPECT_EQ(o.tray, c.tray) << joined;
    EXPECT_EQ(o.list, c.list) << joined;
    EXPECT_EQ(o.set.rest(), c.rest) << joined;
    EXPECT_EQ(o.out, "") << joined;
  }
}

TEST(Options, ErrorsPrintMessageAndList) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Port", "1"}, "flag provided but not defined: -Port"},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port="}, "invalid value \"\" for flag -port: parse error"},
      {{"--port", "12x"}, "invalid value \"12x\" for flag -port: parse error"},
      {{"--port", "0x10"}, "invalid value \"0x10\" for flag -port: parse error"},
      {{"--port", "2147483648"}, "invalid value \"2147483648\" for flag -port: value out of range"},
      {{"--port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"--debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"--connect", "nohost"}, "invalid value \"nohost\" for flag -connect: expected token@host"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (auto& c : cases) {
    Opts o;
    Error e = o.set.parse(c.args);
    ASSERT_TRUE(e) << c.msg;
    EXPECT_EQ(e.text(), c.msg);
    EXPECT_FALSE(e.is(OptionSet::errHelp()));
    EXPECT_EQ(o.out, c.msg + "\nUsage of run:\n" + kList);
  }
}

TEST(Options, HelpIsItsOwnError) {
  for (const char* h : {"-h", "--h", "-help", "--help"}) {
    Opts o;
    Error e = o.set.parse({"--debug", h, "--port", "1"});
    ASSERT_TRUE(e) << h;
    EXPECT_TRUE(e.is(OptionSet::errHelp())) << h;
    EXPECT_EQ(o.out, std::string("Usage of run:\n") + kList) << h;
  }
}

TEST(Options, DiscardingOutputAndIntRange) {
  Opts o;
  o.set.setOutput(nullptr);
  EXPECT_TRUE(o.set.parse({"--bad"}));
  EXPECT_EQ(o.out, "");

  EXPECT_EQ(parseDecimalInt("2147483647").value(), 2147483647);
  EXPECT_EQ(parseDecimalInt("-2147483648").value(), -2147483647 - 1);
  EXPECT_EQ(parseDecimalInt("+65536").value(), 65536);
  for (const char* bad : {"", "-", "+", " 1", "1 ", "1.0", "1e3"})
    EXPECT_EQ(parseDecimalInt(bad).error().text(), "parse error") << bad;
  EXPECT_EQ(parseDecimalInt("-2147483649").error().text(), "value out of range");
}

TEST(Options, GivenNamesWhatTheLastParseSet) {
  Opts o;
  ASSERT_FALSE(o.set.parse({"--port=7000", "-tray=false", "rest", "--debug"}));
  EXPECT_TRUE(o.set.given("port"));
  EXPECT_TRUE(o.set.given("tray"));
  EXPECT_FALSE(o.set.given("debug"));  // after the first argument that is no option
  EXPECT_FALSE(o.set.given("dir"));
  ASSERT_FALSE(o.set.parse({}));
  EXPECT_FALSE(o.set.given("port"));
}
