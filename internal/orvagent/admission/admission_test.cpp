#include "internal/orvagent/admission/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace orv;
using namespace orv::agent;
using namespace std::chrono_literals;

namespace {

const AdmitTime T0 = AdmitTime{} + 10000h;

Peer at(const std::string& addr) {
  return peerOf(addr.find(':') == std::string::npos ? addr + ":4000" : "[" + addr + "]:4000");
}

// A from= list naming 10.0.0.0/8 and one link-local address on zone eth0.
bool listedHere(const IPAddr& a) {
  if (IPPrefix::parse("10.0.0.0/8")->contains(a)) return true;
  return a == IPAddr::parse("fe80::7%eth0").value();
}

}  // namespace

TEST(Admission, HandshakeTimeByBudget) {
  struct Case {
    const char* name;
    std::string addr;
    bool good;
    Duration serverTimeout;
    Duration want;
  } cases[] = {
      {"unknown", "192.0.2.1", false, 10s, 3s},
      {"unknown, short server time-out", "192.0.2.1", false, 2s, 2s},
      {"unknown, default server time-out", "192.0.2.1", false, 0s, 3s},
      {"good", "192.0.2.1", true, 10s, 10s},
      {"good, default server time-out", "192.0.2.1", true, -1s, 10s},
      {"listed", "10.1.2.3", false, 10s, 10s},
      {"listed as mapped address", "::ffff:10.1.2.3", false, 10s, 10s},
      {"listed with its zone", "fe80::7%eth0", false, 10s, 10s},
      {"other zone not listed", "fe80::7%eth1", false, 10s, 3s},
  };
  for (auto& c : cases) {
    Admission adm(listedHere, c.serverTimeout);
    Peer p = at(c.addr);
    if (c.good) adm.ok(p.ip, T0);
    auto a = adm.admit(p, {}, T0 + 1s);
    ASSERT_TRUE(a.slot) << c.name;
    EXPECT_EQ(a.handshakeTime, c.want) << c.name;
    EXPECT_EQ(a.slot->known(), c.good) << c.name;
    EXPECT_EQ(a.slot->listed(), c.want == 10s && !c.good) << c.name;
  }
}

TEST(Admission, ListedPeersHaveTheirOwnRoomThenCompete) {
  Admission adm(listedHere, 10s);
  std::vector<SlotPtr> held;
  for (int i = 1; i <= 8; i++) {
    auto a = adm.admit(at("192.0.2." + std::to_string(i)), {}, T0);
    ASSERT_TRUE(a.slot);
    held.push_back(a.slot);
  }
  // Eight unknown handshakes pending: strangers are turned away ...
  EXPECT_FALSE(adm.admit(at("198.51.100.1"), {}, T0).slot);
  // ... but a listed address still gets in, with the full time.
  for (int i = 1; i <= 8; i++) {
    auto a = adm.admit(at("10.0." + std::to_string(i) + ".1"), {}, T0);
    ASSERT_TRUE(a.slot) << i;
    EXPECT_EQ(a.handshakeTime, 10s);
    held.push_back(a.slot);
  }
  // The listed budget is full: a listed address competes for the unknown one.
  EXPECT_FALSE(adm.admit(at("10.0.99.1"), {}, T0).slot);
  adm.release(held[0]);
  auto a = adm.admit(at("10.0.99.1"), {}, T0);
  ASSERT_TRUE(a.slot);
  EXPECT_FALSE(a.slot->listed());
  EXPECT_EQ(a.handshakeTime, 3s);
}

TEST(Admission, NotListedWithoutAddressOrKeyStore) {
  int asked = 0;
  Admission adm([&](const IPAddr&) { return ++asked, true; }, 10s);
  auto a = adm.admit(peerOf("not-an-address"), {}, T0);
  ASSERT_TRUE(a.slot);
  EXPECT_EQ(a.handshakeTime, 3s);
  EXPECT_EQ(asked, 0);
  Admission none(nullptr, 10s);
  EXPECT_EQ(none.admit(at("10.0.0.1"), {}, T0).handshakeTime, 3s);
}

// The calls in the order the server makes them, over a peer's life.
TEST(Admission, FailuresThenLogin) {
  Admission adm(nullptr, 10s);
  Peer p = at("203.0.113.5");
  AdmitTime now = T0;
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(adm.refused(p, now)) << i;
    auto a = adm.admit(p, {}, now);
    ASSERT_TRUE(a.slot);
    adm.release(a.slot);   // handshake over ...
    adm.failPeer(p, now);  // ... and failed
    now += 1s;
  }
  EXPECT_TRUE(adm.refused(p, now));
  now += 60s;
  ASSERT_FALSE(adm.refused(p, now));
  auto a = adm.admit(p, {}, now);
  adm.release(a.slot);
  adm.ok(p.ip, now);
  EXPECT_EQ(adm.gate().counts(), PreAuthGate::Counts{});
  // Good now: full time, its own budget, not charged.
  auto b = adm.admit(p, {}, now + 1s);
  EXPECT_TRUE(b.slot->known());
  EXPECT_EQ(b.handshakeTime, 10s);
  adm.release(b.slot);
  for (int i = 0; i < 10; i++) adm.failPeer(p, now + 2s);
  EXPECT_FALSE(adm.refused(p, now + 2s));
}

// The accept loop and many connection tasks share one Admission: whatever the
// interleaving, every slot is accounted for and given back exactly once.
TEST(Admission, SharedByManyTasks) {
  Admission adm(listedHere, 10s);
  Peer good = at("192.0.2.200");
  adm.ok(good.ip, T0);
  std::atomic<int> admitted{0}, pushedOut{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 3000; i++) {
        AdmitTime now = T0 + std::chrono::milliseconds(i);
        Peer p = i % 3 == 0   ? good
                 : i % 3 == 1 ? at("10.0." + std::to_string(t) + "." + std::to_string(i % 7))
                              : at("2001:db8:" + std::to_string(t) + "::" + std::to_string(i % 5));
        if (adm.refused(p, now)) continue;
        auto a = adm.admit(
            p, [&] { pushedOut++; }, now);
        if (!a.slot) continue;
        admitted++;
        if (i % 11 == 0) std::this_thread::yield();
        adm.release(a.slot);
        if (i % 2)
          adm.failPeer(p, now);
        else
          adm.ok(p.ip, now);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(adm.gate().counts(), PreAuthGate::Counts{});
  EXPECT_LE(adm.limiter().failEntries(), kFailTableMax);
}
