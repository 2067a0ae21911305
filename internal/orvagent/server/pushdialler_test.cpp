#include "internal/orvagent/push/push.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/logrecords_test.h"
#include "internal/base/crypto.h"
#include "internal/orvagent/server/testserver_test.h"
#include "internal/ssh/fake/fake_transport.h"
#include "internal/ssh/userauth.h"
#include "internal/ssh/wire.h"
#include "internal/sys/fake/clock.h"
#include "internal/sys/fake/tempdir.h"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "abcdefghij0123456789";

using Records = LogRecords;

// Real time, except that retry waits (anything shorter than an hour) are
// only recorded: a wait returns at once until `limit` waits were seen, and
// then holds until the server closes. The key sweep (an hour here) sleeps
// for real.
class StepClock : public sys::Clock {
 public:
  explicit StepClock(size_t limit) : limit_(limit) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  SteadyClock::time_point steady() const override { return SteadyClock::now(); }
  bool sleep(Duration d, const Context& ctx) const override {
    if (d >= 1h) {
      std::lock_guard lk(mu_);
      longSleeps_++;
    }
    if (d >= 1h) return ctx.sleepFor(d);
    bool hold;
    {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
      hold = waits_.size() >= limit_;
      cv_.notify_all();
    }
    if (hold) {
      ctx.wait();
      return true;
    }
    return ctx.done();
  }
  // The waits so far, once n were seen (or what there is after 10 s).
  std::vector<Duration> waits(size_t n) const {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return waits_.size() >= n; });
    return waits_;
  }
  int longSleeps() const {
    std::lock_guard lk(mu_);
    return longSleeps_;
  }
  // Waits (at most 3 s) until at least n long sleeps began.
  int waitLongSleeps(int n) const {
    auto end = SteadyClock::now() + 3s;
    while (longSleeps() < n && SteadyClock::now() < end) std::this_thread::sleep_for(5ms);
    return longSleeps();
  }

 private:
  size_t limit_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Duration> waits_;
  mutable int longSleeps_ = 0;
};

// The real clock, telling which waits began.
class WatchedClock : public sys::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  SteadyClock::time_point steady() const override { return SteadyClock::now(); }
  bool sleep(Duration d, const Context& ctx) const override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
      cv_.notify_all();
    }
    return ctx.sleepFor(d);
  }
  // Waits (at most 5 s) until a wait of d began.
  bool waitSleep(Duration d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return std::ranges::find(sleeps_, d) != sleeps_.end(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Duration> sleeps_;
};

// The steps push attempts reached (PushTuning::reached), to wait on one.
struct Steps {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PushStep> seen;
  std::function<void(PushStep)> hook() {
    return [this](PushStep s) {
      std::lock_guard lk(mu);
      seen.push_back(s);
      cv.notify_all();
    };
  }
  // Waits (at most 5 s) until an attempt reached s.
  bool waitFor(PushStep s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return std::ranges::find(seen, s) != seen.end(); });
  }
};

// The node side of the push protocol on a loopback port. Each connection
// reads the hello line and then follows the next step of the plan (the last
// step repeats).
enum class Step {
  Close,       // close after the hello
  Wrong,       // answer "X"
  WaitClose,   // "W", then close
  WaitSilent,  // "W", then nothing
  Silent,      // no answer at all
  WaitWrong,   // "W", then "Q"
  Start,       // "W", "S", then nothing (an SSH client that never speaks)
};

class Node {
 public:
  explicit Node(std::vector<Step> plan) : plan_(plan.begin(), plan.end()) {
    auto l = sys::Listener::listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    ln_ = std::move(*l);
    thread_ = std::thread([this] { loop(); });
  }
  ~Node() {
    stop_.cancel();
    ln_.close();
    thread_.join();
  }
  std::string addr() const { return ln_.addr(); }
  std::vector<std::string> hellos() {
    std::lock_guard lk(mu_);
    return hellos_;
  }
  // Waits until n connections arrived.
  bool waitConns(size_t n, Duration limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return hellos_.size() >= n; });
  }
  // Waits until a hello that holds part arrived.
  bool waitHello(const std::string& part, Duration limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& h : hellos_)
        if (h.find(part) != std::string::npos) return true;
      return false;
    });
  }

 private:
  void loop() {
    for (;;) {
      auto s = ln_.accept(stop_);
      if (!s) return;
      Step step;
      {
        std::lock_guard lk(mu_);
        step = plan_.front();
        if (plan_.size() > 1) plan_.pop_front();
      }
      std::string line;
      Context t = stop_.withTimeout(3s);
      uint8_t c = 0;
      while (line.size() < 200) {
        auto r = s->read(std::span<uint8_t>(&c, 1), t);
        if (!r || *r == 0) break;
        line += char(c);
        if (c == '\n') break;
      }
      auto say = [&](const char* b) { (void)s->writeAll(asBytes(std::string_view(b)), t); };
      switch (step) {
        case Step::Close:
          break;
        case Step::Wrong:
          say("X");
          break;
        case Step::WaitClose:
          say("W");
          break;
        case Step::WaitWrong:
          say("WQ");
          break;
        case Step::WaitSilent:
          say("W");
          break;
        case Step::Start:
          say("WS");
          break;
        case Step::Silent:
          break;
      }
      bool keep = step == Step::WaitSilent || step == Step::Silent || step == Step::Start;
      std::lock_guard lk(mu_);
      hellos_.push_back(line);
      if (keep) held_.push_back(std::move(*s));
      cv_.notify_all();
    }
  }

  sys::Listener ln_;
  Context stop_ = Context::background().withCancel();
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> plan_;
  std::vector<std::string> hellos_;
  std::vector<sys::Socket> held_;
};

struct Fixture {
  sys::TempDir dir;
  Records rec;
  std::shared_ptr<StepClock> clock;
  std::unique_ptr<Server> srv;
  ssh::PrivateKey user = *ssh::PrivateKey::generateEd25519("node");

  explicit Fixture(size_t waits = 50, std::function<void(Config&)> tweak = {})
      : clock(std::make_shared<StepClock>(waits)) {
    cryptoInit();
    std::string keys = dir.path() + "/keys";
    FILE* f = std::fopen(keys.c_str(), "w");
    std::string line = user.publicKey().authorizedKey() + " node\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    Config c;
    c.HostKey = *ssh::PrivateKey::generateEd25519("host");
    c.KeysFile = keys;
    c.Logger = rec.logger();
    c.Clock = clock;
    c.RevokeEvery = 1h;
    c.Push.random = [] { return uint64_t(1) << 63; };  // spread factor exactly 1
    if (tweak) tweak(c);
    srv = std::move(*Server::New(std::move(c)));
  }

  // Runs Push on a task of its own.
  std::future<Error> push(const std::string& addr, const std::string& token = kToken) {
    return std::async(std::launch::async, [this, addr, token] { return srv->Push(token, addr); });
  }
  // Closes the server; the push task must end promptly with server closed.
  void closeAndExpectEnd(std::future<Error>& task) {
    auto t0 = SteadyClock::now();
    srv->Close();
    ASSERT_EQ(task.wait_for(3s), std::future_status::ready);
    EXPECT_LT(SteadyClock::now() - t0, 3s);
    EXPECT_TRUE(task.get().is(errServerClosed()));
  }
};

std::vector<int64_t> inSeconds(const std::vector<Duration>& ds) {
  std::vector<int64_t> out;
  for (auto d : ds) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  return out;
}

// --- the pieces ---

TEST(PushPieces, HelloLine) {
  Fixture f;
  std::string fp = f.srv->config().HostKey->publicKey().fingerprint();
  ASSERT_EQ(fp.size(), 7u + 43u);
  EXPECT_EQ(f.srv->impl().dialler().hello(kToken),
            std::string("ORVPUSH1 ") + kToken + " " + fp + "\n");
}

TEST(PushPieces, InvalidTargetAndClosedServer) {
  Fixture f;
  for (auto [token, addr] : std::vector<std::pair<std::string, std::string>>{
           {"short", "127.0.0.1:1"},
           {"ABCDEFGHIJ0123456789", "127.0.0.1:1"},
           {std::string(65, 'a'), "127.0.0.1:1"},
           {kToken, ""},
       }) {
    Error e = f.srv->Push(token, addr);
    EXPECT_TRUE(e.is(errInvalidPushTarget())) << token << " " << addr;
    EXPECT_EQ(e.text(), "orvik-agent: invalid push target");
  }
  f.srv->Close();
  EXPECT_TRUE(f.srv->Push(kToken, "127.0.0.1:1").is(errServerClosed()));
}

// --- the loop: delays, outcomes, logging ---

TEST(PushLoop, FailuresDoubleTheDelayUpToTheMaximum) {
  Fixture f(9);  // defaults: 5 s first, 300 s at most
  Node node({Step::Close});
  auto task = f.push(node.addr());
  auto waits = f.clock->waits(9);
  EXPECT_EQ(inSeconds(waits), (std::vector<int64_t>{5000, 10000, 20000, 40000, 80000, 160000,
                                                    300000, 300000, 300000}));
  f.closeAndExpectEnd(task);
  // The hello carries the token and the host key's fingerprint.
  std::string fp = f.srv->config().HostKey->publicKey().fingerprint();
  ASSERT_FALSE(node.hellos().empty());
  EXPECT_EQ(node.hellos()[0], std::string("ORVPUSH1 ") + kToken + " " + fp + "\n");
}

TEST(PushLoop, AcceptedAttemptsResetTheDelay) {
  // Failures, then a node that accepted and went away, then failures again.
  Fixture f(7, [](Config& c) {
    c.PushRetryMin = 2s;
    c.PushRetryMax = 7s;
  });
  Node node({Step::Close, Step::Wrong, Step::WaitClose, Step::WaitClose, Step::Close, Step::Close,
             Step::Close});
  auto task = f.push(node.addr());
  EXPECT_EQ(inSeconds(f.clock->waits(7)),
            (std::vector<int64_t>{2000, 4000, 2000, 2000, 2000, 4000, 7000}));
  f.closeAndExpectEnd(task);
}

TEST(PushLoop, MaximumBelowMinimumIsRaised) {
  Fixture f(3, [](Config& c) {
    c.PushRetryMin = 3s;
    c.PushRetryMax = 1s;
  });
  Node node({Step::Close});
  auto task = f.push(node.addr());
  EXPECT_EQ(inSeconds(f.clock->waits(3)), (std::vector<int64_t>{3000, 3000, 3000}));
  f.closeAndExpectEnd(task);
}

TEST(PushLoop, RetryWaitIsSpreadByTheRandomSource) {
  std::atomic<int> n{0};
  Fixture f(2, [&](Config& c) {
    c.Push.random = [&n]() -> uint64_t { return n++ == 0 ? 0 : ~uint64_t(0); };
  });
  Node node({Step::Close});
  auto task = f.push(node.addr());
  auto waits = f.clock->waits(2);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 4s);         // 5 s times 0.8
  EXPECT_GT(waits[1], 12s - 1ms);  // 10 s times just under 1.2
  EXPECT_LT(waits[1], 12s);
  f.closeAndExpectEnd(task);
}

// Every failure text; a lasting one is a warning once and then debug; the
// token is in no record.
TEST(PushLoop, FailureTextsAndLastingFailures) {
  Fixture f(9, [](Config& c) { c.Push.helloTimeout = 200ms; });
  Node node({Step::Close, Step::Close, Step::Close, Step::Wrong, Step::WaitWrong, Step::WaitClose,
             Step::Wrong, Step::Silent, Step::Silent});
  auto task = f.push(node.addr());
  f.clock->waits(9);
  f.closeAndExpectEnd(task);

  const std::string msg = "msg=\"orvik-agent: push connection failed\" node=" + node.addr();
  const std::string notAcc =
      " err=\"node did not accept the connection (unknown token or node not ready)\"\n";
  const std::string wrong = " err=\"node sent an unexpected answer\"\n";
  std::vector<std::string> got;
  for (auto& l : f.rec.with("push connection failed")) {
    size_t at = l.find(" level=");
    got.push_back(l.substr(at + 1));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "level=WARN " + msg + notAcc,
                     "level=DEBUG " + msg + notAcc,
                     "level=DEBUG " + msg + notAcc,
                     "level=WARN " + msg + wrong,
                     "level=DEBUG " + msg + wrong,  // "W", then a wrong second byte
                     // accepted: the last text is forgotten
                     "level=WARN " + msg + wrong,
                     "level=WARN " + msg + notAcc,  // silence until the hello time-out
                     "level=DEBUG " + msg + notAcc,
                 }));
  for (auto& l : f.rec.all()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST(PushLoop, DialFailureIsTheSystemError) {
  // A port that was free a moment ago: the connection is refused.
  std::string addr;
  {
    auto l = sys::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr = l->addr();
  }
  Fixture f(2);
  auto task = f.push(addr);
  EXPECT_EQ(inSeconds(f.clock->waits(2)), (std::vector<int64_t>{5000, 10000}));
  f.closeAndExpectEnd(task);
  auto warns = f.rec.with("level=WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("err=\"dial tcp " + addr + ": "), std::string::npos) << warns[0];
  EXPECT_EQ(f.rec.with("level=DEBUG msg=\"orvik-agent: push connection failed\"").size(), 1u);
}

TEST(PushLoop, NodeSilentAfterAcceptingIsGivenUpAndRetriedSoon) {
  Fixture f(2, [](Config& c) { c.Push.startTimeout = 100ms; });
  Node node({Step::WaitSilent});
  auto task = f.push(node.addr());
  EXPECT_EQ(inSeconds(f.clock->waits(2)), (std::vector<int64_t>{5000, 5000}));
  f.closeAndExpectEnd(task);
  EXPECT_TRUE(f.rec.with("push connection failed").empty());
}

TEST(PushLoop, PushStartsTheKeySweep) {
  Fixture f;
  Node node({Step::Close});
  EXPECT_EQ(f.clock->longSleeps(), 0);
  auto task = f.push(node.addr());
  EXPECT_EQ(f.clock->waitLongSleeps(1), 1);
  const std::string other = "zzzzzzzzzz0123456789";
  auto second = f.push(node.addr(), other);  // started once only
  ASSERT_TRUE(node.waitHello(other));
  EXPECT_EQ(f.clock->longSleeps(), 1);
  f.closeAndExpectEnd(task);
  EXPECT_TRUE(second.get().is(errServerClosed()));
}

// Targets share nothing: a node that never answers does not hold another up.
TEST(PushLoop, TargetsRunSideBySide) {
  Fixture f(1000, [](Config& c) { c.Push.helloTimeout = 1h; });
  Node silent({Step::Silent});
  Node closing({Step::Close});
  auto a = f.push(silent.addr());
  ASSERT_TRUE(silent.waitConns(1));
  auto b = f.push(closing.addr());
  EXPECT_TRUE(closing.waitConns(3));
  f.closeAndExpectEnd(a);
  EXPECT_TRUE(b.get().is(errServerClosed()));
}

// --- closing the server ends a target in every state ---

#ifndef _WIN32
// A listener whose accept queue is full: a dial to it hangs.
struct FullListener {
  int ls = -1, filler = -1;
  std::string addr;
  FullListener() {
    ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(ls, 0), 0);
    EXPECT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &n), 0);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    filler = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~FullListener() {
    ::close(filler);
    ::close(ls);
  }
};
#endif

TEST(PushClose, EndsEveryState) {
  struct Case {
    const char* name;
    Step step;
    PushStep wait;  // where the attempt then waits
  } cases[] = {
      {"waiting for W", Step::Silent, PushStep::FirstByte},
      {"waiting for S", Step::WaitSilent, PushStep::Start},
      {"in the SSH handshake", Step::Start, PushStep::Handshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Steps steps;
    Fixture f(1000, [&](Config& cfg) {
      cfg.HandshakeTimeout = 1h;
      cfg.Push.reached = steps.hook();
    });
    Node node({c.step});
    auto task = f.push(node.addr());
    ASSERT_TRUE(steps.waitFor(c.wait));
    f.closeAndExpectEnd(task);
    EXPECT_TRUE(f.rec.with("push connection failed").empty());
  }
  {
    SCOPED_TRACE("retry wait");
    // The real clock: the first wait is an hour.
    auto clock = std::make_shared<WatchedClock>();
    Config c;
    c.HostKey = *ssh::PrivateKey::generateEd25519("host");
    c.KeysFile = "/nonexistent/keys";
    c.Clock = clock;
    c.RevokeEvery = 2h;
    c.PushRetryMin = 1h;
    c.PushRetryMax = 1h;
    c.Push.random = [] { return uint64_t(1) << 63; };  // spread factor exactly 1
    auto srv = std::move(*Server::New(std::move(c)));
    Node node({Step::Close});
    auto task = std::async(std::launch::async, [&] { return srv->Push(kToken, node.addr()); });
    ASSERT_TRUE(clock->waitSleep(1h));
    auto t0 = SteadyClock::now();
    srv->Close();
    ASSERT_EQ(task.wait_for(3s), std::future_status::ready);
    EXPECT_LT(SteadyClock::now() - t0, 3s);
    EXPECT_TRUE(task.get().is(errServerClosed()));
  }
}

TEST(PushClose, EndsADial) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows refuses a connection to a full accept queue at once, so no dial "
                  "hangs to be ended";
#else
  FullListener full;
  Steps steps;
  Fixture f(1000, [&](Config& cfg) {
    cfg.Push.dialTimeout = 1h;
    cfg.Push.reached = steps.hook();
  });
  auto task = f.push(full.addr);
  ASSERT_TRUE(steps.waitFor(PushStep::Dial));
  ASSERT_EQ(task.wait_for(0s), std::future_status::timeout);
  f.closeAndExpectEnd(task);
  EXPECT_TRUE(f.rec.with("push connection failed").empty());
#endif
}

// --- keepalive on a logged-in push connection ---

// A logged-in push connection over a fake transport, served by the
// server's connection code; the test plays the node.
struct LoggedIn : srvtest::Client {
  explicit LoggedIn(Fixture& f) : Client(f.user, f.srv->impl(), "192.0.2.7:50000", true) {
    // Logged in: the connection's timers run from here.
    EXPECT_TRUE(f.rec.waitFor("orvik-agent: connected"));
  }

  // The next keepalive request; false when none came in time.
  bool nextKeepalive(std::chrono::milliseconds limit = 3000ms) {
    auto m = wire->take(limit);
    if (!m) return false;
    ssh::Reader r(ByteView(*m).subspan(1));
    std::string type;
    bool want = false;
    EXPECT_EQ((*m)[0], ssh::kMsgGlobalRequest);
    EXPECT_TRUE(r.text(type) && r.boolean(want));
    EXPECT_EQ(type, "keepalive@openssh.com");
    EXPECT_TRUE(want);
    EXPECT_TRUE(r.rest().empty());
    return true;
  }
  void reply(bool ok) {
    wire->push(Bytes{uint8_t(ok ? ssh::kMsgRequestSuccess : ssh::kMsgRequestFailure)});
  }
};

// The keepalive runs on the connection's timers, here on a test clock.
struct KeepaliveCase {
  std::shared_ptr<sys::FakeClock> clock = std::make_shared<sys::FakeClock>();
  Fixture f;
  LoggedIn li;
  explicit KeepaliveCase(Duration every)
      : f(1000,
          [this, every](Config& c) {
            c.Clock = clock;
            c.Push.keepaliveEvery = every;
          }),
        li(f) {}
};

TEST(PushKeepalive, AnswersOfEitherKindKeepTheConnection) {
  KeepaliveCase k(30s);
  for (bool ok : {false, true, false}) {
    // Not before the interval (which gives the connection time to take the
    // last reply, too).
    EXPECT_FALSE(k.li.nextKeepalive(100ms));
    k.clock->advance(30s);
    ASSERT_TRUE(k.li.nextKeepalive());
    k.li.reply(ok);
  }
  EXPECT_FALSE(k.li.wire->waitClosed(100ms));
  EXPECT_FALSE(k.li.done);
  EXPECT_TRUE(k.f.rec.with("keepalive").empty());
}

TEST(PushKeepalive, SilentNodeLosesTheConnection) {
  struct Case {
    const char* name;
    bool stallWrites;  // a node that stopped reading: the request cannot even be sent
  } cases[] = {{"no reply", false}, {"no reading", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepaliveCase k(50s);  // the reply wait is then 15 s
    if (c.stallWrites) k.li.wire->stall(true);
    k.clock->advance(50s);
    if (!c.stallWrites) {
      ASSERT_TRUE(k.li.nextKeepalive());
    } else {
      EXPECT_FALSE(k.f.rec.waitFor("push connection lost", 100ms));
    }
    k.clock->advance(14s);
    EXPECT_FALSE(k.f.rec.waitFor("push connection lost", 100ms));
    k.clock->advance(1s);  // the interval, then the reply wait
    ASSERT_TRUE(k.f.rec.waitFor("push connection lost"));
    EXPECT_TRUE(k.li.wire->waitClosed());
    auto lost = k.f.rec.with("push connection lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(
        lost[0].find("level=INFO msg=\"orvik-agent: push connection lost (no keepalive answer)\" "
                     "remote=192.0.2.7:50000\n"),
        std::string::npos)
        << lost[0];
  }
}

TEST(PushKeepalive, ConnectionThatEndsByItselfIsNotReported) {
  KeepaliveCase k(30s);
  k.clock->advance(30s);
  ASSERT_TRUE(k.li.nextKeepalive());
  k.li.wire->hangUp();  // the node goes away before it answers
  k.li.serving.join();
  EXPECT_TRUE(k.f.rec.with("keepalive").empty());
}

}  // namespace
}  // namespace orv::agent
