#include "internal/base/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CloseWaitsForEveryTask) {
  TaskGroup g;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(g.start([gate, &ended] {
      gate.wait();
      ended++;
    }));
  EXPECT_EQ(g.running(), 3u);
  auto closed = std::async(std::launch::async, [&] { g.close(); });
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  closed.get();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(g.running(), 0u);
  g.close();  // again: nothing left to wait for
}

TEST(TaskGroup, StartAfterCloseRunsNothing) {
  TaskGroup g;
  g.close();
  auto held = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_FALSE(g.start([held, &ran] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);  // the refused task's captures are gone
}

// What a task captured is destroyed before close() returns: a capture that
// reaches back into the owner must not outlive it.
TEST(TaskGroup, CapturesGoBeforeTheTaskEnds) {
  struct Probe {
    std::atomic<bool>* gone;
    ~Probe() { *gone = true; }
  };
  for (int i = 0; i < 50; i++) {
    std::atomic<bool> gone{false};
    TaskGroup g;
    ASSERT_TRUE(g.start([p = std::make_shared<Probe>(Probe{&gone})] {}));
    g.close();
    EXPECT_TRUE(gone.load()) << i;
  }
}

// The group goes the moment its last task ends (run under ASan: the task's
// thread must not touch the group after its end).
TEST(TaskGroup, GoesAsItsLastTaskEnds) {
  for (int i = 0; i < 200; i++) {
    auto g = std::make_unique<TaskGroup>();
    std::atomic<int> n{0};
    ASSERT_TRUE(g->start([&n] { n++; }));
    ASSERT_TRUE(g->start([&n] { n++; }));
    g.reset();
    EXPECT_EQ(n.load(), 2);
  }
}

}  // namespace
}  // namespace orv
