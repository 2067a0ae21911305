#include "internal/orvagent/server/session.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// Threads of this process now (Linux).
size_t processThreads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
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
  size_t before = processThreads();
  constexpr uint32_t kCycles = 40;
  for (uint32_t i = 1; i <= kCycles; ++i) {
    ASSERT_TRUE(c.openSession(i)) << i;
    c.exec(i, "collect");
    ASSERT_EQ(c.next()[0], ssh::kMsgChannelSuccess) << i;  // the command runs
    Writer w;
    w.u8(ssh::kMsgChannelClose).u32(c.ids[i]);
    c.send(w);
    // Our CLOSE answers it; the channel (and its place) is free again.
    for (Bytes m = c.next(); m[0] != ssh::kMsgChannelClose; m = c.next())
      ASSERT_NE(m[0], 0) << "no CLOSE for channel " << i;
  }
  size_t after = processThreads();
  EXPECT_LE(after, before + size_t(kMaxSessions))
      << "session tasks still running after their channels closed: " << after - before;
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
