#include "internal/orvhost/service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fs.h"

namespace orv::host {
namespace {

using namespace std::chrono_literals;

struct Reports {
  std::mutex mu;
  std::vector<sys::ServiceReport> seen;
  std::function<void(const sys::ServiceReport&)> fn() {
    return [this](const sys::ServiceReport& s) {
      std::lock_guard lk(mu);
      seen.push_back(s);
    };
  }
  std::vector<uint32_t> states() {
    std::lock_guard lk(mu);
    std::vector<uint32_t> out;
    for (auto& s : seen) out.push_back(s.state);
    return out;
  }
  size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

void waitFor(const std::function<bool()>& cond) {
  auto end = SteadyClock::now() + 5s;
  while (!cond() && SteadyClock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cond());
}

TEST(AgentService, StopControlEndsTheAgentWithZero) {
  std::atomic<bool> started{false};
  AgentService svc([&](const Context& tok) {
    started = true;
    tok.wait();
    return 0;
  });
  Reports r;
  sys::ServiceExit ex;
  std::thread t([&] { ex = svc.execute(r.fn()); });
  waitFor([&] { return started.load() && r.count() == 2; });
  svc.control(99);  // unknown controls are ignored
  svc.control(sys::kControlInterrogate);
  waitFor([&] { return r.count() == 3; });
  svc.control(sys::kControlStop);
  t.join();
  EXPECT_EQ(r.states(), (std::vector<uint32_t>{sys::kServiceStartPending, sys::kServiceRunning,
                                               sys::kServiceRunning, sys::kServiceStopPending}));
  EXPECT_EQ(r.seen[1].accepts, sys::kAcceptStop | sys::kAcceptShutdown);
  EXPECT_EQ(r.seen[3].waitHintMs, 10000u);
  EXPECT_FALSE(ex.specific);
  EXPECT_EQ(ex.code, 0u);
  EXPECT_EQ(svc.code(), 0);
}

TEST(AgentService, ShutdownControlStopsToo) {
  AgentService svc([&](const Context& tok) {
    tok.wait();
    return 0;
  });
  Reports r;
  std::thread t([&] { (void)svc.execute(r.fn()); });
  waitFor([&] { return r.count() == 2; });
  svc.control(sys::kControlShutdown);
  t.join();
  EXPECT_EQ(r.states().back(), sys::kServiceStopPending);
  EXPECT_TRUE(svc.token().done());
}

TEST(AgentService, StartFailureIsAServiceSpecificCode) {
  AgentService svc([](const Context&) { return 1; });
  Reports r;
  sys::ServiceExit ex = svc.execute(r.fn());
  EXPECT_TRUE(ex.specific);
  EXPECT_EQ(ex.code, 1u);
  EXPECT_EQ(svc.code(), 1);
  EXPECT_EQ(r.states(), (std::vector<uint32_t>{sys::kServiceStartPending, sys::kServiceRunning}));
  EXPECT_TRUE(svc.token().done());
}

TEST(KeepRunLink, RecreatesTheHardLink) {
  sys::TempDir t;
  std::string exe = t.file("orvik-agent.exe");
  ASSERT_FALSE(sys::writeFileAtomic(exe, ByteView(), 0755));
  ASSERT_FALSE(sys::writeFileAtomic(exe + ".run", ByteView(), 0755));  // a stale copy
  keepRunLink(exe);
#ifdef _WIN32
  GTEST_SKIP() << "the C runtime's stat gives every file one link and no inode number";
#endif
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(exe.c_str(), &a), 0);
  ASSERT_EQ(::stat((exe + ".run").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  keepRunLink("");  // nothing to do
}

}  // namespace
}  // namespace orv::host
