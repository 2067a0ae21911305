#include "internal/orvagent/admission/gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace orv;
using namespace orv::agent;
using namespace std::chrono_literals;

namespace {

const AdmitTime T0 = AdmitTime{} + 10000h;

Peer at(const std::string& addr) {
  return peerOf(addr.find(':') == std::string::npos ? addr + ":4000" : "[" + addr + "]:4000");
}

}  // namespace

TEST(PreAuthGate, UnknownBudgets) {
  // Each case fills the gate with pending handshakes, then asks for one more.
  struct Case {
    const char* name;
    std::vector<std::string> pending;
    std::string next;
    bool admitted;
  } cases[] = {
      {"three per address", {"192.0.2.1", "192.0.2.1", "192.0.2.1"}, "192.0.2.1", false},
      {"other address free", {"192.0.2.1", "192.0.2.1", "192.0.2.1"}, "192.0.2.2", true},
      {"eight in total",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7",
        "192.0.2.8"},
       "198.51.100.1",
       false},
      {"seven in total",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7"},
       "198.51.100.1",
       true},
      {"three per /64",
       {"2001:db8:1:1::1", "2001:db8:1:1::2", "2001:db8:1:1::3"},
       "2001:db8:1:1::4",
       false},
      {"four per /48",
       {"2001:db8:1:1::1", "2001:db8:1:2::1", "2001:db8:1:3::1", "2001:db8:1:4::1"},
       "2001:db8:1:5::1",
       false},
      {"other /48 free",
       {"2001:db8:1:1::1", "2001:db8:1:2::1", "2001:db8:1:3::1", "2001:db8:1:4::1"},
       "2001:db8:2:5::1",
       true},
      {"mapped is IPv4", {"::ffff:192.0.2.1", "192.0.2.1", "::ffff:192.0.2.1"}, "192.0.2.1", false},
  };
  for (auto& c : cases) {
    PreAuthGate g;
    std::vector<SlotPtr> held;
    for (auto& a : c.pending) {
      held.push_back(g.acquire(at(a), false, {}, T0));
      ASSERT_TRUE(held.back()) << c.name << " " << a;
    }
    EXPECT_EQ(bool(g.acquire(at(c.next), false, {}, T0)), c.admitted) << c.name;
  }
}

TEST(PreAuthGate, ReleaseFreesAndForgets) {
  PreAuthGate g;
  auto a = g.acquire(at("2001:db8:1:1::1"), false, {}, T0);
  auto b = g.acquire(at("2001:db8:1:1::2"), false, {}, T0);
  auto c = g.acquire(at("2001:db8:1:1::3"), false, {}, T0);
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(g.acquire(at("2001:db8:1:1::4"), false, {}, T0));
  g.release(a);
  g.release(a);  // a second release changes nothing
  g.release(nullptr);
  EXPECT_EQ(g.counts().total, 2);
  auto d = g.acquire(at("2001:db8:1:1::4"), false, {}, T0);
  EXPECT_TRUE(d);
  EXPECT_FALSE(g.acquire(at("2001:db8:1:1::5"), false, {}, T0));
  for (auto& s : {b, c, d}) g.release(s);
  // Counters that fall to zero leave no table entry behind.
  EXPECT_EQ(g.counts(), PreAuthGate::Counts{});
}

TEST(PreAuthGate, ListedBudget) {
  PreAuthGate g;
  std::vector<SlotPtr> held;
  // Four per network, eight in total, apart from the unknown budget.
  for (int i = 0; i < 4; i++) held.push_back(g.acquireListed(at("10.0.0.1"), {}, T0));
  EXPECT_FALSE(g.acquireListed(at("10.0.0.1"), {}, T0));
  for (int i = 2; i < 6; i++)
    held.push_back(g.acquireListed(at("10.0.0." + std::to_string(i)), {}, T0));
  EXPECT_FALSE(g.acquireListed(at("10.0.0.9"), {}, T0));
  for (auto& s : held) ASSERT_TRUE(s);
  EXPECT_EQ(g.counts().listedTotal, 8);
  EXPECT_EQ(g.counts().total, 0);
  EXPECT_TRUE(g.acquire(at("10.0.0.9"), false, {}, T0));
  g.release(held[0]);
  EXPECT_TRUE(g.acquireListed(at("10.0.0.1"), {}, T0));
  EXPECT_TRUE(held[0]->listed());
}

TEST(PreAuthGate, GoodPeerPushesOutItsOldest) {
  struct Case {
    Duration oldestAge;
    bool admitted;
  } cases[] = {{3s, true}, {2s, true}, {1999ms, false}, {1s, false}};
  for (auto& c : cases) {
    PreAuthGate g;
    Peer p = at("192.0.2.50");
    std::vector<int> closed;
    std::vector<SlotPtr> held;
    AdmitTime now = T0 + 1h;
    for (int i = 0; i < kKnownPerAddr; i++)
      held.push_back(g.acquire(
          p, true, [&closed, i] { closed.push_back(i); }, now - c.oldestAge + i * 1ms));
    for (auto& s : held) ASSERT_TRUE(s);
    auto s = g.acquire(
        p, true, [] {}, now);
    EXPECT_EQ(bool(s), c.admitted) << c.oldestAge.count();
    EXPECT_EQ(g.pendingOf(p.ip), kKnownPerAddr);
    if (c.admitted) {
      EXPECT_EQ(closed, std::vector<int>{0});
      // The pushed-out slot is already given back: its owner's release is a no-op.
      g.release(held[0]);
      EXPECT_EQ(g.counts().knownTotal, kKnownPerAddr);
      // The others keep their order: the next push-out takes the second oldest.
      auto t = g.acquire(p, true, {}, now + 10s);
      EXPECT_TRUE(t);
      EXPECT_EQ(closed, (std::vector<int>{0, 1}));
    } else {
      EXPECT_TRUE(closed.empty());
    }
  }
  // Other addresses are not touched by one address's limit.
  PreAuthGate g;
  for (int i = 0; i < kKnownPerAddr; i++) ASSERT_TRUE(g.acquire(at("192.0.2.50"), true, {}, T0));
  EXPECT_TRUE(g.acquire(at("192.0.2.51"), true, {}, T0));
  EXPECT_EQ(g.counts().total, 0);
}

TEST(PreAuthGate, GoodPeersTotal) {
  PreAuthGate g;
  std::vector<SlotPtr> held;
  int closed = 0;
  // 32 pending handshakes of good peers, 4 addresses with 8 each.
  for (int a = 0; a < 4; a++)
    for (int i = 0; i < kKnownPerAddr; i++)
      held.push_back(g.acquire(
          at("192.0.2." + std::to_string(a)), true, [&] { closed++; }, T0));
  for (auto& s : held) ASSERT_TRUE(s);
  // A good address with nothing pending cannot push out others' handshakes.
  EXPECT_FALSE(g.acquire(at("192.0.2.9"), true, {}, T0 + 10s));
  // One of the four can, once its oldest is old enough.
  EXPECT_FALSE(g.acquire(at("192.0.2.1"), true, {}, T0 + 1s));
  EXPECT_TRUE(g.acquire(at("192.0.2.1"), true, {}, T0 + 2s));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(g.counts().knownTotal, kKnownTotal);
  // The unknown budget is separate.
  EXPECT_TRUE(g.acquire(at("192.0.2.9"), false, {}, T0));
  for (auto& s : held) g.release(s);
  EXPECT_EQ(g.counts().knownTotal, 1);
  EXPECT_EQ(g.counts().knownKeys, 1u);
}

TEST(PreAuthGate, TablesStayBoundedUnderAnyNumberOfSources) {
  PreAuthGate g;
  std::vector<SlotPtr> held;
  for (int i = 0; i < 100000; i++) {
    char a[64];
    std::snprintf(a, sizeof a, "2001:db8:%x:%x::1", i >> 16, i & 0xffff);
    Peer p = at(a);
    if (auto s = g.acquire(p, false, {}, T0)) held.push_back(s);
    if (auto s = g.acquireListed(p, {}, T0)) held.push_back(s);
  }
  auto c = g.counts();
  EXPECT_EQ(held.size(), size_t(kUnknownTotal + kListedTotal));
  EXPECT_LE(c.perNetKeys + c.perGrpKeys + c.listedNetKeys, size_t(3 * 8));
}
