#include <gtest/gtest.h>

#include <thread>

#include "internal/orvwin/fake/background.h"
#include "internal/orvwin/fake/platform_fake.h"
#include "internal/orvwin/readers.h"
#include "internal/sys/fake/clock.h"

namespace orv::win {
namespace {

using namespace std::chrono_literals;

TEST(ParseStorageDesc, Table) {
  Bytes cut = storageDescBytes("ATA", "Samsung SSD", "S3Z9NB0K", false);
  uint32_t full = uint32_t(cut.size());
  cut[4] = 40;  // the descriptor claims 40 bytes: texts beyond are outside
  Bytes unterminated = storageDescBytes("", "", "ABC", false);
  unterminated.pop_back();
  Bytes badOffsets = storageDescBytes("V", "P", "S", false);
  badOffsets[12] = 0xF0;  // vendor offset far beyond the buffer
  badOffsets[13] = 0xFF;
  struct Case {
    const char* name;
    Bytes b;
    bool ok;
    std::string vendor, product, serial;
    bool removable;
  } cases[] = {
      {"full", storageDescBytes("ATA", "Samsung SSD", "S3Z9NB0K", false), true, "ATA",
       "Samsung SSD", "S3Z9NB0K", false},
      {"serial dots and blanks", storageDescBytes("", "Disk", "  XY12. . ..  ", false), true, "",
       "Disk", "XY12", false},
      {"serial only dots", storageDescBytes("", "Disk", " ...  ", false), true, "", "Disk", "",
       false},
      {"removable", storageDescBytes("", "USB Stick", "1", true), true, "", "USB Stick", "1", true},
      {"short", Bytes(31, 0), false, "", "", "", false},
      {"size field cuts texts", cut, true, "", "", "", false},
      {"text to the buffer's end", unterminated, true, "", "", "ABC", false},
      {"offset outside", badOffsets, true, "", "P", "S", false},
      {"control and invalid bytes", storageDescBytes("A\tB", "X\xffY", "", false), true, "A B",
       "X?Y", "", false},
  };
  (void)full;
  for (const auto& c : cases) {
    auto d = parseStorageDesc(c.b);
    ASSERT_EQ(d.has_value(), c.ok) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->vendor, c.vendor) << c.name;
    EXPECT_EQ(d->product, c.product) << c.name;
    EXPECT_EQ(d->serial, c.serial) << c.name;
    EXPECT_EQ(d->removable, c.removable) << c.name;
  }
  // Texts are read to at most 128 bytes.
  auto d = parseStorageDesc(storageDescBytes("", std::string(200, 'p'), "", false));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->product.size(), 128u);
}

TEST(StorageModel, Table) {
  struct Case {
    const char* vendor;
    const char* product;
    const char* want;
  } cases[] = {
      {"", "WDC WD40EFRX", "WDC WD40EFRX"},
      {"  samsung ", "SAMSUNG MZ7LN512", "SAMSUNG MZ7LN512"},
      {"ATA", "ST4000DM004", "ATA ST4000DM004"},
      {"NVMe", "  ", "NVMe"},
  };
  for (const auto& c : cases) EXPECT_EQ(storageModel(c.vendor, c.product), c.want) << c.vendor;
}

TEST(DiskBusy, Accumulation) {
  DiskBusy b;
  const uint64_t s = 10'000'000;                  // one second in 100 ns units
  EXPECT_EQ(b.update("d", 100 * s, 1s), 0u);      // first reading
  EXPECT_EQ(b.update("d", 105 * s, 11s), 5000u);  // busy half of 10 s
  EXPECT_EQ(b.update("d", 50 * s, 21s), 5000u);   // idle went back: unchanged
  EXPECT_EQ(b.update("d", 80 * s, 31s), 5000u);   // more idle than wall time: unchanged
  EXPECT_EQ(b.update("d", 80 * s, 31s), 5000u);   // no time passed
  EXPECT_EQ(b.update("d", 82 * s, 33s), 5000u);   // all idle
  EXPECT_EQ(b.update("d", 82 * s, 34s), 6000u);   // all busy
  EXPECT_EQ(b.update("other", 0, 34s), 0u);
}

TEST(DiskIO, Table) {
  struct Case {
    const char* name;
    FakePlatform::Disk d;
    bool removable;
    std::string err, serial, model;
    uint64_t rb;
  } cases[] = {
      {"full",
       {true, storageDescBytes("ATA", "Disk X", "SN1", false), diskPerfBytes(1000, 2000, 5, 3, 4)},
       false,
       "",
       "SN1",
       "ATA Disk X",
       1000},
      {"no descriptor",
       {true, osFail(1, "Incorrect function."), diskPerfBytes(7, 0, 0, 0, 0)},
       false,
       "",
       "",
       "",
       7},
      {"removable media",
       {true, storageDescBytes("", "Stick", "", true), diskPerfBytes(7, 0, 0, 0, 0)},
       true,
       "",
       "",
       "",
       0},
      {"perf fails",
       {true, storageDescBytes("", "D", "", false), osFail(1, "Incorrect function.")},
       false,
       "PhysicalDrive3: IOCTL_DISK_PERFORMANCE: Incorrect function.",
       "",
       "D",
       0},
      {"perf short",
       {true, storageDescBytes("", "D", "", false), Bytes(40, 0)},
       false,
       "PhysicalDrive3: IOCTL_DISK_PERFORMANCE: 40 Byte",
       "",
       "D",
       0},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    p.disks["PhysicalDrive3"] = c.d;
    auto [r, err] = readDisk(p, "PhysicalDrive3");
    EXPECT_EQ(err.text(), c.err) << c.name;
    EXPECT_EQ(r.removable, c.removable) << c.name;
    EXPECT_FALSE(r.missing) << c.name;
    if (err || r.removable) continue;
    EXPECT_EQ(r.d.Name, "PhysicalDrive3");
    EXPECT_EQ(r.d.Serial, c.serial) << c.name;
    EXPECT_EQ(r.d.Model, c.model) << c.name;
    EXPECT_EQ(r.d.ReadBytes, c.rb) << c.name;
  }
  FakePlatform p;
  p.disks["PhysicalDrive0"] = {true, storageDescBytes("", "D", "", false),
                               diskPerfBytes(1, 2, 99, 3, 4)};
  auto [r, err] = readDisk(p, "PhysicalDrive0");
  EXPECT_EQ(r.d.WriteBytes, 2u);
  EXPECT_EQ(r.d.ReadOps, 3u);
  EXPECT_EQ(r.d.WriteOps, 4u);
  EXPECT_EQ(r.idle, 99u);
  auto [m, err2] = readDisk(p, "PhysicalDrive1");
  EXPECT_TRUE(m.missing);
  EXPECT_FALSE(err2);
  p.disks["PhysicalDrive2"] = {osFail(5, "Access is denied."), {}, {}};
  auto [f, err3] = readDisk(p, "PhysicalDrive2");
  EXPECT_EQ(err3.text(), "PhysicalDrive2: Access is denied.");
}

class ReadDisks : public ::testing::Test {
 protected:
  void TearDown() override { plat->releaseAll(); }
  std::shared_ptr<sys::FakeClock> clock = std::make_shared<sys::FakeClock>();
  std::shared_ptr<FakePlatform> plat = std::make_shared<FakePlatform>();
  std::shared_ptr<Cache> cache = std::make_shared<Cache>(clock);
};

TEST_F(ReadDisks, ListsReadableDisksWithBusyTime) {
  const uint64_t s = 10'000'000;
  plat->disks["PhysicalDrive0"] = {true, storageDescBytes("", "A", "1", false),
                                   diskPerfBytes(1, 1, 100 * s, 1, 1)};
  plat->disks["PhysicalDrive1"] = {true, storageDescBytes("", "Stick", "", true), {}};
  plat->disks["PhysicalDrive2"] = {true, storageDescBytes("", "B", "", false), Bytes(40, 0)};
  plat->disks["PhysicalDrive5"] = {true, storageDescBytes("", "C", "", false),
                                   diskPerfBytes(1, 1, 0, 1, 1)};
  auto l = readDisks(Context::background(), *cache, plat);
  EXPECT_FALSE(l.err);  // the short answer of disk 2 is dropped: others were read
  EXPECT_TRUE(l.notes.empty());
  ASSERT_EQ(l.disks.size(), 2u);
  EXPECT_EQ(l.disks[0].Name, "PhysicalDrive0");
  EXPECT_EQ(l.disks[1].Name, "PhysicalDrive5");
  EXPECT_EQ(l.disks[0].IOTimeMs, 0u);

  clock->advance(10s);
  {
    std::lock_guard<std::mutex> g(plat->mu);
    plat->disks["PhysicalDrive0"].perf = diskPerfBytes(1, 1, 105 * s, 1, 1);
  }
  l = readDisks(Context::background(), *cache, plat);
  ASSERT_EQ(l.disks.size(), 2u);
  EXPECT_EQ(l.disks[0].IOTimeMs, 5000u);
}

TEST_F(ReadDisks, OnlyDiskFailingIsTheSectionError) {
  plat->disks["PhysicalDrive0"] = {true, storageDescBytes("", "B", "", false), Bytes(40, 0)};
  plat->disks["PhysicalDrive1"] = {osFail(5, "Access is denied."), {}, {}};
  auto l = readDisks(Context::background(), *cache, plat);
  EXPECT_TRUE(l.disks.empty());
  EXPECT_EQ(l.err.text(), "PhysicalDrive0: IOCTL_DISK_PERFORMANCE: 40 Byte");
}

TEST_F(ReadDisks, NoDisksIsNoError) {
  auto l = readDisks(Context::background(), *cache, plat);
  EXPECT_TRUE(l.disks.empty());
  EXPECT_FALSE(l.err);
  EXPECT_TRUE(l.notes.empty());
}

TEST_F(ReadDisks, HungDiskBecomesANote) {
  plat->disks["PhysicalDrive0"] = {true, storageDescBytes("", "A", "", false),
                                   diskPerfBytes(1, 1, 1, 1, 1)};
  plat->disks["PhysicalDrive1"] = {true, storageDescBytes("", "B", "", false),
                                   diskPerfBytes(1, 1, 1, 1, 1)};
  plat->hang("PhysicalDrive0");
  // A real deadline far away only ends the test if it goes wrong.
  Background<DiskList> f(
      [&] { return readDisks(Context::background().withTimeout(60s), *cache, plat); });
  ASSERT_TRUE(plat->waitBlocked("PhysicalDrive0", 1));
  // Time moves only once every other query is done and the hung one is waited for.
  auto settled = [&] { return plat->calls("PhysicalDrive63") > 0 && cache->runningDrives() <= 1; };
  for (int i = 0; i < 2000 && !settled(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(cache->runningDrives(), 1u);
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(5s);
  auto l = f.get();
  ASSERT_EQ(l.disks.size(), 1u);
  ASSERT_EQ(l.notes.size(), 1u);
  EXPECT_EQ(l.notes[0].text(), "PhysicalDrive0: {orv:timeout} (5s)");
  EXPECT_FALSE(l.err);
  EXPECT_EQ(l.disks[0].Name, "PhysicalDrive1");

  // Hung on the next collection too: a note at once, no second query, and
  // cancellation notes are notes as well.
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  l = readDisks(cancelled, *cache, plat);
  ASSERT_GE(l.notes.size(), 1u);
  EXPECT_EQ(l.notes[0].text(), "PhysicalDrive0: {orv:timeout}, {orv:hung=5s}");
  EXPECT_EQ(plat->calls("PhysicalDrive0"), 1);
}

}  // namespace
}  // namespace orv::win
