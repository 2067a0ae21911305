// The slow sections through Collect and Caps: a fake PowerShell answers the
// built-in scripts, a fake clock drives the cache's waits and intervals.
#include <gtest/gtest.h>

#include "internal/orvwin/collect.h"
#include "internal/base/eventually_test.h"
#include "internal/orvwin/fake/background.h"
#include "internal/orvwin/fake/platform_fake.h"
#include "internal/orvwin/slowsources.h"
#include "internal/sys/fake/clock.h"

namespace orv::win {
namespace {

using namespace std::chrono_literals;

// PowerShell as the tests set it: an answer per script, optionally held back
// until released. Everything lives in a shared state, as a real runner's
// would: refreshes run it after the collection has returned.
class FakePS {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    std::map<std::string, Result<Bytes>> answers;
    std::vector<std::string> calls;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  static std::string which(const std::string& script) {
    if (script == scripts::storage) return "storage";
    if (script == scripts::raid) return "raid";
    if (script == scripts::updates) return "updates";
    return "other";
  }
  PSFunc fn() const {
    auto st = s;
    return [st](const Context& ctx, const std::string& script) -> Result<Bytes> {
      std::unique_lock<std::mutex> lk(st->mu);
      std::string w = which(script);
      st->calls.push_back(w);
      while (st->held && !ctx.done()) st->cv.wait_for(lk, 2ms);
      if (ctx.done()) return fail(std::string("powershell: {orv:timeout}"));
      auto it = st->answers.find(w);
      if (it == st->answers.end()) return fail(std::string("powershell: exit status 1"));
      return it->second;
    };
  }
  void answer(const std::string& w, const std::string& out) {
    std::lock_guard<std::mutex> g(s->mu);
    s->answers[w] = toBytes(out);
  }
  void hold(bool h) {
    std::lock_guard<std::mutex> g(s->mu);
    s->held = h;
    s->cv.notify_all();
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> g(s->mu);
    return s->calls;
  }
};

std::vector<std::string> errs(const proto::Report& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Errors) out.push_back(e.Section + ": " + e.Error);
  return out;
}
std::vector<std::string> notes(const proto::Report& r) {
  std::vector<std::string> out;
  for (const auto& n : r.Notes) out.push_back(n.Section + ": " + n.Note);
  return out;
}

const char* kOneDisk =
    R"({"disks":[{"id":"0","name":"Disk","serial":"WRONG","bus":"SATA","health":"Healthy"}],)"
    R"("vdisks":[],"errors":[]})";
const char* kPool =
    R"({"disks":[{"id":"0","name":"Disk","serial":"WRONG","health":"Healthy"}],)"
    R"("vdisks":[{"name":"Pool","level":"Mirror","health":"Warning","op":"Degraded"}],"errors":[]})";
const char* kPoolRepaired =
    R"({"disks":[],"vdisks":[{"name":"Pool","level":"Mirror","health":"Healthy","op":"OK"}],"errors":[]})";

class SlowCollect : public ::testing::Test {
 protected:
  void SetUp() override {
    plat->drives = 0u;
    plat->disks["PhysicalDrive0"] = {true, storageDescBytes("", "D", "S-RIGHT", false),
                                     diskPerfBytes(1, 2, 3, 4, 5)};
  }
  void TearDown() override {
    ps.hold(false);
    plat->releaseAll();
    EXPECT_TRUE(eventually([&] { return cache->runningRefreshes() == 0; },
                           std::chrono::milliseconds(5000)));
  }
  Options opts(std::vector<std::string> sections) {
    Options o;
    o.Sections = std::move(sections);
    o.Cache = cache;
    o.Clock = clock;
    o.Platform = plat;
    o.PS = ps.fn();
    o.PowerShell = true;
    return o;
  }
  proto::Report collect(std::vector<std::string> sections) {
    return Collect(Context::background().withTimeout(20s), opts(std::move(sections)));
  }
  // A collection that has to wait for a first result: 2 s on the fake clock.
  proto::Report collectWaiting(std::vector<std::string> sections) {
    Background<proto::Report> b([&] { return collect(sections); });
    EXPECT_TRUE(clock->waitForSleepers(1));
    clock->advance(kFirstWait);
    return b.get();
  }
  void settle() {
    ASSERT_TRUE(eventually([&] { return cache->runningRefreshes() == 0; },
                           std::chrono::milliseconds(5000)));
  }

  std::shared_ptr<sys::FakeClock> clock = std::make_shared<sys::FakeClock>();
  std::shared_ptr<FakePlatform> plat = std::make_shared<FakePlatform>();
  std::shared_ptr<Cache> cache = std::make_shared<Cache>(clock);
  FakePS ps;
};

TEST_F(SlowCollect, UpdatesFirstReadingThenTheCachedResult) {
  ps.answer("updates", R"({"pending":4,"security":1,"reboot":true})");
  ps.hold(true);
  auto r = collectWaiting({"updates"});
  EXPECT_FALSE(r.Updates);
  EXPECT_EQ(notes(r), std::vector<std::string>{"updates: {orv:reading}"});
  EXPECT_TRUE(r.Errors.empty());

  ps.hold(false);
  settle();
  r = collect({"updates", "reboot"});  // at once: no clock advance needed
  ASSERT_TRUE(r.Updates);
  EXPECT_EQ(r.Updates->Manager, "windows");
  EXPECT_EQ(r.Updates->Pending, 4);
  EXPECT_EQ(r.Updates->Security, 1);
  EXPECT_EQ(r.Updates->Checked, 1767225602);  // when the run ended
  EXPECT_TRUE(r.Notes.empty());
  ASSERT_TRUE(r.Reboot);
  EXPECT_TRUE(r.Reboot->Required);
  EXPECT_EQ(r.Reboot->Packages, std::vector<std::string>{"Windows Update"});
  EXPECT_EQ(ps.calls(), std::vector<std::string>{"updates"});
}

TEST_F(SlowCollect, AFailedUpdateQueryIsRetriedAfter300Seconds) {
  ps.answer("updates", R"({"fatal":"The service cannot be started"})");
  auto r = collect({"updates"});  // the run ends at once: its result, no note
  EXPECT_EQ(errs(r),
            std::vector<std::string>{"updates: Windows Update: The service cannot be started"});
  EXPECT_FALSE(r.Updates);
  clock->advance(299s);
  collect({"updates"});
  settle();
  EXPECT_EQ(ps.calls().size(), 1u);
  ps.answer("updates", R"({"pending":0})");
  clock->advance(1s);
  r = collect({"updates"});  // due: the old error while the new run goes on
  settle();
  EXPECT_EQ(ps.calls().size(), 2u);
  r = collect({"updates"});
  EXPECT_TRUE(r.Errors.empty());
  ASSERT_TRUE(r.Updates);
  EXPECT_EQ(r.Updates->Pending, 0);
}

TEST_F(SlowCollect, RebootAloneNeverStartsTheUpdateQuery) {
  auto r = collect({"reboot"});
  settle();
  EXPECT_TRUE(ps.calls().empty());
  ASSERT_TRUE(r.Reboot);
  EXPECT_FALSE(r.Reboot->Required);
}

TEST_F(SlowCollect, AHangingScriptEndsAsATimeoutOfItsRefresh) {
  cache->setRefreshLimit(30ms);
  ps.hold(true);  // never released: the refresh's own limit ends it
  Context gone = Context::background().withCancel();
  gone.cancel();  // a caller out of time does not wait at all
  auto r = Collect(gone, opts({"updates"}));
  EXPECT_EQ(notes(r), std::vector<std::string>{"updates: {orv:reading}"});
  settle();
  r = collect({"updates"});
  EXPECT_EQ(errs(r), std::vector<std::string>{"updates: powershell: {orv:timeout}"});
  EXPECT_TRUE(r.Notes.empty());
}

TEST_F(SlowCollect, SmartTakesTheDiskReadersSerials) {
  ps.answer("storage", kOneDisk);
  auto r = collect({"smart"});
  ASSERT_EQ(r.SMART.size(), 1u);
  EXPECT_EQ(r.SMART[0].Device, "PhysicalDrive0");
  EXPECT_EQ(r.SMART[0].Serial, "S-RIGHT");
  EXPECT_EQ(r.SMART[0].Type, "ata");
  EXPECT_TRUE(r.Disks.empty());
  EXPECT_TRUE(r.Notes.empty());
  EXPECT_TRUE(r.Errors.empty());
  // No storage spaces: raid is neither read nor offered.
  r = collect({"smart", "raid"});
  EXPECT_TRUE(r.RAID.empty());
  EXPECT_EQ(ps.calls(), std::vector<std::string>{"storage"});
  EXPECT_EQ(Caps(opts({})), (std::vector<std::string>{"cpu", "mem", "fs", "disk", "net", "winsvc",
                                                      "reboot", "smart", "updates"}));
}

TEST_F(SlowCollect, StorageSpacesBringTheRaidEntry) {
  ps.answer("storage", kPool);
  ps.answer("raid", kPoolRepaired);
  // The storage result counts a virtual disk, so the raid entry is read
  // too, and its records replace the storage result's.
  auto r = collect({"smart", "raid"});
  ASSERT_EQ(r.RAID.size(), 1u);
  EXPECT_EQ(r.RAID[0].State, "clean");
  EXPECT_EQ(ps.calls(), (std::vector<std::string>{"storage", "raid"}));
  ASSERT_EQ(r.SMART.size(), 1u);
  EXPECT_EQ(r.SMART[0].Serial, "S-RIGHT");
  EXPECT_EQ(Caps(opts({})).back(), "raid");
  // raid is refreshed every 300 s while virtual disks are seen.
  clock->advance(300s);
  collect({"raid"});
  settle();
  EXPECT_EQ(ps.calls().size(), 3u);
}

TEST_F(SlowCollect, RaidAloneIsSilentUntilItHasData) {
  ps.answer("raid", kPool);
  ps.hold(true);
  auto r = collectWaiting({"raid"});
  EXPECT_TRUE(r.RAID.empty());
  EXPECT_TRUE(r.Notes.empty());
  EXPECT_TRUE(r.Errors.empty());
  ps.hold(false);
  settle();
  r = collect({"raid"});
  ASSERT_EQ(r.RAID.size(), 1u);
  EXPECT_EQ(r.RAID[0].State, "degraded");
  EXPECT_EQ(Caps(opts({})).back(), "raid");
}

TEST_F(SlowCollect, ScriptErrorsGoToTheirSections) {
  ps.answer(
      "storage",
      R"({"disks":[],"vdisks":[],"errors":["Get-PhysicalDisk: denied","Get-VirtualDisk: no"]})");
  auto r = collect({"smart", "raid"});
  EXPECT_EQ(errs(r), (std::vector<std::string>{"smart: Get-PhysicalDisk: denied",
                                               "raid: Get-VirtualDisk: no"}));
  r = collect({"smart"});
  EXPECT_EQ(errs(r), std::vector<std::string>{"smart: Get-PhysicalDisk: denied"});
}

TEST_F(SlowCollect, WithoutPowerShell) {
  auto o = opts({"smart", "raid", "updates", "reboot"});
  o.PowerShell = false;
  auto r = Collect(Context::background(), o);
  EXPECT_EQ(notes(r), (std::vector<std::string>{"smart: {orv:missing=PowerShell}",
                                                "updates: {orv:missing=PowerShell}"}));
  EXPECT_TRUE(ps.calls().empty());
  ASSERT_TRUE(r.Reboot);
}

// The refresh runs on after the collection that started it has returned and
// every object of that call is gone; the sanitizer builds check that it
// touches none of them.
TEST(SlowLifetime, ARefreshOutlivesItsCollection) {
  auto clock = std::make_shared<sys::FakeClock>(sys::FakeClock::Mode::AutoAdvance);
  auto cache = std::make_shared<Cache>(clock);
  auto plat = std::make_shared<FakePlatform>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    Options o;
    o.Sections = {"updates", "smart"};
    o.Cache = cache;
    o.Clock = clock;
    o.Platform = plat;
    o.PowerShell = true;
    auto text = std::make_shared<std::string>(R"({"pending":2})");
    o.PS = [ran, text](const Context&, const std::string& script) -> Result<Bytes> {
      std::this_thread::sleep_for(30ms);  // slower than the collection
      ++*ran;
      if (script == scripts::updates) return toBytes(*text);
      return toBytes(R"({"disks":[],"vdisks":[],"errors":[]})");
    };
    auto r = Collect(Context::background().withTimeout(20s), o);
    // The fake clock ran through the 2 s at once.
    EXPECT_EQ(notes(r),
              (std::vector<std::string>{"smart: {orv:reading}", "updates: {orv:reading}"}));
  }
  ASSERT_TRUE(
      eventually([&] { return cache->runningRefreshes() == 0; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(*ran, 2);
  auto u = cache->peek("updates");
  ASSERT_TRUE(u && u->updates);
  EXPECT_EQ(u->updates->Pending, 2);
}

}  // namespace
}  // namespace orv::win
