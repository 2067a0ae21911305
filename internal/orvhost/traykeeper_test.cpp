#include "internal/orvhost/traykeeper.h"

#include <gtest/gtest.h>

#include "internal/sys/fake/clock.h"

namespace orv::host {
namespace {

using namespace std::chrono_literals;

// Fake trays: the test says when one ends and with which code.
struct FakeWorld : TraySessions {
  struct Proc {
    bool alive = true;
    std::optional<uint32_t> code = 0;
    bool terminated = false;
    bool closed = false;
    int waits = 0;
  };
  struct Handle : TrayProc {
    std::shared_ptr<Proc> p;
    explicit Handle(std::shared_ptr<Proc> p) : p(std::move(p)) {}
    ~Handle() override { p->closed = true; }
    bool alive() override { return p->alive; }
    std::optional<uint32_t> exitCode() override { return p->code; }
    void terminate(uint32_t code) override {
      p->terminated = true;
      p->alive = false;
      p->code = code;
    }
    void wait(Duration) override { ++p->waits; }
  };

  std::set<uint32_t> active;
  std::set<uint32_t> failing;                                      // sessions whose start fails
  std::map<uint32_t, std::vector<std::shared_ptr<Proc>>> started;  // by session, in order

  std::set<uint32_t> activeSessions() override { return active; }
  Result<std::unique_ptr<TrayProc>> spawnTray(uint32_t session, const std::string& exe) override {
    EXPECT_EQ(exe, "C:\\Program Files\\orvik-agent\\orvik-agent.exe");
    if (failing.count(session))
      return fail(std::string("WTSQueryUserToken: A required privilege is not held"));
    auto p = std::make_shared<Proc>();
    started[session].push_back(p);
    return std::unique_ptr<TrayProc>(std::make_unique<Handle>(p));
  }
  size_t starts(uint32_t s) { return started[s].size(); }
  Proc& last(uint32_t s) { return *started[s].back(); }
};

struct KeeperFixture {
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  std::shared_ptr<sys::FakeClock> clock = std::make_shared<sys::FakeClock>();
  std::string logs;
  TrayTable table;
  TrayKeeper keeper{world, "C:\\Program Files\\orvik-agent\\orvik-agent.exe",
                    Logger([this](std::string_view l) { logs += l; }, Level::Info,
                           [] { return std::chrono::system_clock::time_point(); }),
                    clock, &table};
  void after(Duration d) {
    clock->advance(d);
    keeper.pass();
  }
};

TEST(TrayKeeper, OneTrayPerActiveSessionNeverSessionZero) {
  KeeperFixture f;
  f.world->active = {0, 1, 2};
  f.keeper.pass();
  f.keeper.pass();
  EXPECT_EQ(f.world->starts(0), 0u);
  EXPECT_EQ(f.world->starts(1), 1u);
  EXPECT_EQ(f.world->starts(2), 1u);
  EXPECT_EQ(f.table.trays.size(), 2u);

  // Session 2 disconnects: its tray is ended within one pass.
  f.world->active = {1};
  f.after(10s);
  EXPECT_TRUE(f.world->last(2).terminated);
  EXPECT_TRUE(f.world->last(2).closed);
  EXPECT_EQ(f.table.trays.size(), 1u);
}

TEST(TrayKeeper, HowATrayEndedDecidesTheNextStart) {
  struct Case {
    const char* name;
    std::optional<uint32_t> code;
    Duration tooEarly, due;  // none started at tooEarly after the end; one at due
  } cases[] = {
      {"another tray runs (3)", 3, 14s, 15s},
      {"another code", 1, 59s, 60s},
      {"a crash", 0xC0000005u, 59s, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeeperFixture f;
    f.world->active = {5};
    f.keeper.pass();
    f.world->last(5).alive = false;
    f.world->last(5).code = c.code;
    f.keeper.pass();  // notes the end
    EXPECT_TRUE(f.world->last(5).closed);
    f.after(c.tooEarly);
    EXPECT_EQ(f.world->starts(5), 1u);
    f.after(c.due - c.tooEarly);
    EXPECT_EQ(f.world->starts(5), 2u);
  }
}

TEST(TrayKeeper, HiddenUntilTheSessionLeaves) {
  KeeperFixture f;
  f.world->active = {3};
  f.keeper.pass();
  f.world->last(3).alive = false;
  f.world->last(3).code = 0;  // the user chose "Hide icon"
  f.after(10s);
  f.after(3600s);
  EXPECT_EQ(f.world->starts(3), 1u);
  f.world->active = {};
  f.after(10s);
  f.world->active = {3};  // the user comes back
  f.after(10s);
  EXPECT_EQ(f.world->starts(3), 2u);
}

TEST(TrayKeeper, UnreadableExitCodeRecordsNothing) {
  KeeperFixture f;
  f.world->active = {4};
  f.keeper.pass();
  f.world->last(4).alive = false;
  f.world->last(4).code = std::nullopt;
  f.keeper.pass();  // forgotten, and started again at once
  EXPECT_EQ(f.world->starts(4), 2u);
}

TEST(TrayKeeper, FailedStartsRetryEveryMinuteAndWarnOnce) {
  KeeperFixture f;
  f.world->active = {1, 2};
  f.world->failing = {1, 2};
  f.keeper.pass();
  f.after(59s);
  f.after(1s);
  f.after(60s);
  size_t lines = std::count(f.logs.begin(), f.logs.end(), '\n');
  EXPECT_EQ(lines, 1u) << f.logs;
  EXPECT_NE(f.logs.find("level=WARN msg=\"orvik-agent: tray icon not started\" session=1 "
                        "err=\"WTSQueryUserToken: A required privilege is not held\""),
            std::string::npos)
      << f.logs;
  f.world->failing = {};
  f.after(59s);
  EXPECT_TRUE(f.table.trays.empty());
  f.after(1s);
  EXPECT_EQ(f.table.trays.size(), 2u);
}

TEST(TrayKeeper, AFailedSessionListEndsTheTraysUntilTheNextPass) {
  KeeperFixture f;
  f.world->active = {1};
  f.keeper.pass();
  f.world->active = {};  // the enumeration failed
  f.after(10s);
  EXPECT_TRUE(f.world->last(1).terminated);
  f.world->active = {1};
  f.after(10s);
  EXPECT_EQ(f.world->starts(1), 2u);
}

TEST(TrayKeeper, RunEndsEveryTrayWhenStopped) {
  KeeperFixture f;
  f.world->active = {1, 2};
  Context ctx = Context::background().withCancel();
  std::thread t([&] { f.keeper.run(ctx); });
  ASSERT_TRUE(f.clock->waitForSleepers(1));
  f.clock->advance(10s);  // a second pass
  ASSERT_TRUE(f.clock->waitForSleepers(1));
  ctx.cancel();
  t.join();
  EXPECT_TRUE(f.table.trays.empty());
  for (uint32_t s : {1u, 2u}) {
    EXPECT_EQ(f.world->starts(s), 1u);
    EXPECT_TRUE(f.world->last(s).terminated);
    EXPECT_EQ(f.world->last(s).waits, 1);
    EXPECT_TRUE(f.world->last(s).closed);
  }
}

}  // namespace
}  // namespace orv::host
