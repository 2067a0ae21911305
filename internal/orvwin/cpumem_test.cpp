/*
 * Checks the processor and memory readers with hand-made records on a fake platform. The parser of
 * page file records is tested directly with damaged and overlong chains, then through readMem,
 * where its faults must not fail the section.
 */
#include <gtest/gtest.h>

#include "internal/orvwin/fake/platform_fake.h"
#include "internal/orvwin/readers.h"

namespace orv::win {
namespace {

// The times are listed as idle, kernel, user. In the first case kernel 12,000,000 less idle
// 5,000,000 gives 70 system ticks; in the second, user 99,999 is just short of one tick and
// truncates to 0.
TEST(ReadCPU, TicksFromHundredNanoseconds) {
  struct Case {
    SystemTimes t;
    uint64_t user, system, idle;
  } cases[] = {
      {{5'000'000, 12'000'000, 3'000'000}, 30, 70, 50},
      {{5'099'999, 5'000'000, 99'999}, 0, 0, 50},  // kernel below idle: system 0, truncating
  };
  for (const auto& c : cases) {
    FakePlatform p;
    p.times = c.t;
    p.cores = 12;
    auto cpu = readCPU(p);
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->Cores, 12);
    EXPECT_EQ(cpu->User, c.user);
    EXPECT_EQ(cpu->System, c.system);
    EXPECT_EQ(cpu->Idle, c.idle);
    // The reader does not fill these fields, so they must stay zero.
    EXPECT_EQ(cpu->Nice + cpu->IOWait + cpu->IRQ + cpu->SoftIRQ + cpu->Steal, 0u);
    EXPECT_FALSE(cpu->Util);
  }
}

TEST(ReadCPU, FailingCallIsNamed) {
  FakePlatform p;
  p.times = osFail(5, "Access is denied.");
  auto cpu = readCPU(p);
  ASSERT_FALSE(cpu);
  EXPECT_EQ(cpu.error().text(), "GetSystemTimes: Access is denied.");
}

TEST(ParsePagefiles, Table) {
  // The second file claims 2500 pages in use out of 2000 and counts as 2000, so used can't exceed
  // total.
  Bytes three = pageFileBytes({{1000, 10}, {2000, 2500}, {500, 0}});
  Bytes oneBadNext = pageFileBytes({{100, 50}});
  oneBadNext[0] = 0xff;  // next-entry offset beyond the buffer: last record
  // 100 chained 16-byte records of one page each.
  Bytes chain(16 * 100, 0);
  // Each record points 16 bytes ahead and holds one page, so stopping after 64 records gives a
  // total of 64 pages.
  for (size_t i = 0; i < 100; ++i) {
    chain[16 * i] = 16;
    chain[16 * i + 4] = 1;
  }
  struct Case {
    const char* name;
    Bytes buf;
    uint64_t total, used;
    bool ok;
  } cases[] = {
      {"three files, one over-used", three, 3500 * 4096ull, (10 + 2000) * 4096ull, true},
      {"next offset beyond buffer", oneBadNext, 100 * 4096ull, 50 * 4096ull, true},
      {"empty", Bytes{}, 0, 0, false},
      {"shorter than a record", Bytes(15, 1), 0, 0, false},
      {"at most 64 records", chain, 64 * 4096ull, 0, true},
  };
  for (const auto& c : cases) {
    PageFiles r = parsePagefiles(c.buf, 4096);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.total, c.total) << c.name;
    EXPECT_EQ(r.used, c.used) << c.name;
  }
}

TEST(ReadMem, SizesAndPageFiles) {
  FakePlatform p;
  p.mem = memoryStatusBytes(8ull << 30, 9ull << 30);  // available above total
  SysInfoResult pf{pageFileBytes({{1000, 100}, {3000, 200}}), 64};
  // Pads the buffer while the returned length stays 64, so only the first 64 bytes are parsed.
  pf.buf.resize(4096);
  p.pagefiles = pf;
  auto m = readMem(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Total, 8ull << 30);
  EXPECT_EQ(m->Available, 8ull << 30);
  EXPECT_EQ(m->SwapTotal, 4000 * 4096ull);
  // 100 and 200 pages in use leave 3700 of 4000 free.
  EXPECT_EQ(m->SwapFree, (4000 - 300) * 4096ull);
  EXPECT_FALSE(m->SwapIn);
}

TEST(ReadMem, PageFileFaultsLeaveSwapZero) {
  // The query fails; or it claims more bytes than its buffer holds (only the
  // buffer is read); or it returns nothing.
  SysInfoResult claimsMore{pageFileBytes({{1000, 100}}), 100000};
  SysInfoResult empty{Bytes(4096, 0), 0};
  OsResult<SysInfoResult> inputs[] = {osFail(0xC0000004u, "NTSTATUS 0xc0000004"), claimsMore,
                                      empty};
  // Only the overlong claim still yields a size, because its one record lies inside the buffer.
  uint64_t wantTotal[] = {0, 1000 * 4096ull, 0};
  for (size_t i = 0; i < 3; ++i) {
    FakePlatform p;
    p.mem = memoryStatusBytes(100, 50);
    p.pagefiles = inputs[i];
    auto m = readMem(p);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->SwapTotal, wantTotal[i]) << i;
  }
}

TEST(ReadMem, Errors) {
  FakePlatform p;
  p.mem = osFail(8, "Not enough memory resources are available to process this command.");
  auto m = readMem(p);
  ASSERT_FALSE(m);
  EXPECT_EQ(
      m.error().text(),
      "GlobalMemoryStatusEx: Not enough memory resources are available to process this command.");
  // Half of the 24 bytes readMem needs to reach the end of the available size.
  p.mem = Bytes(12, 0);
  m = readMem(p);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "GlobalMemoryStatusEx: short record");
}

}  // namespace
}  // namespace orv::win
