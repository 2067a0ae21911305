#include "internal/orvagent/server/collectslot.h"

#include <gtest/gtest.h>

#include <future>

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

TEST(CollectSlot, OneHolderAndTheWaitersEnds) {
  CollectSlot slot;
  ASSERT_TRUE(slot.acquire(Context::background()));

  // A waiter's deadline ends its wait.
  auto start = SteadyClock::now();
  EXPECT_FALSE(slot.acquire(Context::background().withTimeout(50ms)));
  EXPECT_GE(SteadyClock::now() - start, 50ms);

  // A cancel wakes a waiter that has no deadline at once.
  Context c = Context::background().withCancel();
  auto waiter = std::async(std::launch::async, [&] { return slot.acquire(c); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  c.cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(slot.acquire(c));  // already cancelled: no wait

  // A release hands the slot to the one waiting.
  auto next = std::async(std::launch::async, [&] { return slot.acquire(Context::background()); });
  EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);
  slot.release();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  slot.release();
  EXPECT_TRUE(slot.acquire(Context::background()));
}

}  // namespace
}  // namespace orv::agent
