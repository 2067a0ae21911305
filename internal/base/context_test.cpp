#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

using namespace orv;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context root = Context::background();
  Context child = root.withCancel();
  int fired = 0;
  auto reg = child.onCancel([&] { ++fired; });
  EXPECT_FALSE(child.done());
  root.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().is(errCanceled()));
  EXPECT_EQ(fired, 1);
  Context late = root.withCancel();
  EXPECT_TRUE(late.done());
}

TEST(Context, DeadlineEndsSleep) {
  Context c = Context::background().withTimeout(std::chrono::milliseconds(20));
  EXPECT_TRUE(c.sleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(c.err().is(errDeadlineExceeded()));
  Context parentDeadline = c.withCancel();
  EXPECT_TRUE(parentDeadline.done());
}

// A callback that cancel() has started on another thread keeps its handle's
// destructor waiting until it has returned.
TEST(Context, DroppedHandleWaitsForItsRunningCallback) {
  Context ctx = Context::background().withCancel();
  std::promise<void> entered, release;
  std::atomic<bool> finished{false};
  std::optional<Context::Registration> reg = ctx.onCancel([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::jthread canceller([&] { ctx.cancel(); });
  entered.get_future().wait();

  std::promise<void> dropping;
  bool finishedWhenDropped = false;
  std::jthread dropper([&] {
    dropping.set_value();
    reg.reset();
    finishedWhenDropped = finished;
  });
  dropping.get_future().wait();
  release.set_value();
  dropper.join();
  EXPECT_TRUE(finishedWhenDropped);
}

// A callback still waiting its turn behind another is dropped by its
// handle's destructor, which does not wait, and never runs afterwards.
TEST(Context, DroppedHandleRemovesACallbackNotYetRun) {
  Context ctx = Context::background().withCancel();
  std::promise<void> entered, release;
  auto first = ctx.onCancel([&] {
    entered.set_value();
    release.get_future().wait();
  });
  std::atomic<bool> secondRan{false};
  std::optional<Context::Registration> second = ctx.onCancel([&] { secondRan = true; });
  std::jthread canceller([&] { ctx.cancel(); });
  entered.get_future().wait();
  second.reset();
  release.set_value();
  canceller.join();
  EXPECT_FALSE(secondRan);
}

TEST(Context, CallbackMayDropItsOwnHandle) {
  // On the cancelling thread, and on an already cancelled context where the
  // callback runs inside onCancel itself.
  Context ctx = Context::background().withCancel();
  int fired = 0;
  std::optional<Context::Registration> reg;
  reg = ctx.onCancel([&] {
    reg.reset();
    ++fired;
  });
  std::jthread([&] { ctx.cancel(); }).join();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(reg);

  reg = ctx.onCancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
  reg.reset();
}

// The non-waiting handle may be dropped under a lock that its running
// callback is blocked on.
TEST(Context, NoWaitHandleDropsUnderTheCallbacksLock) {
  Context ctx = Context::background().withCancel();
  auto mu = std::make_shared<std::mutex>();
  std::promise<void> entered;
  std::unique_lock lk(*mu);
  std::optional<Context::Registration> reg = ctx.onCancelNoWait([mu, &entered] {
    entered.set_value();
    std::lock_guard g(*mu);
  });
  std::jthread canceller([&] { ctx.cancel(); });
  entered.get_future().wait();
  // Dropped beside the lock's holder: a drop that waited for the callback
  // would wait for the unlock below, so it shows as a time-out, not a hang.
  auto dropped = std::async(std::launch::async, [&] { reg.reset(); });
  bool waited = dropped.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  lk.unlock();
  dropped.wait();
  canceller.join();
  EXPECT_FALSE(waited) << "dropping the non-waiting handle waited for its running callback";
}
