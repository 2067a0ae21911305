#include "internal/orvhost/runflags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fake/textfile.h"
#include "internal/sys/fs.h"

using namespace orv;
using namespace orv::host;
using orv::sys::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kTokA = "aaaaaaaaaaaaaaaa", kTokB = "bbbbbbbbbbbbbbbb";

// Captures what the parser prints.
struct Captured {
  FILE* f = std::tmpfile();
  ~Captured() { std::fclose(f); }
  std::string text() {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
  }
};

}  // namespace

TEST(RunFlags, DefaultsFollowTheFinalDir) {
  auto f = parseRunFlags({"--keys", "K", "--dir", "first", "--dir=D"}, nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->dir, "D");
  EXPECT_EQ(f->keys, "K");  // given, so kept
  EXPECT_EQ(f->hostKey, sys::joinPath("D", "hostkey"));
  EXPECT_EQ(f->localDir, sys::joinPath("D", "local.d"));
  EXPECT_EQ(f->port, 6465);
  EXPECT_EQ(f->maxConns, 32);

  auto d = parseRunFlags({}, nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dir, dataDir());
  EXPECT_EQ(d->keys, sys::joinPath(dataDir(), "keys"));

  auto all =
      parseRunFlags({"--port", "7000", "--listen", "::1", "--max-conns=4", "--debug", "--no-listen",
                     "--no-tray", "--connect", kTokA + "@n1", "--connect", kTokB + "@[::1]:9"},
                    nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->port, 7000);
  EXPECT_EQ(all->listen, "::1");
  EXPECT_EQ(all->maxConns, 4);
  EXPECT_TRUE(all->debug && all->noListen && all->noTray);
  EXPECT_EQ(all->connect, (std::vector<agent::PushTarget>{{kTokA, "n1:6466"}, {kTokB, "[::1]:9"}}));
}

TEST(RunFlags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool printed;  // by the parser, with the option list
  } cases[] = {
      {{"--port", "0"}, "invalid port 0", false},
      {{"--port", "65536"}, "invalid port 65536", false},
      {{"--port=-1"}, "invalid port -1", false},
      {{"extra"}, "unexpected argument \"extra\"", false},
      {{"--port", "0", "extra"}, "unexpected argument \"extra\"", false},
      {{"--debug", "--", "--port"}, "unexpected argument \"--port\"", false},
      {{"--bogus"}, "flag provided but not defined: -bogus", true},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error", true},
      {{"--connect", "x@y"},
       "invalid value \"x@y\" for flag -connect: invalid token (16-64 characters a-z, 0-9)",
       true},
      {{"--connect", kTokA + "@h:0"},
       "invalid value \"" + kTokA + "@h:0\" for flag -connect: invalid port \"0\"",
       true},
  };
  for (auto& c : cases) {
    Captured out;
    auto f = parseRunFlags(c.args, out.f);
    ASSERT_FALSE(f) << c.err;
    EXPECT_EQ(f.error().err.text(), c.err);
    EXPECT_EQ(f.error().printed, c.printed) << c.err;
    std::string printed = out.text();
    if (c.printed) {
      EXPECT_TRUE(printed.starts_with(c.err + "\nUsage of run:\n  -port int\n")) << printed;
      EXPECT_NE(
          printed.find("  -no-tray\n    \tWindows service: no icon in the notification area\n"),
          std::string::npos);
    } else {
      EXPECT_EQ(printed, "") << c.err;
    }
  }

  Captured out;
  auto h = parseRunFlags({"--help"}, out.f);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().err.is(OptionSet::errHelp()));
  EXPECT_TRUE(out.text().starts_with("Usage of run:\n"));
}

TEST(RunFlags, DataDirRule) {
  bool win = sys::pathSeparator() == '\\';
  std::string abs = win ? "D:\\Data" : "/srv/data";
  std::string abs2 = win ? "E:\\Env" : "/env";
  std::string fallback = win ? "C:\\ProgramData" : "/var/lib";
  Result<std::string> none = fail("not available");
  struct Case {
    Result<std::string> known;
    std::optional<std::string> env;
    std::string base;
  } cases[] = {
      {abs, abs2, abs},
      {none, abs2, abs2},
      {std::string("relative"), abs2, abs2},
      {std::string(""), std::nullopt, fallback},
      {none, std::string("relative"), fallback},
      {none, std::nullopt, fallback},
  };
  for (auto& c : cases)
    EXPECT_EQ(dataDirFrom(c.known, c.env), sys::joinPath(c.base, "orvik-agent")) << c.base;
}

TEST(RunFlags, PushTargetsMergeFileAndOptions) {
  TempDir d;
  std::string connect = sys::joinPath(d.path(), "connect");
  auto flags = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--dir", d.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto f = parseRunFlags(args, nullptr);
    EXPECT_TRUE(f);
    return *f;
  };

  // No file, no options: nothing to serve; with --no-listen that is an error.
  auto none = pushTargets(flags({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto noListen = pushTargets(flags({"--no-listen"}));
  ASSERT_FALSE(noListen);
  EXPECT_EQ(noListen.error().text(),
            "--no-listen needs a node to connect to (--connect or " + connect + ")");

  // The same target twice on the command line and once in the file is served once,
  // command-line targets first.
  sys::writeText(connect, kTokB + "@file\n" + kTokA + "@a:6466\n");
  auto merged =
      pushTargets(flags({"--connect", kTokA + "@a", "--connect", kTokA + "@a", "--no-listen"}));
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(*merged, (std::vector<agent::PushTarget>{{kTokA, "a:6466"}, {kTokB, "file:6466"}}));

  // Eight from the file plus one more on the command line is too many.
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += kTokA + "@n" + std::to_string(i) + "\n";
  sys::writeText(connect, eight);
  ASSERT_TRUE(pushTargets(flags({"--connect", kTokA + "@n0"})));
  auto nine = pushTargets(flags({"--connect", kTokA + "@n8"}));
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().text(), "more than 8 nodes to connect to");

  // A broken file stops the start with the reader's error unchanged.
  sys::writeText(connect, "garbage\n");
  auto bad = pushTargets(flags({"--connect", kTokA + "@a"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), connect + ": line 1: expected token@host[:port]");
}

TEST(RunFlags, PushFlagsForInstall) {
  PushFlags p;
  OptionSet set("install");
  p.registerOn(set);
  ASSERT_FALSE(
      set.parse({"--connect", kTokA + "@n", "--no-listen", "--connect=" + kTokB + "@m:1"}));
  EXPECT_TRUE(p.noListen);
  EXPECT_EQ(p.connect, (std::vector<agent::PushTarget>{{kTokA, "n:6466"}, {kTokB, "m:1"}}));
  EXPECT_NE(
      set.defaults().find(
          "connect to the node yourself: token@host[:port] (repeatable, host behind NAT or VPS)"),
      std::string::npos);
  PushFlags q;
  OptionSet set2("install");
  q.registerOn(set2);
  EXPECT_EQ(set2.parse({"--connect", "bad"}).text(),
            "invalid value \"bad\" for flag -connect: expected token@host[:port]");
}
