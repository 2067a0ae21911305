#include "internal/orvhost/statusfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/sys/fake/clock.h"
#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fs.h"

namespace orv::host {
namespace {

using namespace std::chrono_literals;

void put(const std::string& path, const std::string& text) {
  ASSERT_FALSE(sys::writeFileAtomic(
      path, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644));
}

std::string get(const std::string& path) {
  auto b = sys::readFile(path);
  return b ? std::string(b->begin(), b->end()) : "<" + b.error().text() + ">";
}

TEST(StatusFile, PathBesideTheProgram) {
  EXPECT_EQ(statusPath(sys::joinPath(sys::joinPath("/opt", "orvik"), "orvik-agent.exe")),
            sys::joinPath(sys::joinPath("/opt", "orvik"), "status.json"));
}

TEST(StatusFile, ReadAcceptsOnlyWholeValidRecords) {
  sys::TempDir t;
  std::string p = t.file("status.json");
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"version":"0.1.13","pid":7,"started":100,"last_request":200,"latest":"0.2.0","latest_at":150})",
       true},
      {R"({"version":"0.1.13","started":1,"future":{"a":1}})", false},
      {R"({"version":"0.1.13","started":1,"future":"x"})", true},
      {R"({"version":"","started":1})", false},
      {R"({"started":1})", false},
      {R"({"version":"0.1.13","started":1)", false},  // truncated
      {"not json", false},
      {"", false},
      {std::string("\x00\xff\x01{", 4), false},
      {R"(["version"])", false},
      {R"({"version":7})", false},
      {R"({"version":"0.1.13","pid":"7"})", false},
      {R"({"version":"0.1.13","pid":1.5})", false},
      {R"({"version":"0.1.13","pid":18446744073709551615})", false},
      {R"({"version":"0.1.13","latest":["0.2.0"]})", false},
      {"{\"version\":\"0.1.13\"," + std::string(70000, ' ') + "\"started\":1}", false},  // > 64 KiB
      {std::string(5000, '[') + std::string(5000, ']'), false},
      {R"({"version":"a\"{[b","started":1})", true},
  };
  for (const auto& c : cases) {
    put(p, c.text);
    auto s = readStatus(p);
    EXPECT_EQ(s.has_value(), c.valid) << c.text.substr(0, 80);
  }
  put(p, cases[0].text);
  auto s = readStatus(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Version, "0.1.13");
  EXPECT_EQ(s->PID, 7);
  EXPECT_EQ(s->Started, 100);
  EXPECT_EQ(s->LastRequest, 200);
  EXPECT_EQ(s->Latest, "0.2.0");
  EXPECT_EQ(s->LatestAt, 150);
  EXPECT_FALSE(readStatus(t.file("absent.json")));
}

TEST(StatusFile, WriteOmitsEmptyMembers) {
  sys::TempDir t;
  std::string p = t.file("status.json");
  ASSERT_FALSE(writeStatus(p, agent::Status{.Version = "0.1.13", .PID = 5, .Started = 10}));
  EXPECT_EQ(get(p), R"({"version":"0.1.13","pid":5,"started":10})");
  // Nothing else is left in the directory.
  auto names = sys::listDir(t.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"status.json"});
}

TEST(StatusFile, ReaderSeesOldOrNewWholeFile) {
  sys::TempDir t;
  std::string p = t.file("status.json");
  agent::Status a{.Version = "0.1.13", .PID = 1, .Started = 10};
  agent::Status b{.Version = "0.1.13",
                  .PID = 2,
                  .Started = 10,
                  .LastRequest = 1767225600,
                  .Latest = "0.2.0",
                  .LatestAt = 1767225601};
  ASSERT_FALSE(writeStatus(p, a));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) (void)writeStatus(p, i % 2 ? a : b);
  });
  int bad = 0;
  for (int i = 0; i < 1000; ++i) {
    auto s = readStatus(p);
    if (!s || (s->PID != 1 && s->PID != 2)) ++bad;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

struct FakeServer {
  std::mutex mu;
  agent::Status st{.Version = "0.1.13", .Started = 100};
  std::vector<std::pair<std::string, int64_t>> latest;

  StatusSource source() {
    StatusSource s;
    s.status = [this] {
      std::lock_guard lk(mu);
      return st;
    };
    s.setLatest = [this](const std::string& v, int64_t at) {
      std::lock_guard lk(mu);
      latest.emplace_back(v, at);
      st.Latest = v;
      st.LatestAt = at;
    };
    s.pid = [] { return int64_t(4242); };
    return s;
  }
  void request(int64_t at) {
    std::lock_guard lk(mu);
    st.LastRequest = at;
  }
};

class StatusLoop : public ::testing::Test {
 protected:
  void start(const std::string& path, Logger log = Logger()) {
    path_ = path;
    task_ = std::thread([this, log] {
      statusLoopWith(tok_, srv_.source(), path_, log, StatusTiming{.clock = clock_});
    });
    ASSERT_TRUE(clock_->waitForSleepers(1));
  }
  // One round of 5 s; waits until the loop sleeps again.
  void round() {
    int calls = clock_->sleepCalls();
    clock_->advance(5s);
    auto end = SteadyClock::now() + 5s;
    while (clock_->sleepCalls() == calls && SteadyClock::now() < end)
      std::this_thread::sleep_for(1ms);
    ASSERT_GT(clock_->sleepCalls(), calls);
    ASSERT_TRUE(clock_->waitForSleepers(1));
  }
  void TearDown() override {
    tok_.cancel();
    if (task_.joinable()) task_.join();
  }

  sys::TempDir t_;
  FakeServer srv_;
  std::shared_ptr<sys::FakeClock> clock_ = std::make_shared<sys::FakeClock>();
  Context tok_ = Context::background().withCancel();
  std::string path_;
  std::thread task_;
};

TEST_F(StatusLoop, WritesAtOnceFollowsChangesAndDeletesAtStop) {
  std::string p = t_.file("status.json");
  start(p);
  EXPECT_EQ(get(p), R"({"version":"0.1.13","pid":4242,"started":100})");
  srv_.request(200);
  round();
  EXPECT_EQ(get(p), R"({"version":"0.1.13","pid":4242,"started":100,"last_request":200})");
  tok_.cancel();
  task_.join();
  EXPECT_FALSE(sys::statNoFollow(p)->exists);
  EXPECT_EQ(get(p + ".last"),
            R"({"version":"0.1.13","pid":4242,"started":100,"last_request":200})");
}

TEST_F(StatusLoop, AnOrderlyStopKeepsTheAnnouncementForTheNextStart) {
  std::string p = t_.file("status.json");
  put(p + ".last", R"({"version":"0.1.13","started":5,"latest":"0.3.0","latest_at":9})");
  start(p);
  ASSERT_EQ(srv_.latest.size(), 1u);
  EXPECT_EQ(srv_.latest[0], (std::pair<std::string, int64_t>{"0.3.0", 9}));
  EXPECT_FALSE(sys::statNoFollow(p + ".last")->exists);
}

TEST_F(StatusLoop, UnchangedRecordRewrittenOncePerMinute) {
  std::string p = t_.file("status.json");
  start(p);
  auto mtimeTouch = [&] { ASSERT_FALSE(sys::removeFile(p)); };
  // Remove the file to see whether a round writes it again.
  mtimeTouch();
  for (int i = 0; i < 11; ++i) round();  // 55 s: no rewrite yet
  EXPECT_FALSE(sys::statNoFollow(p)->exists);
  round();  // 60 s
  EXPECT_TRUE(sys::statNoFollow(p)->exists);
}

TEST_F(StatusLoop, RestoresLatestFromTheOldFile) {
  std::string p = t_.file("status.json");
  put(p, R"({"version":"0.1.12","pid":1,"started":5,"latest":"0.2.0","latest_at":77})");
  start(p);
  ASSERT_EQ(srv_.latest.size(), 1u);
  EXPECT_EQ(srv_.latest[0], (std::pair<std::string, int64_t>{"0.2.0", 77}));
  EXPECT_EQ(get(p),
            R"({"version":"0.1.13","pid":4242,"started":100,"latest":"0.2.0","latest_at":77})");
}

TEST_F(StatusLoop, HostileOldFileRestoresNothing) {
  std::string p = t_.file("status.json");
  put(p, R"({"latest":"0.2.0","latest_at":77})");
  start(p);
  EXPECT_TRUE(srv_.latest.empty());
}

TEST_F(StatusLoop, FailureLoggedOnceAndRetried) {
  std::vector<std::string> lines;
  std::mutex mu;
  Logger log(
      [&](std::string_view l) {
        std::lock_guard lk(mu);
        lines.emplace_back(l);
      },
      Level::Info);
  std::string dir = t_.file("gone");
  std::string p = sys::joinPath(dir, "status.json");
  start(p, log);
  round();
  srv_.request(300);
  round();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=WARN msg=\"orvik-agent: status file\" err="), std::string::npos)
        << lines[0];
  }
  ASSERT_FALSE(sys::mkdirAll(dir, 0700));
  round();
  EXPECT_EQ(get(p), R"({"version":"0.1.13","pid":4242,"started":100,"last_request":300})");
}

}  // namespace
}  // namespace orv::host
