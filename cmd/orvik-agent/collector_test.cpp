#include "cmd/orvik-agent/collector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/orvwin/fake/platform_fake.h"
#include "internal/orvwin/powershell.h"
#include "internal/sys/fake/clock.h"

namespace orv::cmd {
namespace {

using namespace std::chrono_literals;

TEST(WindowsCollector, ForwardsSectionsAndKeepsOneCache) {
  auto plat = std::make_shared<win::FakePlatform>();
  auto clock = std::make_shared<sys::FakeClock>();
  plat->times = win::SystemTimes{0, 0, 500000};
  plat->drives = 1u << 3;
  plat->volumes["D:\\"] = {3, win::FreeSpace{1, 2, 1}, win::VolumeInfo{0, u"NTFS"}};
  plat->hang("D:\\");
  auto c = std::make_shared<WindowsCollector>(plat, clock);
  agent::Collector& role = *c;

  // The first call gives up on the hung volume (its token is cancelled) ...
  Context gone = Context::background().withCancel();
  gone.cancel();
  auto r1 = role.Collect(gone, {"fs"});
  ASSERT_TRUE(r1);
  ASSERT_EQ(r1->Errors.size(), 1u);
  EXPECT_EQ(r1->Errors[0].Error, "D:: context canceled");

  // ... and the next one, 7 s later, meets the same query in the same cache.
  clock->advance(7s);
  auto r2 = role.Collect(Context::background(), {"fs", "cpu"});
  ASSERT_TRUE(r2);
  ASSERT_TRUE(r2->CPU);
  EXPECT_EQ(r2->CPU->User, 5u);
  ASSERT_EQ(r2->Errors.size(), 1u);
  EXPECT_EQ(r2->Errors[0].Error, "D:: {orv:timeout}, {orv:hung=7s}");
  ASSERT_TRUE(plat->waitBlocked("D:\\", 1));
  EXPECT_EQ(plat->calls("D:\\"), 1);
  EXPECT_FALSE(r2->Mem);

  agent::CapsProvider& caps = *c;
  std::vector<std::string> want = {"cpu", "mem", "fs", "disk", "net", "winsvc", "reboot"};
  // Where the system has PowerShell (Wine's prefix has one), its sections come too.
  if (win::hasPowerShell(*plat)) want.insert(want.end(), {"smart", "updates"});
  EXPECT_EQ(caps.Caps(), want);
  plat->releaseAll();
}

TEST(WindowsCollector, EndsWithoutWaitingForAStuckDrive) {
  auto plat = std::make_shared<win::FakePlatform>();
  auto clock = std::make_shared<sys::FakeClock>();
  plat->drives = 1u << 2;
  plat->volumes["C:\\"] = {};
  plat->hang("C:\\");
  auto c = std::make_shared<WindowsCollector>(plat, clock);
  Context gone = Context::background().withCancel();
  gone.cancel();
  ASSERT_TRUE(c->Collect(gone, {"fs"}));
  ASSERT_TRUE(plat->waitBlocked("C:\\", 1));

  // The server drops its collector at the end of the agent; a query that
  // never returns must not hold that up.
  std::mutex mu;
  std::condition_variable cv;
  bool gone2 = false;
  std::thread drop([&] {
    c.reset();
    std::lock_guard<std::mutex> g(mu);
    gone2 = true;
    cv.notify_all();
  });
  bool ended;
  {
    std::unique_lock<std::mutex> lk(mu);
    ended = cv.wait_for(lk, 10s, [&] { return gone2; });
  }
  plat->releaseAll();
  drop.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace orv::cmd
