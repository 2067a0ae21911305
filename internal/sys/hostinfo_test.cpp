#include "internal/sys/hostinfo.h"

#include <gtest/gtest.h>

#include "internal/sys/interrupt.h"

#ifndef _WIN32
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

namespace orv::sys {
namespace {

TEST(HostFacts, ThisMachine) {
  HostFacts f = hostFacts();
  EXPECT_FALSE(f.hostname.empty());
  EXPECT_GT(f.uptimeMs, 0u);
#ifdef _WIN32
  // The numbers come from ntdll, the names from the registry.
  EXPECT_GE(f.major, 5u);
  EXPECT_GT(f.build, 0u);
  EXPECT_NE(f.productType, 0);
  EXPECT_FALSE(f.productName.empty());
  EXPECT_TRUE(f.platform.empty());
#else
  EXPECT_FALSE(f.platform.empty());
  EXPECT_FALSE(f.kernel.empty());
#endif
}

#ifndef _WIN32
TEST(Interrupts, TermAndIntReachTheHandlerUntilTheWatchEnds) {
  std::atomic<int> calls{0};
  {
    auto w = watchInterrupts([&] { calls++; });
    raise(SIGTERM);
    raise(SIGINT);
    for (int i = 0; i < 200 && calls < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(calls, 2);
  }
  // The default handling is back.
  struct sigaction old = {};
  sigaction(SIGINT, nullptr, &old);
  EXPECT_EQ(old.sa_handler, SIG_DFL);
}
#endif

}  // namespace
}  // namespace orv::sys
