/*
 * Exercises the volume reader at two levels. A table drives readDrive with canned answers for one
 * drive, covering which drive types count and how sizes are capped. The DriveGuard tests run
 * readFS against a fake platform whose volumes can hang, mostly with a Cache on a manual clock, so
 * that limits pass without real waiting. Tests that hang a volume on that clock start a collection
 * in the background, wait until it sleeps on the clock, and then move time, release or cancel.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/orvwin/fake/background.h"
#include "internal/orvwin/fake/platform_fake.h"
#include "internal/orvwin/readers.h"
#include "internal/sys/fake/clock.h"

namespace orv::win {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> texts(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.text());
  return out;
}

// FreeSpace lists the bytes free to the caller, the total and all free bytes. For the ntfs row
// {40, 100, 50}, Used is 100 - 50 = 50 and Avail is 40. With free above total both free values are
// capped at 100, which gives Used 0 and Avail 100.
TEST(ReadDrive, Table) {
  struct Case {
    const char* name;
    FakePlatform::Volume v;
    bool present;
    uint64_t used, avail;
    std::string type;
    bool ro;
    std::string err;
  } cases[] = {
      {"ntfs",
       {3, FreeSpace{40, 100, 50}, VolumeInfo{0, u"NTFS"}},
       true,
       50,
       40,
       "NTFS",
       false,
       ""},
      {"read-only",
       {3, FreeSpace{0, 100, 0}, VolumeInfo{0x00080000, u"ReFS"}},
       true,
       100,
       0,
       "ReFS",
       true,
       ""},
      {"free above total",
       {3, FreeSpace{500, 100, 600}, VolumeInfo{0, u"NTFS"}},
       true,
       0,
       100,
       "NTFS",
       false,
       ""},
      {"no volume information",
       {3, FreeSpace{10, 100, 20}, osFail(21, "The device is not ready.")},
       true,
       80,
       10,
       "",
       false,
       ""},
      {"optical", {5, FreeSpace{}, VolumeInfo{}}, false, 0, 0, "", false, ""},
      {"removable", {2, FreeSpace{}, VolumeInfo{}}, false, 0, 0, "", false, ""},
      {"network", {4, FreeSpace{}, VolumeInfo{}}, false, 0, 0, "", false, ""},
      {"space fails",
       {3, osFail(21, "The device is not ready."), VolumeInfo{}},
       false,
       0,
       0,
       "",
       false,
       "D:: The device is not ready."},
      {"type with control character",
       {3, FreeSpace{1, 2, 1}, VolumeInfo{0, u"FAT\n32"}},
       true,
       1,
       1,
       "FAT 32",
       false,
       ""},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    // The platform is asked with the trailing backslash, while results and errors carry the bare
    // "D:".
    p.volumes["D:\\"] = c.v;
    auto [fs, err] = readDrive(p, "D:");
    EXPECT_EQ(err.text(), c.err) << c.name;
    ASSERT_EQ(fs.has_value(), c.present) << c.name;
    // A row without a volume may hold a failed space, which the Total check below must not
    // dereference.
    if (!fs) continue;
    EXPECT_EQ(fs->Mount, "D:") << c.name;
    EXPECT_EQ(fs->Total, c.v.space->total) << c.name;
    EXPECT_EQ(fs->Used, c.used) << c.name;
    EXPECT_EQ(fs->Avail, c.avail) << c.name;
    EXPECT_EQ(fs->Type, c.type) << c.name;
    EXPECT_EQ(fs->ReadOnly, c.ro) << c.name;
  }
}

// Volumes C: and E: (D: is a missing letter in the mask); queries on a
// manual clock.
class DriveGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bit 0 stands for A:, so bits 2 and 4 are C: and E:.
    plat->drives = (1u << 2) | (1u << 4);
    plat->volumes["C:\\"] = {3, FreeSpace{1, 10, 1}, VolumeInfo{0, u"NTFS"}};
    plat->volumes["E:\\"] = {3, FreeSpace{2, 20, 2}, VolumeInfo{0, u"NTFS"}};
  }
  void TearDown() override { plat->releaseAll(); }

  using FSResult = std::pair<std::vector<proto::FS>, std::vector<Error>>;
  std::unique_ptr<Background<FSResult>> collectAsync(Context ctx) {
    // A real deadline far away only ends the test if it goes wrong.
    return std::make_unique<Background<FSResult>>(
        [this, ctx] { return readFS(ctx.withTimeout(60s), *cache, plat); });
  }
  // Waits (real time) until both volumes were queried and only n queries
  // still run, so that time can be moved without catching a healthy query
  // in flight.
  void waitRunning(size_t n) {
    // The call counts matter: before the queries start nothing runs, and a check of the running
    // count alone would pass at once.
    auto settled = [&] {
      return plat->calls("C:\\") > 0 && plat->calls("E:\\") > 0 && cache->runningDrives() <= n;
    };
    for (int i = 0; i < 2000 && !settled(); ++i) std::this_thread::sleep_for(2ms);
    // settled also accepts fewer than n, and the polling gives up after about 4 s, so the exact
    // count is checked here.
    ASSERT_EQ(cache->runningDrives(), n);
  }

  std::shared_ptr<sys::FakeClock> clock = std::make_shared<sys::FakeClock>();
  std::shared_ptr<FakePlatform> plat = std::make_shared<FakePlatform>();
  // Takes the clock above, which must therefore be declared first.
  std::shared_ptr<Cache> cache = std::make_shared<Cache>(clock);
};

TEST_F(DriveGuard, AllVolumesRead) {
  auto [vols, errs] = readFS(Context::background(), *cache, plat);
  EXPECT_TRUE(errs.empty());
  ASSERT_EQ(vols.size(), 2u);
  EXPECT_EQ(vols[0].Mount, "C:");
  EXPECT_EQ(vols[1].Mount, "E:");
}

TEST_F(DriveGuard, HungVolumeTimesOutThenReportsHungWithoutNewQuery) {
  plat->hang("C:\\");
  auto first = collectAsync(Context::background());
  ASSERT_TRUE(plat->waitBlocked("C:\\", 1));
  waitRunning(1);
  // The clock moves only once the collection sleeps on it, so that this step of 5 s is what ends
  // the wait.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(5s);
  auto [vols, errs] = first->get();
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols[0].Mount, "E:");
  EXPECT_EQ(texts(errs), std::vector<std::string>{"C:: {orv:timeout} (5s)"});

  // 10 s after the query started: reported at once, no second query.
  clock->advance(5s);
  auto [vols2, errs2] = readFS(Context::background(), *cache, plat);
  EXPECT_EQ(vols2.size(), 1u);
  EXPECT_EQ(texts(errs2), std::vector<std::string>{"C:: {orv:timeout}, {orv:hung=10s}"});
  // C: still has its one old query, while the healthy E: was asked again.
  EXPECT_EQ(plat->calls("C:\\"), 1);
  EXPECT_EQ(plat->calls("E:\\"), 2);

  waitRunning(1);
  // 5 s, 5 s and 65 s since the query started make 75 s, shown as 1m15s.
  clock->advance(65s);
  auto [vols3, errs3] = readFS(Context::background(), *cache, plat);
  EXPECT_EQ(texts(errs3), std::vector<std::string>{"C:: {orv:timeout}, {orv:hung=1m15s}"});

  // Once the query returns, the next collection asks the volume afresh.
  plat->release("C:\\");
  // The released query must have left the running count first, or the next collection could still
  // find it unfinished.
  waitRunning(0);
  auto [vols4, errs4] = readFS(Context::background(), *cache, plat);
  EXPECT_TRUE(errs4.empty());
  EXPECT_EQ(vols4.size(), 2u);
  EXPECT_EQ(plat->calls("C:\\"), 2);
}

TEST_F(DriveGuard, LaterCollectionWaitsOnlyTheRestOfTheLimit) {
  plat->hang("C:\\");
  auto a = collectAsync(Context::background());
  ASSERT_TRUE(plat->waitBlocked("C:\\", 1));
  waitRunning(1);
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(2s);
  auto b = collectAsync(Context::background());
  // The second sleeper is b, which has joined a's query: it waits just the 3 s left of the 5 s,
  // yet its error names the full limit.
  ASSERT_TRUE(clock->waitForSleepers(2));
  waitRunning(1);
  clock->advance(3s);  // 5 s after the query's start: both give up together
  auto ra = a->get();
  auto rb = b->get();
  EXPECT_EQ(texts(ra.second), std::vector<std::string>{"C:: {orv:timeout} (5s)"});
  EXPECT_EQ(texts(rb.second), std::vector<std::string>{"C:: {orv:timeout} (5s)"});
  EXPECT_EQ(plat->calls("C:\\"), 1);
}

TEST_F(DriveGuard, QueryFinishingDuringTheWaitIsReported) {
  plat->hang("C:\\");
  auto a = collectAsync(Context::background());
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(1s);
  // 1 s of the 5 s has passed, so the release and not the limit ends the wait.
  plat->release("C:\\");
  auto [vols, errs] = a->get();
  EXPECT_TRUE(errs.empty());
  EXPECT_EQ(vols.size(), 2u);
}

TEST_F(DriveGuard, CancelledWaitNamesTheCancellation) {
  plat->hang("C:\\");
  Context ctx = Context::background().withCancel();
  auto a = collectAsync(ctx);
  ASSERT_TRUE(clock->waitForSleepers(1));
  ctx.cancel();
  auto [vols, errs] = a->get();
  // E: is waited for after C:; it may or may not have finished by then.
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs[0].text(), "C:: context canceled");
  // The cancellation must stay recognisable as such after the drive name was put in front of its
  // text.
  EXPECT_TRUE(errs[0].is(errCanceled()));
}

TEST_F(DriveGuard, HungVolumeNeverPassesTheDeadline) {
  // Real clock: the caller's deadline ends the wait long before 5 s.
  auto real = std::make_shared<Cache>(sys::systemClock());
  plat->hang("C:\\");
  auto t0 = SteadyClock::now();
  // 150 ms against a limit of 5 s: a run under 2 s shows that the deadline ended the wait, with
  // room for a slow machine.
  auto [vols, errs] = readFS(Context::background().withTimeout(150ms), *real, plat);
  auto took = SteadyClock::now() - t0;
  EXPECT_LT(took, 2s);
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs[0].text(), "C:: context deadline exceeded");
  plat->releaseAll();
}

TEST_F(DriveGuard, NoFixedVolumeIsAnError) {
  struct Case {
    const char* name;
    uint32_t drives;
  } cases[] = {{"no drive at all", 0}, {"only a drive that is not fixed", 1u << 3}};
  // D: is bit 3 and an optical drive. readDrive gives neither volume nor error for it, so that
  // case reaches the empty result after a query, the other without one.
  plat->volumes["D:\\"] = {5, FreeSpace{0, 0, 0}, VolumeInfo{0, u"CDFS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plat->drives = c.drives;
    auto [vols, errs] = readFS(Context::background(), *cache, plat);
    EXPECT_TRUE(vols.empty());
    EXPECT_EQ(texts(errs), std::vector<std::string>{"no fixed volume found"});
  }
}

// Without a mask no volume is known, so one error stands for the whole collection and no query
// starts.
TEST_F(DriveGuard, LogicalDrivesFailure) {
  plat->drives = osFail(5, "Access is denied.");
  auto [vols, errs] = readFS(Context::background(), *cache, plat);
  EXPECT_TRUE(vols.empty());
  EXPECT_EQ(texts(errs), std::vector<std::string>{"GetLogicalDrives: Access is denied."});
}

}  // namespace
}  // namespace orv::win
