#include "internal/orvhost/traytext.h"

#include <gtest/gtest.h>

namespace orv::host {
namespace {

// A fixed zone: UTC+1, as a user in Berlin in March.
LocalTime utcPlusOne() {
  return [](int64_t unix) {
    std::tm tm{};
    std::time_t t = static_cast<std::time_t>(unix + 3600);
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    return tm;
  };
}

// 2026-03-05 13:07:00 UTC, 14:07 in the fixed zone.
constexpr int64_t kStart = 1772716020;

TEST(TrayText, Ages) {
  struct Case {
    int64_t s;
    const char *en, *de;
  } cases[] = {
      {59, "59 s ago", "vor 59 s"},       {60, "1 min ago", "vor 1 min"},
      {3599, "59 min ago", "vor 59 min"}, {3600, "1 h ago", "vor 1 h"},
      {-30, "0 s ago", "vor 0 s"},        {90000, "25 h ago", "vor 25 h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trayAgo(c.s, false), c.en) << c.s;
    EXPECT_EQ(trayAgo(c.s, true), c.de) << c.s;
  }
}

TEST(TrayText, StartTimes) {
  EXPECT_EQ(trayStartTime(kStart, false, utcPlusOne()), "Mar 5 14:07");
  EXPECT_EQ(trayStartTime(kStart, true, utcPlusOne()), "05.03. 14:07");
  EXPECT_EQ(trayStartTime(kStart + 86400 * 300, false, utcPlusOne()), "Dec 30 14:07");
}

TEST(TrayText, Versions) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"0.1.14", "0.1.13", true}, {"0.1.13", "0.1.13", false},  {"0.1.13-rc.1", "0.1.13", false},
      {"1.2", "1.2.0", false},    {"1.2.0", "1.2", false},      {"v0.2", "0.1.99", true},
      {" 1.10 ", "1.9", true},    {"banana", "0.1.13", false},  {"0.1.14", "x", false},
      {"1..2", "1.0", false},     {"1.2+build.5", "1.1", true}, {"", "0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(versionParts("v1.2.3-x+y"), (std::pair<std::vector<uint64_t>, bool>{{1, 2, 3}, true}));
  EXPECT_FALSE(versionParts("-1.2").second);
}

TEST(TrayText, LinesAndTooltips) {
  const int64_t now = kStart + 7200;
  struct Case {
    const char* name;
    TrayView v;
    bool de;
    std::string tip;
    std::vector<std::string> lines;
  } cases[] = {
      {"not installed",
       {"0.1.13", false, false},
       false,
       "Orvik-Agent 0.1.13 \xE2\x80\x93 not installed",
       {"Orvik-Agent 0.1.13", "Service is not installed",
        "Update: no information from the node yet"}},
      {"stopped, German",
       {"0.1.13", true, false},
       true,
       "Orvik-Agent 0.1.13 \xE2\x80\x93 l\xC3\xA4uft nicht",
       {"Orvik-Agent 0.1.13", "Dienst l\xC3\xA4uft nicht", "Update: noch keine Angabe der Node"}},
      {"running, never polled, up to date",
       {"0.1.13", true, true, kStart, 0, "0.1.13"},
       false,
       "Orvik-Agent 0.1.13 \xE2\x80\x93 running",
       {"Orvik-Agent 0.1.13", "Service is running since Mar 5 14:07", "Not polled by the node yet",
        "Update: up to date"}},
      {"running, polled, newer version",
       {"0.1.13", true, true, kStart, now - 59, "0.1.14"},
       false,
       "Orvik-Agent 0.1.13 \xE2\x80\x93 running \xE2\x80\x93 update available: 0.1.14",
       {"Orvik-Agent 0.1.13", "Service is running since Mar 5 14:07",
        "Last poll by the node: 59 s ago",
        "Update available: 0.1.14 \xE2\x80\x93 installed via Kelmar"}},
      {"German, running without start time, newer version",
       {"0.1.13", true, true, 0, now - 3600, "0.2"},
       true,
       "Orvik-Agent 0.1.13 \xE2\x80\x93 l\xC3\xA4uft \xE2\x80\x93 Update verf\xC3\xBCgbar: 0.2",
       {"Orvik-Agent 0.1.13", "Dienst l\xC3\xA4uft", "Letzte Abfrage durch die Node: vor 1 h",
        "Update verf\xC3\xBCgbar: 0.2 \xE2\x80\x93 Einspielen \xC3\xBC"
        "ber Kelmar"}},
      {"latest not a version",
       {"0.1.13", true, true, kStart, now, "soon"},
       false,
       "Orvik-Agent 0.1.13 \xE2\x80\x93 running",
       {"Orvik-Agent 0.1.13", "Service is running since Mar 5 14:07",
        "Last poll by the node: 0 s ago", "Update: up to date"}},
  };
  for (const auto& c : cases) {
    TrayText t = trayLines(c.v, c.de, now, utcPlusOne());
    EXPECT_EQ(t.tip, c.tip) << c.name;
    EXPECT_EQ(t.lines, c.lines) << c.name;
  }
}

TEST(TrayText, TooltipCutWithoutSplittingAPair) {
  EXPECT_EQ(trayTip("Orvik \xC3\xA4"), u"Orvik \u00e4");
  std::string s(126, 'a');
  std::u16string got = trayTip(s + "\xF0\x9F\x98\x80");  // a pair would need units 127 and 128
  EXPECT_EQ(got, std::u16string(126, u'a'));
  got = trayTip(std::string(125, 'a') + "\xF0\x9F\x98\x80" + "b");
  ASSERT_EQ(got.size(), 127u);
  EXPECT_EQ(got[125], 0xD83D);
  EXPECT_EQ(trayTip(std::string(300, 'x')).size(), kTrayTipMax);
}

TEST(TrayText, VersionFromTheFileIsCleaned) {
  EXPECT_EQ(trayVersionText("0.1.13\r\n\x1b[31m"), "0.1.13   [31m");
  EXPECT_EQ(trayVersionText(std::string(500, '9')).size(), 64u);
}

TEST(TrayModel, IconUpdatesOnlyOnChangeAndEndsWithItsAgent) {
  using Op = TrayModel::Op;
  TrayModel m;
  auto step = [&](TrayView v, bool addOk = true) {
    auto s = m.refresh(v, false, kStart, utcPlusOne(), true);
    m.done(s, addOk);
    return s;
  };
  TrayView stopped{"0.1.13", true, false};
  TrayView running{"0.1.13", true, true, kStart, 0, "", 100};

  auto s = step(stopped, false);  // no taskbar yet: the add fails
  EXPECT_EQ(s.op, Op::Add);
  EXPECT_TRUE(s.warn);
  EXPECT_EQ(step(stopped).op, Op::Add);  // tried again
  EXPECT_EQ(step(stopped).op, Op::None);
  s = step(running);  // the service started: normal icon, new tooltip
  EXPECT_EQ(s.op, Op::Modify);
  EXPECT_FALSE(s.warn);
  EXPECT_EQ(s.tip, u"Orvik-Agent 0.1.13 \u2013 running");
  EXPECT_EQ(step(running).op, Op::None);
  TrayView polled = running;
  polled.lastPoll = kStart;  // only the menu shows it: the tooltip stays
  EXPECT_EQ(step(polled).op, Op::None);
  TrayView newer = running;
  newer.latest = "0.1.14";
  EXPECT_EQ(step(newer).op, Op::Modify);
  m.taskbarRestarted();
  EXPECT_EQ(step(newer).op, Op::Add);

  // The status file names another agent process: the tray ends.
  TrayView restarted = running;
  restarted.pid = 200;
  EXPECT_TRUE(m.refresh(restarted, false, kStart, utcPlusOne(), true).quit);
  // A view without a pid (service stopped) does not end it.
  TrayModel m2;
  EXPECT_FALSE(m2.refresh(running, false, kStart, utcPlusOne(), true).quit);
  EXPECT_FALSE(m2.refresh(stopped, false, kStart, utcPlusOne(), true).quit);
  EXPECT_FALSE(m2.refresh(running, false, kStart, utcPlusOne(), true).quit);
  // No warning icon: the normal one is shown whatever the state.
  EXPECT_FALSE(TrayModel().refresh(stopped, false, kStart, utcPlusOne(), false).warn);
}

}  // namespace
}  // namespace orv::host
