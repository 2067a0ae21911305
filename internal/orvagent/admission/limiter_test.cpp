#include "internal/orvagent/admission/limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

using namespace orv;
using namespace orv::agent;
using namespace std::chrono_literals;

namespace {

// A fixed point far from the clock's epoch, so that "an hour ago" exists.
const AdmitTime T0 = AdmitTime{} + 10000h;

Peer v4(int a, int b, int c, int d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d:4000", a, b, c, d);
  return peerOf(buf);
}

Peer v6(const char* addr) { return peerOf(std::string("[") + addr + "]:4000"); }

}  // namespace

TEST(Limiter, BlocksGrowWithEachFailure) {
  // The block each failure of one address starts; each failure comes right
  // when the block before it ended (or a second later when none ran).
  const Duration blockAfter[] = {0s,    0s,    0s,    0s,    60s,   120s,  4min, 8min,
                                 16min, 30min, 30min, 30min, 30min, 30min, 30min};
  Limiter lim;
  Peer p = v4(192, 0, 2, 1);
  AdmitTime now = T0;
  int n = 0;
  for (Duration block : blockAfter) {
    n++;
    ASSERT_FALSE(lim.refused(p, now)) << "before failure " << n;
    lim.failPeer(p, now);
    if (block == 0s) {
      EXPECT_FALSE(lim.refused(p, now)) << n;
      now += 1s;
      continue;
    }
    EXPECT_TRUE(lim.refused(p, now)) << n;
    EXPECT_TRUE(lim.refused(p, now + block - 1ms)) << n;
    EXPECT_FALSE(lim.refused(p, now + block)) << n;
    now += block;
  }
  // Another address is not touched.
  EXPECT_FALSE(lim.refused(v4(192, 0, 2, 2), now - 1s));
}

TEST(Limiter, FailureCountedWhileBlockedExtendsFromThatFailure) {
  Limiter lim;
  Peer p = v4(198, 51, 100, 1);
  for (int i = 0; i < 5; i++) lim.failPeer(p, T0);
  EXPECT_EQ(lim.state(p.ip)->until, T0 + 60s);
  lim.failPeer(p, T0 + 10s);  // a connection that was admitted earlier fails late
  EXPECT_EQ(lim.state(p.ip)->until, T0 + 10s + 120s);
}

TEST(Limiter, QuietHourStartsNewSeries) {
  struct Case {
    Duration gap;
    int failsAfter;
    bool blocked;
  } cases[] = {
      {61min, 1, false},  // a new series
      {60min, 5, true},   // exactly an hour: still the same series
      {59min, 5, true},
  };
  for (auto& c : cases) {
    Limiter lim;
    Peer p = v4(203, 0, 113, 9);
    for (int i = 0; i < 4; i++) lim.failPeer(p, T0 + i * 1s);
    AdmitTime t = T0 + 3s + c.gap;
    lim.failPeer(p, t);
    EXPECT_EQ(lim.state(p.ip)->fails, c.failsAfter) << c.gap.count();
    EXPECT_EQ(lim.refused(p, t), c.blocked) << c.gap.count();
  }
  // Five silent probes, each within an hour of the one before, block.
  Limiter lim;
  Peer p = v4(203, 0, 113, 10);
  AdmitTime t = T0;
  for (int i = 0; i < 5; i++, t += 59min) lim.failPeer(p, t);
  t -= 59min;
  EXPECT_TRUE(lim.refused(p, t));
  EXPECT_FALSE(lim.refused(p, t + 60s));
}

TEST(Limiter, ChargesIPv6NetworkAndGroup) {
  // Five addresses of one /64, one failure each: the /64 is blocked, so a
  // sixth address there is refused; another /64 of the same /48 is not.
  {
    Limiter lim;
    for (int i = 1; i <= 5; i++)
      lim.failPeer(v6(("2001:db8:1:2::" + std::to_string(i)).c_str()), T0);
    EXPECT_TRUE(lim.refused(v6("2001:db8:1:2::99"), T0));
    EXPECT_FALSE(lim.refused(v6("2001:db8:1:3::1"), T0));
    EXPECT_FALSE(lim.refused(v6("2001:db8:1:2::99"), T0 + 60s));
    EXPECT_EQ(lim.state("grp:2001:db8:1::/48")->fails, 5);
  }
  // 25 failures across 25 different /64s of one /48 block the whole /48 for 60 s.
  {
    Limiter lim;
    for (int i = 0; i < 24; i++) {
      char a[64];
      std::snprintf(a, sizeof a, "2001:db8:7:%x::1", i);
      lim.failPeer(v6(a), T0);
    }
    EXPECT_FALSE(lim.refused(v6("2001:db8:7:ffff::5"), T0));
    lim.failPeer(v6("2001:db8:7:100::1"), T0);
    EXPECT_TRUE(lim.refused(v6("2001:db8:7:ffff::5"), T0));
    EXPECT_TRUE(lim.refused(v6("2001:db8:7:ffff::5"), T0 + 59s));
    EXPECT_FALSE(lim.refused(v6("2001:db8:7:ffff::5"), T0 + 60s));
    EXPECT_FALSE(lim.refused(v6("2001:db8:8::1"), T0));
  }
  // IPv4 has no network or group entries of its own.
  {
    Limiter lim;
    lim.failPeer(v4(10, 0, 0, 1), T0);
    EXPECT_EQ(lim.failEntries(), 1u);
  }
}

TEST(Limiter, GoodAddressIsExemptFor24Hours) {
  Limiter lim;
  Peer p = v6("2001:db8:5:5::1");
  // Blocked on all three levels.
  for (int i = 0; i < 30; i++) lim.failPeer(p, T0);
  ASSERT_TRUE(lim.refused(p, T0));
  lim.ok(p.ip, T0 + 1s);
  // Only the address's own entry goes; the /64 and /48 entries stay.
  EXPECT_FALSE(lim.state(p.ip));
  EXPECT_TRUE(lim.state(p.net));
  EXPECT_TRUE(lim.state(grpKey(p.grp)));
  EXPECT_TRUE(lim.refused(v6("2001:db8:5:5::2"), T0 + 1s));
  // The good address is neither refused nor charged.
  for (int i = 0; i < 10; i++) lim.failPeer(p, T0 + 2s);
  EXPECT_FALSE(lim.refused(p, T0 + 2s));
  EXPECT_FALSE(lim.state(p.ip));
  EXPECT_TRUE(lim.known(p.ip, T0 + 1s + 24h - 1ms));
  // A day after the last login it is an ordinary peer again.
  AdmitTime later = T0 + 1s + 24h;
  EXPECT_FALSE(lim.known(p.ip, later));
  lim.failPeer(p, later);
  EXPECT_EQ(lim.state(p.ip)->fails, 1);
  // A new login renews the day.
  lim.ok(p.ip, later);
  EXPECT_TRUE(lim.known(p.ip, later + 23h));
}

TEST(Limiter, EvictionPrefersStaleThenFewestFailsThenOldest) {
  // Fill the table with old-and-quiet entries: one pass drops them all.
  {
    Limiter lim;
    for (size_t i = 0; i < kFailTableMax; i++)
      lim.failPeer(v4(10, int(i >> 16), int(i >> 8 & 255), int(i & 255)), T0);
    ASSERT_EQ(lim.failEntries(), kFailTableMax);
    lim.failPeer(v4(11, 0, 0, 1), T0 + 61min);
    EXPECT_EQ(lim.failEntries(), 1u);
  }
  // All fresh: the entry with the fewest failures goes; between equals the
  // one whose last failure is oldest. Blocked entries stay.
  {
    Limiter lim;
    Peer blockedPeer = v4(12, 0, 0, 1), twoFails = v4(12, 0, 0, 2), oldest = v4(12, 0, 0, 3);
    for (int i = 0; i < 5; i++) lim.failPeer(blockedPeer, T0);
    lim.failPeer(twoFails, T0);
    lim.failPeer(twoFails, T0);
    lim.failPeer(oldest, T0 + 1s);
    for (size_t i = 3; i < kFailTableMax; i++)
      lim.failPeer(v4(13, int(i >> 16), int(i >> 8 & 255), int(i & 255)), T0 + 2s);
    ASSERT_EQ(lim.failEntries(), kFailTableMax);
    lim.failPeer(v4(14, 0, 0, 1), T0 + 3s);
    EXPECT_EQ(lim.failEntries(), kFailTableMax);
    EXPECT_FALSE(lim.state(oldest.ip));
    EXPECT_TRUE(lim.state(twoFails.ip));
    EXPECT_TRUE(lim.state(blockedPeer.ip));
    EXPECT_TRUE(lim.state("14.0.0.1"));
    // The next newcomer takes one of the single-failure entries, never the
    // one with two failures or the blocked one.
    lim.failPeer(v4(14, 0, 0, 2), T0 + 4s);
    EXPECT_TRUE(lim.state(twoFails.ip));
    EXPECT_TRUE(lim.refused(blockedPeer, T0 + 4s));
  }
  // Between equal counts the older last failure goes, whatever the order the
  // entries came in; a complete tie goes to the one seen first.
  {
    Limiter lim;
    Peer x = v4(17, 0, 0, 1), y = v4(17, 0, 0, 2), z = v4(17, 0, 0, 3);
    lim.failPeer(x, T0);
    lim.failPeer(x, T0 + 2s);  // x: 2 failures, last T0+2s, came in first
    lim.failPeer(y, T0 + 1s);
    lim.failPeer(y, T0 + 1s);  // y: 2 failures, last T0+1s
    lim.failPeer(z, T0 + 1s);
    lim.failPeer(z, T0 + 1s);  // z: the same as y, came in later
    for (size_t i = 3; i < kFailTableMax; i++)
      for (int k = 0; k < 3; k++)
        lim.failPeer(v4(18, int(i >> 16), int(i >> 8 & 255), int(i & 255)), T0);
    ASSERT_EQ(lim.failEntries(), kFailTableMax);
    const Peer* order[] = {&y, &z, &x};
    for (int n = 0; n < 3; n++) {
      for (int k = 0; k < 3; k++) lim.failPeer(v4(19, 0, 0, n), T0 + 3s);
      for (int k = 0; k < 3; k++) EXPECT_EQ(bool(lim.state(order[k]->ip)), k > n) << n << k;
    }
  }
  // Everything blocked: the block that ends first goes.
  {
    Limiter lim;
    for (size_t i = 0; i < kFailTableMax; i++) {
      Peer p = v4(15, int(i >> 16), int(i >> 8 & 255), int(i & 255));
      // Entry 7 is blocked first and so ends first.
      AdmitTime t = i == 7 ? T0 : T0 + 1s;
      for (int k = 0; k < 5; k++) lim.failPeer(p, t);
    }
    lim.failPeer(v4(16, 0, 0, 1), T0 + 2s);
    EXPECT_EQ(lim.failEntries(), kFailTableMax);
    EXPECT_FALSE(lim.state("15.0.0.7"));
    EXPECT_TRUE(lim.state("15.0.0.8"));
  }
}

TEST(Limiter, GoodTableEviction) {
  Limiter lim;
  for (size_t i = 0; i < kGoodTableMax; i++)
    lim.ok("10.1." + std::to_string(i >> 8) + "." + std::to_string(i & 255), T0 + i * 1ms);
  // Full and fresh: the oldest login goes.
  lim.ok("10.2.0.1", T0 + 10s);
  EXPECT_EQ(lim.goodEntries(), kGoodTableMax);
  EXPECT_FALSE(lim.known("10.1.0.0", T0 + 10s));
  EXPECT_TRUE(lim.known("10.1.0.1", T0 + 10s));
  // An address already in the table only refreshes.
  lim.ok("10.1.0.1", T0 + 11s);
  EXPECT_EQ(lim.goodEntries(), kGoodTableMax);
  EXPECT_TRUE(lim.known("10.1.0.2", T0 + 11s));
  // A day later every expired entry goes in one pass.
  lim.ok("10.3.0.1", T0 + 24h + 12s);
  EXPECT_EQ(lim.goodEntries(), 1u);
}

TEST(Limiter, TablesStayBoundedUnderAnyNumberOfSources) {
  Limiter lim;
  AdmitTime t = T0;
  for (int i = 0; i < 100000; i++, t += 1ms) {
    char a6[64];
    std::snprintf(a6, sizeof a6, "2001:db8:%x:%x::%x:%x", i % 9000, i % 7, i >> 16, i & 0xffff);
    Peer p = i % 2 ? v4(20 + (i >> 16), (i >> 8) & 255, i & 255, 1) : v6(a6);
    ASSERT_TRUE(p.addr.valid()) << i;
    lim.refused(p, t);
    lim.failPeer(p, t);
    ASSERT_LE(lim.failEntries(), kFailTableMax) << i;
  }
  EXPECT_EQ(lim.failEntries(), kFailTableMax);
  for (int i = 0; i < 100000; i++) lim.ok("172.16." + std::to_string(i), t);
  EXPECT_EQ(lim.goodEntries(), kGoodTableMax);
}

// The table keeps extra orderings to make room quickly; this checks it
// against a plain one-pass reading of the eviction rules, over a random mix
// of repeat offenders, newcomers, logins and quiet spells with many ties.
TEST(Limiter, EvictionMatchesPlainPass) {
  struct Ref {
    struct E {
      std::string key;
      FailState st;
    };
    std::vector<E> m;  // creation order: the walk order
    E* find(const std::string& k) {
      for (auto& e : m)
        if (e.key == k) return &e;
      return nullptr;
    }
    void evict(AdmitTime now) {
      std::erase_if(
          m, [&](const E& e) { return now - e.st.last > kFailQuiet && !(now < e.st.until); });
      if (m.size() < kFailTableMax) return;
      int cand = -1, fb = -1;
      for (int i = 0; i < int(m.size()); i++) {
        const FailState& s = m[i].st;
        if (!(now < s.until)) {
          if (cand < 0 || s.fails < m[cand].st.fails ||
              (s.fails == m[cand].st.fails && s.last < m[cand].st.last))
            cand = i;
        } else if (fb < 0 || s.until < m[fb].st.until) {
          fb = i;
        }
      }
      int del = cand >= 0 ? cand : fb;
      if (del >= 0) m.erase(m.begin() + del);
    }
    void fail(const std::string& k, AdmitTime now) {
      E* e = find(k);
      if (!e) {
        if (m.size() >= kFailTableMax) evict(now);
        m.push_back({k, {}});
        e = &m.back();
      }
      if (now - e->st.last > kFailQuiet) e->st.fails = 0;
      e->st.fails++;
      e->st.last = now;
      if (e->st.fails >= 5) {
        int k2 = std::min(e->st.fails - 5, 10);
        e->st.until = now + std::min<Duration>(60s * (1 << k2), 30min);
      }
    }
  } ref;

  Limiter lim;
  uint64_t rnd = 12345;
  auto next = [&](uint64_t n) {
    rnd = rnd * 6364136223846793005ULL + 1442695040888963407ULL;
    return (rnd >> 33) % n;
  };
  AdmitTime now = T0;
  int full = 0;
  for (int i = 0; i < 30000; i++) {
    uint64_t r = next(10000);
    if (r < 2)
      now += 70min;  // a quiet spell
    else if (r < 1500)
      now += 1s;  // otherwise many failures share a time
    // A small pool of repeat offenders and a large one of newcomers.
    int id = next(4) == 0 ? int(next(50)) : int(next(20000));
    std::string ip = "10.9." + std::to_string(id >> 8) + "." + std::to_string(id & 255);
    if (next(200) == 0) {
      lim.ok(ip, now);
      std::erase_if(ref.m, [&](const Ref::E& e) { return e.key == ip; });
      continue;
    }
    if (lim.known(ip, now)) continue;  // good addresses are not charged
    lim.failPeer(peerOf(ip + ":1"), now);
    ref.fail(ip, now);
    ASSERT_EQ(lim.failEntries(), ref.m.size()) << i;
    if (ref.m.size() == kFailTableMax) full++;
  }
  EXPECT_GT(full, 5000) << "the table should have been full often";
  for (auto& e : ref.m) {
    auto s = lim.state(e.key);
    ASSERT_TRUE(s) << e.key;
    EXPECT_EQ(s->fails, e.st.fails) << e.key;
    EXPECT_EQ(s->last, e.st.last) << e.key;
    EXPECT_EQ(s->until, e.st.until) << e.key;
  }
}
