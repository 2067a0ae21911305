/*
 * Runs Collect and its helpers against a fake platform and a fake clock, so the numbers, error
 * texts and their order can be compared exactly. The fixture describes a small healthy host; a
 * test breaks parts of it, collects the sections it names and checks the flattened errors and
 * notes. The cache lives as long as the fixture, so a second collection in one test meets what the
 * first one started.
 */
#include "internal/orvwin/collect.h"

#include <gtest/gtest.h>

#include "internal/orvwin/fake/platform_fake.h"
#include "internal/sys/fake/clock.h"

namespace orv::win {
namespace {

using namespace std::chrono_literals;

// A host with one volume, one disk and one network interface, each answering until a test changes
// it.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat->tick = 123456789;
    // In the order idle, kernel, user: 200000 of user time divided by 100000 gives the 2 ticks
    // expected below.
    plat->times = SystemTimes{100000, 300000, 200000};
    plat->mem = memoryStatusBytes(1000, 400);
    // One bit per drive letter from A: up, so bit 2 is C:.
    plat->drives = 1u << 2;
    plat->volumes["C:\\"] = {3, FreeSpace{1, 10, 1}, VolumeInfo{0, u"NTFS"}};
    plat->disks["PhysicalDrive0"] = {true, storageDescBytes("", "D", "S", false),
                                     diskPerfBytes(1, 2, 3, 4, 5)};
    IfRow eth;
    eth.alias = u"Ethernet";
    eth.type = 6;
    eth.operStatus = 1;
    eth.hardwareInterface = eth.connectorPresent = true;
    plat->ifs = std::vector<IfRow>{eth};
  }
  // Releases the drives a test has made hang, before the fixture's members are destroyed.
  void TearDown() override { plat->releaseAll(); }

  // Sets every dependency except PS, which stays unused because PowerShell counts as absent.
  proto::Report collect(std::vector<std::string> sections, Context ctx = Context::background()) {
    Options o;
    o.Sections = std::move(sections);
    o.Cache = cache;
    o.Clock = clock;
    o.Platform = plat;
    o.PowerShell = false;  // Wine's prefix has a powershell.exe of its own
    return Collect(ctx, o);
  }

  std::shared_ptr<sys::FakeClock> clock = std::make_shared<sys::FakeClock>();
  std::shared_ptr<FakePlatform> plat = std::make_shared<FakePlatform>();
  // Declared after clock, because members are initialized in order and the cache takes the clock.
  // Advancing that clock is what ages a hung read.
  std::shared_ptr<Cache> cache = std::make_shared<Cache>(clock);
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
// Leaves Errors and Notes out on purpose; the tests check those separately.
bool onlyHeader(const proto::Report& r) {
  return !r.CPU && !r.Mem && r.FS.empty() && r.Disks.empty() && r.Net.empty() && r.WinSvc.empty() &&
         !r.Reboot && !r.Updates && r.SMART.empty() && r.RAID.empty();
}

TEST_F(CollectTest, EverySectionByDefault) {
  auto r = collect({});
  EXPECT_EQ(r.V, 1);
  // The fake clock's starting time in milliseconds; nothing has advanced it here.
  EXPECT_EQ(r.Time, 1767225600000);
  // 123456789 ms of ticks, given in seconds.
  EXPECT_DOUBLE_EQ(r.Uptime, 123456.789);
  ASSERT_TRUE(r.CPU);
  EXPECT_EQ(r.CPU->User, 2u);
  ASSERT_TRUE(r.Mem);
  EXPECT_EQ(r.Mem->Available, 400u);
  ASSERT_EQ(r.FS.size(), 1u);
  ASSERT_EQ(r.Disks.size(), 1u);
  EXPECT_EQ(r.Disks[0].Serial, "S");
  ASSERT_EQ(r.Net.size(), 1u);
  ASSERT_TRUE(r.Reboot);
  EXPECT_FALSE(r.Reboot->Required);
  // The fake has no service manager; this build has no PowerShell readers.
  EXPECT_EQ(errs(r), std::vector<std::string>{"winsvc: OpenSCManager: not available"});
  // raid is wanted here as well, but adds no note of its own.
  EXPECT_EQ(notes(r), (std::vector<std::string>{"smart: {orv:missing=PowerShell}",
                                                "updates: {orv:missing=PowerShell}"}));
}

TEST_F(CollectTest, SectionSelection) {
  auto r = collect({"updates"});
  EXPECT_TRUE(onlyHeader(r));
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_EQ(notes(r), std::vector<std::string>{"updates: {orv:missing=PowerShell}"});

  // An unknown name is no error: the report comes back with its header alone.
  r = collect({"nosuch"});
  EXPECT_TRUE(onlyHeader(r));
  EXPECT_TRUE(r.Errors.empty() && r.Notes.empty());
  EXPECT_GT(r.Time, 0);

  r = collect({"CPU", "mem", "mem"});  // exact names only; repeats are harmless
  EXPECT_FALSE(r.CPU);
  EXPECT_TRUE(r.Mem);

  // Without PowerShell, reboot still gets its section, and the missing note stays with updates.
  r = collect({"reboot"});
  EXPECT_TRUE(r.Reboot);
  EXPECT_TRUE(r.Notes.empty());
}

TEST_F(CollectTest, SmartAloneReadsDisksButReportsNoDiskSection) {
  // The 40-byte performance record is below the 64 bytes diskIO demands, so this disk fails. No
  // error may show, as the disk section was not asked for.
  plat->disks["PhysicalDrive1"] = {true, storageDescBytes("", "B", "", false), Bytes(40, 0)};
  int before = plat->calls("PhysicalDrive0");
  auto r = collect({"smart"});
  // The disk list is read exactly once for the storage section.
  EXPECT_EQ(plat->calls("PhysicalDrive0"), before + 1);
  EXPECT_TRUE(r.Disks.empty());
  EXPECT_EQ(notes(r), std::vector<std::string>{"smart: {orv:missing=PowerShell}"});
  EXPECT_TRUE(r.Errors.empty());
}

TEST_F(CollectTest, ErrorsGoToTheirSectionsInOrder) {
  plat->times = osFail(5, "Access is denied.");
  plat->mem = osFail(5, "Access is denied.");
  // Seven failing volumes against a limit of five errors, which fixes the positions below: fs
  // takes 2 to 6, disk 7 and net 8.
  plat->drives = 0x7Fu;  // A: to G:, none of which answers
  plat->ifs = osFail(50, std::string(400, 'n') + "\nsecond line");
  plat->disks["PhysicalDrive0"] = {osFail(5, "Access is denied."), {}, {}};
  for (char c = 'A'; c <= 'G'; ++c) {
    plat->volumes[std::string(1, c) + ":\\"] = {3, osFail(21, "The device is not ready."),
                                                VolumeInfo{}};
  }
  auto r = collect({"cpu", "mem", "fs", "disk", "net"});
  auto e = errs(r);
  // One summand per section, in the order cpu, mem, fs, disk, net.
  ASSERT_EQ(e.size(), 1u + 1u + 5u + 1u + 1u);
  EXPECT_EQ(e[0], "cpu: GetSystemTimes: Access is denied.");
  EXPECT_EQ(e[1], "mem: GlobalMemoryStatusEx: Access is denied.");
  EXPECT_EQ(e[2], "fs: A:: The device is not ready.");
  EXPECT_EQ(e[6], "fs: E:: The device is not ready.");
  EXPECT_EQ(e[7], "disk: PhysicalDrive0: Access is denied.");
  // A long error text with a line break: clipped to 300 bytes, no break.
  EXPECT_EQ(r.Errors[8].Section, "net");
  EXPECT_EQ(r.Errors[8].Error.size(), 300u);
  EXPECT_EQ(r.Errors[8].Error.find('\n'), std::string::npos);
  EXPECT_FALSE(r.CPU);
  EXPECT_FALSE(r.Mem);
}

TEST_F(CollectTest, HungDisksAreNotesAndAtMostFive) {
  for (int i = 0; i < 7; ++i) {
    std::string n = "PhysicalDrive" + std::to_string(i);
    plat->disks[n] = {true, storageDescBytes("", "D", "", false), diskPerfBytes(1, 1, 1, 1, 1)};
    plat->hang(n);
  }
  // Started 10 s ago by an earlier collection that gave up on them.
  Context gone = Context::background().withCancel();
  // With a cancelled context the first collection starts the reads but does not wait for them;
  // they stay pending in the shared cache.
  gone.cancel();
  collect({"disk"}, gone);
  clock->advance(10s);
  // Meets the same pending reads again, now 10 s old by the fake clock, and reports that age.
  auto r = collect({"disk"});
  // A timeout counts as a note, so seven hung disks leave the errors empty.
  EXPECT_TRUE(r.Errors.empty());
  ASSERT_EQ(r.Notes.size(), 5u);
  EXPECT_EQ(notes(r)[0], "disk: PhysicalDrive0: {orv:timeout}, {orv:hung=10s}");
  EXPECT_EQ(notes(r)[4], "disk: PhysicalDrive4: {orv:timeout}, {orv:hung=10s}");
}

// Covers both sides of the 6 s limit: 5 s and 6 s stay whole, 10 s and 15 s lose 3 s.
TEST(Budget, DeadlinesTheReadersSee) {
  auto base = Context::background();
  struct Case {
    Duration left;
    Duration want;
  } cases[] = {{5s, 5s}, {6s, 6s}, {10s, 7s}, {15s, 12s}};
  for (const auto& c : cases) {
    auto ctx = base.withTimeout(c.left);
    auto b = budget(ctx);
    ASSERT_TRUE(b.deadline());
    // Comparing the two deadlines keeps the time spent in the test out of the result: 10 s left
    // and a difference of -3 s give 7 s.
    auto diff = *b.deadline() - *ctx.deadline();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(c.left + diff), c.want);
  }
  // No deadline goes in, so none may come out.
  EXPECT_FALSE(budget(base).deadline());
}

TEST(WantFunc, Sets) {
  auto all = wantFunc({});
  EXPECT_TRUE(all("cpu"));
  EXPECT_TRUE(all("anything"));
  auto some = wantFunc({"cpu", "net"});
  EXPECT_TRUE(some("net"));
  EXPECT_FALSE(some("mem"));
}

// The cache is left unset, but with PowerShell off Caps does not look for virtual disks in it.
TEST(Caps, WithoutPowerShellSources) {
  Options o;
  o.Platform = std::make_shared<FakePlatform>();
  o.PowerShell = false;
  EXPECT_EQ(Caps(o),
            (std::vector<std::string>{"cpu", "mem", "fs", "disk", "net", "winsvc", "reboot"}));
}

TEST(AddErr, NothingWithoutError) {
  proto::Report r;
  addErr(r, "cpu", Error());
  EXPECT_TRUE(r.Errors.empty());
  // Shows the clipping too: outer blanks go and the tab becomes a space.
  addErr(r, "cpu", Error::make(" x\ty "));
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Error, "x y");
}

}  // namespace
}  // namespace orv::win
