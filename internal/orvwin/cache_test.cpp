#include "internal/orvwin/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "internal/base/eventually_test.h"
#include "internal/orvwin/fake/background.h"

namespace orv::win {
namespace {

using namespace std::chrono_literals;

TEST(QueryThreads, IdleThreadsAreReusedAndBusyOnesAreNot) {
  // Declared before the threads so that they outlive the blocked job, which
  // is still on its way out of the wait when the threads are joined.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  QueryThreads qt(10s);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(qt.run([&] { ++done; }));
    ASSERT_TRUE(eventually([&] { return done == i + 1 && qt.idleThreads() == 1; }));
  }
  // One after the other, each once the thread was back to idle: one thread
  // did it all.
  EXPECT_EQ(qt.threads(), 1u);

  // A job that blocks keeps its thread; the next job gets another one.
  std::atomic<bool> second{false};
  ASSERT_FALSE(qt.run([&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
  }));
  ASSERT_FALSE(qt.run([&] { second = true; }));
  EXPECT_TRUE(eventually([&] { return second.load(); }));
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(QueryThreads, ABatchOfQuickJobsSharesOneWorker) {
  QueryThreads qt(10s, 1s);
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(qt.run([&] { ++done; }));
  ASSERT_TRUE(eventually([&] { return done == 100; }));
  EXPECT_EQ(qt.threads(), 1u);
}

TEST(QueryThreads, JobsBehindHungOnesGetWorkersOfTheirOwn) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  QueryThreads qt(10s, 20ms);
  auto hang = [&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  std::atomic<int> done{0};
  // Two hung jobs first, quick ones queued behind them.
  ASSERT_FALSE(qt.run(hang));
  ASSERT_FALSE(qt.run(hang));
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(qt.run([&] { ++done; }));
  EXPECT_TRUE(eventually([&] { return done == 10; }));
  // Both hung jobs hold a worker; the quick ones need only one more (one
  // more again on a machine too busy to run them within the stall limit).
  EXPECT_GE(qt.threads(), 3u);
  EXPECT_LE(qt.threads(), 4u);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(QueryThreads, IdleThreadsEnd) {
  QueryThreads qt(20ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(qt.run([&] { ++done; }));
  ASSERT_TRUE(eventually([&] { return done == 5; }));
  EXPECT_TRUE(eventually([&] { return qt.threads() == 0; }));
  ASSERT_FALSE(qt.run([&] { ++done; }));  // reaps the ended threads, starts anew
  EXPECT_TRUE(eventually([&] { return done == 6; }));
}

}  // namespace
}  // namespace orv::win

#include "internal/orvproto/hint.h"
#include "internal/sys/fake/clock.h"

namespace orv::win {
namespace {

using namespace std::chrono_literals;

// A producer the test releases: each run counts, then waits for open() (or
// its token), then returns the result set for it.
class GatedProducer {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int runs = 0;
    int finished = 0;
    SlowResult next;
    std::optional<Duration> remaining;  // the token's time left at the start
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  SlowProducer fn() const {
    auto st = s;
    return [st](const Context& ctx) {
      std::unique_lock<std::mutex> lk(st->mu);
      ++st->runs;
      st->remaining = ctx.remaining();
      while (!st->open && !ctx.done()) st->cv.wait_for(lk, 2ms);
      ++st->finished;
      return st->next;
    };
  }
  void open() { open(okResult()); }
  void open(SlowResult r) {
    std::lock_guard<std::mutex> g(s->mu);
    s->next = std::move(r);
    s->open = true;
    s->cv.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> g(s->mu);
    s->open = false;
  }
  int runs() const {
    std::lock_guard<std::mutex> g(s->mu);
    return s->runs;
  }
  static SlowResult okResult() {
    SlowResult r;
    r.updates = proto::Updates{"windows", 3, 1, 0};
    return r;
  }
  static SlowResult errResult() {
    SlowResult r;
    r.errs.push_back(proto::SectionErr{"updates", "powershell: exit status 1"});
    return r;
  }
};

std::string reading() { return proto::Hint("reading"); }

struct SlowFixture {
  std::shared_ptr<sys::FakeClock> clock = std::make_shared<sys::FakeClock>();
  Cache cache{clock};
  GatedProducer prod;
  // A caller's token with a real deadline, so a wrong wait fails the test
  // instead of hanging it.
  Context ctx = Context::background().withTimeout(20s);

  SlowResult slow(Duration interval = 3600s) {
    return cache.slow(ctx, clock, "updates", "updates", interval, prod.fn());
  }
  // The first request: waits on the fake clock until 2 s have passed.
  SlowResult firstWait() {
    Background<SlowResult> b([this] { return slow(); });
    EXPECT_TRUE(clock->waitForSleepers(1));
    clock->advance(kFirstWait);
    return b.get();
  }
  void settle() {
    ASSERT_TRUE(eventually([&] { return cache.runningRefreshes() == 0; }));
  }
};

TEST(SlowCache, FirstRequestWaitsTwoSecondsThenReportsReading) {
  SlowFixture f;
  SlowResult r = f.firstWait();
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].Section, "updates");
  EXPECT_EQ(r.notes[0].Note, reading());
  EXPECT_TRUE(isReadingPlaceholder(r));
  EXPECT_FALSE(r.updates);
  EXPECT_FALSE(f.cache.peek("updates"));

  // A second collection during the same run shares it: no second run.
  r = f.firstWait();
  EXPECT_TRUE(isReadingPlaceholder(r));
  EXPECT_TRUE(eventually([&] { return f.prod.runs() == 1; }));
  EXPECT_EQ(f.cache.runningRefreshes(), 1u);

  f.prod.open();
  f.settle();
  // Now stored: returned at once (a wait would block on the fake clock).
  r = f.slow();
  ASSERT_TRUE(r.updates);
  EXPECT_EQ(r.updates->Pending, 3);
  EXPECT_TRUE(r.notes.empty());
  EXPECT_EQ(f.prod.runs(), 1);
  EXPECT_TRUE(f.cache.peek("updates"));
}

TEST(SlowCache, ARunEndingDuringTheWaitGivesItsResult) {
  SlowFixture f;
  Background<SlowResult> b([&] { return f.slow(); });
  ASSERT_TRUE(f.clock->waitForSleepers(1));
  f.prod.open();  // no clock advance: the run's end wakes the waiter
  SlowResult r = b.get();
  ASSERT_TRUE(r.updates);
  EXPECT_TRUE(r.notes.empty());
}

TEST(SlowCache, ConcurrentCollectionsShareOneRun) {
  SlowFixture f;
  std::vector<std::unique_ptr<Background<SlowResult>>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::make_unique<Background<SlowResult>>([&] { return f.slow(); }));
  ASSERT_TRUE(f.clock->waitForSleepers(6));
  f.prod.open();
  for (auto& c : calls) EXPECT_TRUE(c->get().updates);
  EXPECT_EQ(f.prod.runs(), 1);
}

TEST(SlowCache, CallerTokenEndsTheWait) {
  SlowFixture f;
  Context c = Context::background().withCancel();
  Background<SlowResult> b(
      [&] { return f.cache.slow(c, f.clock, "k", "raid", 300s, f.prod.fn()); });
  ASSERT_TRUE(f.clock->waitForSleepers(1));
  c.cancel();
  SlowResult r = b.get();
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].Section, "raid");
  // The run goes on without the caller and stores its result.
  f.prod.open();
  f.settle();
  EXPECT_TRUE(f.cache.peek("k"));
}

// When a stored entry is due again, by the clock after the last run.
TEST(SlowCache, RefreshIsDueAfterTheIntervalOrSoonerAfterAFailure) {
  struct Case {
    const char* name;
    bool failed;
    Duration wait;  // wall time moved after the run
    bool due;
  } cases[] = {
      {"good result, before the interval", false, 3599s, false},
      {"good result, at the interval", false, 3600s, true},
      {"failed result, before 300 s", true, 299s, false},
      {"failed result, at 300 s", true, 300s, true},
      {"wall clock set back an hour", false, -3600s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowFixture f;
    f.prod.open(c.failed ? GatedProducer::errResult() : GatedProducer::okResult());
    f.slow();  // the run ends at once, so the wait ends without the clock
    f.settle();
    if (c.wait > Duration::zero()) {
      f.clock->advance(c.wait);
    } else {
      f.clock->setWall(f.clock->now() + std::chrono::duration_cast<std::chrono::seconds>(c.wait));
    }
    SlowResult r = f.slow();  // a stored result comes back at once
    EXPECT_EQ(r.errs.size(), c.failed ? 1u : 0u);
    f.settle();
    EXPECT_EQ(f.prod.runs(), c.due ? 2 : 1);
  }
}

TEST(SlowCache, ATimedOutRunKeepsTheEarlierResultAndRetriesAfter300s) {
  SlowFixture f;
  f.cache.setRefreshLimit(30ms);
  f.prod.open();
  f.slow();
  f.settle();
  EXPECT_TRUE(f.cache.peek("updates")->updates);

  // The next run hangs until its token expires and then answers an error.
  f.prod.close();
  {
    std::lock_guard<std::mutex> g(f.prod.s->mu);
    f.prod.s->next = GatedProducer::errResult();
  }
  f.clock->advance(3600s);
  EXPECT_TRUE(f.slow().updates);  // the stored result while the run goes on
  f.settle();
  SlowResult kept = *f.cache.peek("updates");
  EXPECT_TRUE(kept.updates);
  EXPECT_TRUE(kept.errs.empty());
  f.clock->advance(299s);
  f.slow();
  f.settle();
  EXPECT_EQ(f.prod.runs(), 2);
  f.clock->advance(1s);
  f.slow();
  f.settle();
  EXPECT_EQ(f.prod.runs(), 3);
}

TEST(SlowCache, AFirstRunThatTimesOutIsStored) {
  SlowFixture f;
  f.cache.setRefreshLimit(30ms);
  {
    std::lock_guard<std::mutex> g(f.prod.s->mu);
    f.prod.s->next = GatedProducer::errResult();
  }
  Background<SlowResult> b([&] { return f.slow(); });
  // The run's token expires in real time and ends the wait early.
  SlowResult r = b.get();
  ASSERT_EQ(r.errs.size(), 1u);
  EXPECT_EQ(r.errs[0].Error, "powershell: exit status 1");
}

TEST(SlowCache, ProducersGetTheirOwnLongToken) {
  SlowFixture f;
  Context shortCaller = Context::background().withTimeout(10s);
  f.prod.open();
  f.cache.slow(shortCaller, f.clock, "updates", "updates", 3600s, f.prod.fn());
  f.settle();
  std::lock_guard<std::mutex> g(f.prod.s->mu);
  ASSERT_TRUE(f.prod.s->remaining);
  EXPECT_GT(*f.prod.s->remaining, 800s);
  EXPECT_LE(*f.prod.s->remaining, kRefreshLimit);
}

TEST(SlowCache, PeekStartsNothing) {
  SlowFixture f;
  EXPECT_FALSE(f.cache.peek("updates"));
  EXPECT_EQ(f.cache.runningRefreshes(), 0u);
  EXPECT_EQ(f.prod.runs(), 0);
}

TEST(SlowCache, DestroyingTheCacheEndsAHangingRefresh) {
  auto clock = std::make_shared<sys::FakeClock>();
  GatedProducer prod;  // never opened: runs until its token ends
  {
    Cache cache(clock);
    Context c = Context::background().withCancel();
    c.cancel();  // the caller does not wait at all
    SlowResult r = cache.slow(c, clock, "storage", "smart", 1800s, prod.fn());
    EXPECT_TRUE(isReadingPlaceholder(r));
    ASSERT_TRUE(eventually([&] { return prod.runs() == 1; }));
  }
  std::lock_guard<std::mutex> g(prod.s->mu);
  EXPECT_EQ(prod.s->finished, 1);
}

}  // namespace
}  // namespace orv::win
