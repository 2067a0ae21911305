// The full collection over this build's real platform: the Windows calls
// (under Wine in the test run) or the Linux sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/orvwin/collect.h"

#ifndef _WIN32
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace orv::win {
namespace {

using namespace std::chrono_literals;

// Each call gets a Cache of its own, so the two tests share no cached readings, and the context
// ends after 15 seconds so that a stuck query cannot hold the test run forever.
proto::Report collectReal() {
  Options o;
  o.Cache = std::make_shared<Cache>();
  return Collect(Context::background().withTimeout(15s), o);
}

std::string dump(const proto::Report& r) {
  std::string s;
  for (const auto& e : r.Errors) s += "error " + e.Section + ": " + e.Error + "\n";
  for (const auto& n : r.Notes) s += "note " + n.Section + ": " + n.Note + "\n";
  return s;
}

// These checks run on both builds, so they test bounds and presence. Exact figures are compared
// only in the Linux test below.
TEST(RealPlatform, FullCollect) {
  auto r = collectReal();
  // What this host could not deliver, for the test log.
  std::printf("%s", dump(r).c_str());
  std::printf("sections: cpu=%d mem=%d fs=%zu disk=%zu net=%zu winsvc=%zu reboot=%d\n", bool(r.CPU),
              bool(r.Mem), r.FS.size(), r.Disks.size(), r.Net.size(), r.WinSvc.size(),
              bool(r.Reboot));
  SCOPED_TRACE(dump(r));
  EXPECT_EQ(r.V, 1);
  EXPECT_GT(r.Time, 1600000000000);
  EXPECT_GT(r.Uptime, 0);
  // ASSERT rather than EXPECT: the lines after it dereference the section, so the test has to end
  // here when it is absent.
  ASSERT_TRUE(r.CPU);
  EXPECT_GE(r.CPU->Cores, 1);
  EXPECT_GT(r.CPU->User + r.CPU->System + r.CPU->Idle, 0u);
  ASSERT_TRUE(r.Mem);
  EXPECT_GT(r.Mem->Total, 0u);
  EXPECT_LE(r.Mem->Available, r.Mem->Total);
  EXPECT_LE(r.Mem->SwapFree, r.Mem->SwapTotal);
  ASSERT_TRUE(r.Reboot);
  for (const auto& e : r.Errors) EXPECT_NE(e.Section, "cpu");
  for (const auto& e : r.Errors) EXPECT_NE(e.Section, "mem");
  auto caps = Caps(Options{});
  EXPECT_EQ(caps.front(), "cpu");
}

#ifndef _WIN32
TEST(RealPlatform, LinuxFigures) {
  auto r = collectReal();
  SCOPED_TRACE(dump(r));
  ASSERT_TRUE(r.CPU);
  EXPECT_EQ(r.CPU->Cores, sysconf(_SC_NPROCESSORS_ONLN));

  std::ifstream mi("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string rest;
  uint64_t memTotal = 0;
  // getline drops the unit after the number, which leaves the stream at the next key. A figure of
  // 1000 kB becomes 1024000 bytes.
  while (mi >> key >> kb && std::getline(mi, rest)) {
    if (key == "MemTotal:") memTotal = kb * 1024;
  }
  ASSERT_TRUE(r.Mem);
  EXPECT_EQ(r.Mem->Total, memTotal);

  // The Linux platform gives the root mount the letter C, so this entry must match statvfs on "/".
  auto c =
      std::find_if(r.FS.begin(), r.FS.end(), [](const proto::FS& f) { return f.Mount == "C:"; });
  ASSERT_NE(c, r.FS.end());
  struct statvfs st {};
  ASSERT_EQ(statvfs("/", &st), 0);
  EXPECT_EQ(c->Total, uint64_t(st.f_blocks) * st.f_frsize);
  EXPECT_FALSE(c->Type.empty());

  // The platform does list the loopback interface, as type 24; leaving it out is the reader's
  // work, checked here.
  for (const auto& n : r.Net) EXPECT_NE(n.Name, "lo");
  // No service manager on Linux: the section's error says so.
  ASSERT_FALSE(r.Errors.empty());
  bool winsvc = false;
  for (const auto& e : r.Errors)
    winsvc |= e.Section == "winsvc" && e.Error == "OpenSCManager: not available";
  EXPECT_TRUE(winsvc);
  // winsvc is the one section allowed to fail here, so an error from another section fails the
  // test and prints its text.
  for (const auto& e : r.Errors) EXPECT_TRUE(e.Section == "winsvc") << e.Section << ": " << e.Error;
}
#endif

}  // namespace
}  // namespace orv::win
