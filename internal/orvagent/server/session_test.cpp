#include "internal/orvagent/server/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/orvagent/server/testserver_test.h"
#include "internal/sys/fake/clock.h"

namespace orv::agent {
namespace {

using namespace srvtest;

TEST(Session, InfoAnswerAndRequestTime) {
  Fixture f;
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  c.exec(1, "info latest=2.1.0");
  Answer a = c.read();
  ASSERT_EQ(a.replies, std::vector<uint8_t>{ssh::kMsgChannelSuccess});
  EXPECT_EQ(a.out.rfind(
                R"({"v":1,"agent":"orvik-agent","version":"9.9.9","os":"windows","arch":"amd64",)"
                R"("hostname":"host1","platform":"Windows 11 Pro 23H2","kernel":"10.0.22631.4317",)"
                R"("caps":["cpu","mem","local"],"boot":)",
                0),
            0u)
      << a.out;
  EXPECT_EQ(a.out.back(), '\n');
  EXPECT_EQ(a.out.find('\n'), a.out.size() - 1);
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.status, 0u);
  EXPECT_TRUE(a.eof && a.closed);
  Status st = f.srv->status();
  EXPECT_EQ(st.Latest, "2.1.0");
  EXPECT_GT(st.LastRequest, 0);
  EXPECT_TRUE(f.rec.waitFor("orvik-agent: connected"));
  auto conn = f.rec.with("orvik-agent: connected");
  EXPECT_NE(conn[0].find("remote=192.0.2.7:50000 key=" + f.user.publicKey().fingerprint() +
                         " comment=node-a"),
            std::string::npos)
      << conn[0];
}

TEST(Session, RefusedRequestsKeepTheSessionForAnExec) {
  Fixture f;
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  Writer two;
  two.string("info").string("x");
  std::string long1025(1025, 'a');
  Writer big;
  big.string(long1025);
  c.request(1, "pty-req", true);
  c.request(1, "shell", true);
  Writer sub;
  sub.string("sftp");
  c.request(1, "subsystem", true, sub.bytes());
  c.request(1, "env", false);
  c.request(1, "exec", true, two.bytes());  // not one string
  c.request(1, "exec", true, big.bytes());
  c.exec(1, "Info");
  c.exec(1, "collect cpu, mem");
  c.exec(1, "collect " + std::string(33 * 3, 'a'));
  c.exec(1, std::string("info\x1b[31m", 9));
  Answer r = c.replies(9);
  EXPECT_EQ(r.replies, std::vector<uint8_t>(9, ssh::kMsgChannelFailure));
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.closed);
  c.exec(1, "info");
  Answer a = c.read();
  EXPECT_EQ(a.replies, std::vector<uint8_t>{ssh::kMsgChannelSuccess});
  EXPECT_EQ(a.status, 0u);

  EXPECT_EQ(f.rec.with("orvik-agent: request refused").size(), 4u);
  EXPECT_EQ(f.rec.with("type=pty-req").size(), 1u);
  auto refused = f.rec.with("orvik-agent: command refused");
  ASSERT_EQ(refused.size(), 4u);  // the two undecodable or oversized payloads leave no record
  EXPECT_NE(refused[0].find(" cmd=Info"), std::string::npos) << refused[0];
  EXPECT_NE(refused[1].find(" cmd=\"collect cpu, mem\""), std::string::npos) << refused[1];
  EXPECT_NE(refused[3].find(" cmd=info[31m"), std::string::npos) << refused[3];
  EXPECT_EQ(
      refused[0].find(
          "level=WARN msg=\"orvik-agent: command refused\" remote=192.0.2.7:50000 key=SHA256:") !=
          std::string::npos,
      true)
      << refused[0];
}

TEST(Session, LoggedCommandIsCutTo80Bytes) {
  Fixture f;
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  c.exec(1, "x" + std::string(200, 'y'));
  c.replies(1);
  auto refused = f.rec.with("orvik-agent: command refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(" cmd=x" + std::string(79, 'y') + "\n"), std::string::npos)
      << refused[0];
}

// The wait for the exec runs on the server's clock (a test clock here).
TEST(Session, EndsWithoutExecWithinTheHandshakeTime) {
  auto clock = std::make_shared<sys::FakeClock>();
  Fixture f([&](Config& c) {
    c.Clock = clock;
    c.HandshakeTimeout = 10s;
  });
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  c.request(1, "shell", true);
  EXPECT_EQ(c.replies(1).replies, std::vector<uint8_t>{ssh::kMsgChannelFailure});
  clock->advance(9900ms);
  EXPECT_FALSE(c.read(100ms).closed);
  clock->advance(200ms);
  Answer a = c.read();
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.replies, std::vector<uint8_t>{});
  // The connection stays: a new session works.
  ASSERT_TRUE(c.openSession(2));
  c.exec(2, "info");
  EXPECT_EQ(c.read().status, 0u);
}

TEST(Session, RefusedRequestsDoNotRestartTheTimeToTheExec) {
  // Refusals spread over the time: the session still ends one handshake
  // time after it opened, not one after the last refusal.
  auto clock = std::make_shared<sys::FakeClock>();
  Fixture f([&](Config& c) {
    c.Clock = clock;
    c.HandshakeTimeout = 10s;
  });
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  for (int i = 0; i < 3; ++i) {
    if (i > 0) clock->advance(4s);
    c.request(1, "shell", true);
    EXPECT_EQ(c.replies(1).replies, std::vector<uint8_t>{ssh::kMsgChannelFailure});
  }
  clock->advance(1900ms);
  EXPECT_FALSE(c.read(100ms).closed);
  clock->advance(200ms);
  EXPECT_TRUE(c.read().closed);  // 18 s if each refusal had started it again
}

TEST(Session, ChannelLimitsAndTypes) {
  Fixture f;
  Client c(f);
  for (uint32_t i = 1; i <= 4; ++i) ASSERT_TRUE(c.openSession(i)) << i;
  EXPECT_EQ(c.openFailure(5, "session"),
            std::make_pair(uint32_t(4), std::string("too many channels")));
  EXPECT_EQ(c.openFailure(6, "direct-tcpip"),
            std::make_pair(uint32_t(3), std::string("only session channels")));
  EXPECT_EQ(c.openFailure(7, "x11"),
            std::make_pair(uint32_t(3), std::string("only session channels")));
  // One ends: room for another.
  c.exec(1, "info");
  EXPECT_EQ(c.read().status, 0u);
  for (int i = 0; i < 100 && c.openFailure(8, "session").first != 0; ++i)
    std::this_thread::sleep_for(10ms);
}

// The node's CLOSE of channel id, then everything up to our CLOSE of it:
// the messages in between.
std::vector<uint8_t> closeAndDrain(Client& c, uint32_t id) {
  Writer w;
  w.u8(ssh::kMsgChannelClose).u32(c.ids[id]);
  c.send(w);
  std::vector<uint8_t> seen;
  for (Bytes m = c.next(); m[0] != ssh::kMsgChannelClose; m = c.next()) {
    if (m[0] == 0) {
      ADD_FAILURE() << "no CLOSE for channel " << id;
      break;
    }
    seen.push_back(m[0]);
  }
  return seen;
}

// The session limit holds for the work the sessions started, not only for
// their channels: a node that closes each channel right after its exec
// must not leave an unbounded crowd of session tasks (threads) behind.
TEST(Session, ClosedChannelsDoNotLeaveUnboundedSessionTasks) {
  Fixture f([](Config& c) { c.CollectTimeout = 5s; });
  f.collector->setDelay(3s);  // a slow collect: later ones wait for its slot
  Client c(f);
  ASSERT_TRUE(c.openSession(100));
  c.exec(100, "info");
  ASSERT_EQ(c.read().status, 0u);  // one session thread exists and is idle now
  size_t before = f.impl().sessionThreads();
  constexpr uint32_t kCycles = 40;
  for (uint32_t i = 1; i <= kCycles; ++i) {
    ASSERT_TRUE(c.openSession(i)) << i;
    c.exec(i, "collect");
    ASSERT_EQ(c.next()[0], ssh::kMsgChannelSuccess) << i;  // the command runs
    // Our CLOSE answers it, and nothing else comes; the channel (and its
    // place) is free again.
    EXPECT_EQ(closeAndDrain(c, i), std::vector<uint8_t>{}) << i;
  }
  size_t after = f.impl().sessionThreads();
  EXPECT_LE(after, before + size_t(kMaxSessions))
      << "session tasks still running after their channels closed: " << after - before;
}

// A node's CLOSE ends its collect at once, and with it the hold on the one
// collect slot: the next collect runs instead of waiting until "busy".
TEST(Session, ClosingTheChannelEndsItsCollect) {
  Fixture f([](Config& c) { c.CollectTimeout = 10s; });
  f.collector->setDelay(60s);
  Client c(f);
  ASSERT_TRUE(c.openSession(1));
  c.exec(1, "collect");
  ASSERT_EQ(c.next()[0], ssh::kMsgChannelSuccess);
  for (int i = 0; i < 300 && f.collector->seen().empty(); ++i)
    std::this_thread::sleep_for(10ms);  // until it holds the slot
  ASSERT_EQ(f.collector->seen().size(), 1u);
  EXPECT_EQ(closeAndDrain(c, 1), std::vector<uint8_t>{});

  f.collector->setDelay(0s);
  ASSERT_TRUE(c.openSession(2));
  c.exec(2, "collect cpu");
  Answer a = c.read();
  EXPECT_EQ(a.status, 0u) << a.err;
  EXPECT_NE(a.out.find(R"("uptime":42)"), std::string::npos) << a.out;
  EXPECT_EQ(f.collector->seen().size(), 2u);
}

// Tasks that cannot end at once (a host query that ignores every token)
// keep their threads; sessions the node opens meanwhile get a channel, as
// the node closed the others, and wait for a thread instead of starting
// one: never more than kMaxSessions per connection.
TEST(Session, SessionsWaitForTheThreadsOfClosedOnes) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int held = 0;
  };
  auto gate = std::make_shared<Gate>();
  Fixture f([gate](Config& c) {
    c.HostFacts = [gate] {
      std::unique_lock lk(gate->mu);
      gate->held++;
      gate->cv.notify_all();
      gate->cv.wait(lk, [&] { return gate->open; });
      return win11Facts();
    };
  });
  Client c(f);
  // Lets the held queries go however the test ends: the connection waits
  // for its sessions.
  struct Opener {
    std::shared_ptr<Gate> g;
    void operator()() {
      std::lock_guard lk(g->mu);
      g->open = true;
      g->cv.notify_all();
    }
    ~Opener() { (*this)(); }
  } opener{gate};

  constexpr uint32_t kCycles = 10;
  for (uint32_t i = 1; i <= kCycles; ++i) {
    ASSERT_TRUE(c.openSession(i)) << i;
    c.exec(i, "info");
    // The first ones run and are held; the later ones wait for a thread,
    // so their exec is not answered before the node closes them.
    std::vector<uint8_t> want;
    if (i <= uint32_t(kMaxSessions)) {
      ASSERT_EQ(c.next()[0], ssh::kMsgChannelSuccess) << i;
    }
    EXPECT_EQ(closeAndDrain(c, i), want) << i;
  }
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, 3s, [&] { return gate->held == kMaxSessions; }));
  }
  EXPECT_LE(f.impl().sessionThreads(), size_t(kMaxSessions));

  // Every place is free: four sessions open, and are served once the
  // held tasks end.
  for (uint32_t i = 11; i <= 14; ++i) {
    ASSERT_TRUE(c.openSession(i)) << i;
    c.exec(i, "info");
  }
  EXPECT_EQ(c.next(200ms), Bytes{0});  // nothing yet: no thread is free
  opener();
  int closes = 0, ok = 0;
  while (closes < 4) {
    Bytes m = c.next();
    ASSERT_NE(m[0], 0) << "after " << closes << " answers";
    if (m[0] == ssh::kMsgChannelClose) closes++;
    if (m[0] == ssh::kMsgChannelRequest) ok++;  // exit-status (0, as read() shows elsewhere)
  }
  EXPECT_EQ(ok, 4);
  std::lock_guard lk(gate->mu);
  EXPECT_EQ(gate->held, int(kMaxSessions) + 4);  // the closed waiting ones ran nothing
}

TEST(Session, GlobalRequestsFail) {
  Fixture f;
  Client c(f);
  Writer w;
  w.u8(ssh::kMsgGlobalRequest).string("tcpip-forward").boolean(true).string("0.0.0.0").u32(8080);
  c.send(w);
  EXPECT_EQ(c.next()[0], ssh::kMsgRequestFailure);
}

}  // namespace
}  // namespace orv::agent
