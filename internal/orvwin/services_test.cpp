/*
 * Runs the service reader against a fake service manager that holds scripted enumeration answers
 * and a configuration for each service name. The tests cover which services are reported, how
 * pages and buffer sizes are handled, the error texts, the limits and the cleaning of names.
 * Results are mostly compared as "name=state" strings in sorted order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/orvwin/fake/platform_fake.h"
#include "internal/orvwin/readers.h"

namespace orv::win {
namespace {

constexpr uint32_t kStopped = 1, kRunning = 4;

// Lays the number out low byte first, the order in which the reader decodes the delayed flag and
// the trigger count.
ServiceConfig2 u32Answer(uint32_t v) {
  ServiceConfig2 c;
  c.data = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return c;
}

// One row of a test: what the enumeration says about a service, plus the configuration the fake
// gives when it is opened.
struct Svc {
  std::u16string name;
  uint32_t state, exitCode, specific;
  FakePlatform::Svc cfg;
};

// The baseline that is reported while running: type 0x10 lacks the per-user bit 0x40, and start
// type 2 is automatic. Tests change one aspect of a copy.
FakePlatform::Svc autoStart() {
  FakePlatform::Svc s;
  s.cfg.serviceType = 0x10;
  s.cfg.startType = 2;
  return s;
}

// Puts the whole list into a single enumeration answer and registers each configuration under the
// same name, which the reader uses to open the service.
void install(FakePlatform& p, const std::vector<Svc>& list) {
  p.scm = true;
  EnumResult r;
  for (const auto& s : list) {
    r.services.push_back(
        ServiceEntry{s.name, u"Display " + s.name, s.state, s.exitCode, s.specific});
    p.services[s.name] = s.cfg;
  }
  p.enumAnswers = {r};
}

std::vector<std::string> names(const std::vector<proto::WinService>& l) {
  std::vector<std::string> out;
  for (const auto& s : l) out.push_back(s.Name + "=" + s.State);
  return out;
}

TEST(ReadServices, Filtering) {
  auto delayed = autoStart();
  delayed.delayed = u32Answer(1);
  auto trigger = autoStart();
  trigger.triggers = u32Answer(2);
  auto bigTriggers = autoStart();
  bigTriggers.triggers = ServiceConfig2{kErrInsufficientBuffer, 9000, {}};
  auto perUser = autoStart();
  // 0x50 is 0x10 with the per-user bit 0x40 set, so the service is dropped although its start type
  // is automatic.
  perUser.cfg.serviceType = 0x50;
  auto manual = autoStart();
  manual.cfg.startType = 3;
  auto disabled = autoStart();
  disabled.cfg.startType = 4;
  auto unreadable = autoStart();
  unreadable.openFails = true;
  auto bigConfig = autoStart();
  // The first answer asks for 9000 bytes, which is within the retry limit, so the second answer
  // supplies the automatic start type.
  bigConfig.cfg = ServiceConfig{kErrInsufficientBuffer, 9000, 0, 0};
  bigConfig.cfgRetry = ServiceConfig{0, 0, 0x10, 2};
  auto hugeConfig = autoStart();
  // 300000 is above the 262144 limit. The retry answer would qualify, so the service's absence
  // from the result shows that no retry was made.
  hugeConfig.cfg = ServiceConfig{kErrInsufficientBuffer, 300000, 0, 0};
  hugeConfig.cfgRetry = ServiceConfig{0, 0, 0x10, 2};
  auto shortDelayed = autoStart();
  shortDelayed.delayed = ServiceConfig2{0, 0, {1, 0}};  // fewer than 4 bytes: not delayed

  FakePlatform p;
  install(p, {
                 {u"wuauserv", kRunning, 0, 0, autoStart()},
                 {u"neverStarted", kStopped, 1077, 0, autoStart()},
                 {u"delayedClean", kStopped, 0, 0, delayed},
                 {u"delayedCrashed", kStopped, 1067, 0, delayed},
                 {u"delayedSpecific", kStopped, 0, 5, delayed},
                 {u"delayedRunning", kRunning, 0, 0, delayed},
                 {u"stoppedPlain", kStopped, 0, 0, autoStart()},
                 {u"triggered", kRunning, 0, 0, trigger},
                 {u"manyTriggers", kStopped, 0, 0, bigTriggers},
                 {u"perUser_1a2b", kRunning, 0, 0, perUser},
                 {u"manual", kRunning, 0, 0, manual},
                 {u"disabled", kStopped, 0, 0, disabled},
                 {u"unreadable", kRunning, 0, 0, unreadable},
                 {u"bigConfig", 7, 0, 0, bigConfig},
                 {u"hugeConfig", kRunning, 0, 0, hugeConfig},
                 {u"shortDelayed", kStopped, 0, 0, shortDelayed},
                 {u"oddState", 9, 0, 0, autoStart()},
             });
  auto l = readServices(p);
  ASSERT_TRUE(l);
  // A clean stop excuses only a delayed service: stoppedPlain stays, and so do delayedCrashed with
  // exit code 1067 and delayedSpecific with specific code 5.
  EXPECT_EQ(names(*l), (std::vector<std::string>{
                           "bigConfig=paused", "delayedCrashed=stopped", "delayedRunning=running",
                           "delayedSpecific=stopped", "oddState=unknown", "shortDelayed=stopped",
                           "stoppedPlain=stopped", "wuauserv=running"}));
  EXPECT_EQ((*l)[0].Display, "Display bigConfig");
  EXPECT_EQ((*l)[0].StartType, "auto");
}

TEST(ReadServices, StateNames) {
  const char* want[] = {"unknown",       "stopped", "start_pending",
                        "stop_pending",  "running", "continue_pending",
                        "pause_pending", "paused",  "unknown"};
  // 0 and 8 lie just outside the named range 1 to 7.
  for (uint32_t s = 0; s <= 8; ++s) EXPECT_EQ(serviceStateName(s), want[s]);
}

TEST(ReadServices, EnumerationPagesAndBuffers) {
  FakePlatform p;
  p.scm = true;
  p.services[u"a"] = autoStart();
  p.services[u"b"] = autoStart();
  EnumResult tooSmall{kErrMoreData, "", 70001, {}};
  // More data together with entries is an ordinary page, so its needed size of 0 is not looked at.
  EnumResult page1{kErrMoreData, "", 0, {{u"b", u"", kRunning, 0, 0}}};
  EnumResult page2{0, "", 0, {{u"a", u"", kRunning, 0, 0}}};
  p.enumAnswers = {tooSmall, page1, page2};
  auto l = readServices(p);
  ASSERT_TRUE(l);
  EXPECT_EQ(names(*l), (std::vector<std::string>{"a=running", "b=running"}));
  EXPECT_EQ((*l)[0].Display, "");
  // 70001 is rounded up to 70008, and the larger buffer is kept for the pages that follow.
  EXPECT_EQ(p.enumBufSizes, (std::vector<size_t>{65536, 70008, 70008}));
}

TEST(ReadServices, Errors) {
  // The size cases sit at both ends: 1000 is no more than the 65536 already offered, and 4194305
  // is one byte above the largest buffer allowed.
  struct Case {
    const char* name;
    OsResult<bool> scm;
    EnumResult answer;
    std::string want;
  } cases[] = {
      {"manager", osFail(5, "Access is denied."), {}, "OpenSCManager: Access is denied."},
      {"enumeration", true, EnumResult{6, "The handle is invalid.", 0, {}},
       "EnumServicesStatusEx: The handle is invalid."},
      {"needs no more", true, EnumResult{kErrMoreData, "", 1000, {}},
       "EnumServicesStatusEx: buffer 1000"},
      {"needs too much", true, EnumResult{kErrMoreData, "", 4194305, {}},
       "EnumServicesStatusEx: buffer 4194305"},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    p.scm = c.scm;
    p.enumAnswers = {c.answer};
    auto l = readServices(p);
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().text(), c.want) << c.name;
  }
}

TEST(ReadServices, Limits) {
  FakePlatform p;
  p.scm = true;
  // 5000 enumerated over many pages: 4096 are taken; of those, the first 512
  // that qualify are reported, then sorted.
  std::vector<EnumResult> pages;
  for (int page = 0; page < 50; ++page) {
    // Each page claims more data, so it is the cap on collected services that ends the loop,
    // before the 64 calls are used up.
    EnumResult r{kErrMoreData, "", 0, {}};
    for (int i = 0; i < 100; ++i) {
      int n = page * 100 + i;
      char16_t buf[8];
      // Writes n as four base-16 digits with the letters a to p: 511 is 0x01FF and gives "abpp".
      // An even n then gets the prefix z and an odd one y.
      for (int k = 0; k < 4; ++k) buf[k] = char16_t(u'a' + (n >> (4 * (3 - k)) & 15));
      std::u16string name(buf, 4);
      name = std::u16string(1, char16_t(u'z' - (n % 2))) + name;  // unsorted order
      r.services.push_back({name, u"", kRunning, 0, 0});
      p.services[name] = autoStart();
    }
    pages.push_back(r);
  }
  p.enumAnswers = pages;
  auto l = readServices(p);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 512u);
  EXPECT_TRUE(
      std::is_sorted(l->begin(), l->end(), [](auto& a, auto& b) { return a.Name < b.Name; }));
  // 40 pages give 4000, still under the cap; the 41st is cut after 96 entries.
  EXPECT_EQ(p.enumBufSizes.size(), 41u);  // 4096 taken after 41 pages of 100
  // The first 512 in enumeration order: 0..511.
  std::set<std::string> got;
  for (const auto& s : *l) got.insert(s.Name);
  EXPECT_TRUE(got.count("zaaaa"));   // n = 0
  EXPECT_TRUE(got.count("yabpp"));   // n = 511
  EXPECT_FALSE(got.count("zacaa"));  // n = 512
}

TEST(ReadServices, NamesAreClipped) {
  FakePlatform p;
  std::u16string bad = u"svc\n";
  bad += char16_t(0xD800);
  install(p, {{bad, kRunning, 0, 0, autoStart()}});
  auto l = readServices(p);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  // The newline has become a space and the unpaired surrogate a question mark.
  EXPECT_EQ((*l)[0].Name, "svc ?");
}

}  // namespace
}  // namespace orv::win
