#include "internal/orvagent/push/push.h"

#include <gtest/gtest.h>

#include <set>

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

TEST(PushPieces, JitterSpread) {
  const Duration d = 10s;
  struct Case {
    uint64_t bits;
    Duration want;
  } cases[] = {
      {0, 8s},
      {uint64_t(1) << 63, 10s},
      {uint64_t(1) << 62, 9s},
      {0x7ff, 8s},  // the low 11 bits do not count
  };
  for (const auto& c : cases) EXPECT_EQ(jitter(d, c.bits), c.want) << c.bits;
  Duration top = jitter(d, ~uint64_t(0));
  EXPECT_LT(top, 12s);
  EXPECT_GT(top, 12s - 1us);
  // The system's source: within the bounds and not always the same.
  std::set<int64_t> seen;
  for (int i = 0; i < 50; i++) {
    Duration j = jitter(d);
    EXPECT_GE(j, 8s);
    EXPECT_LT(j, 12s);
    seen.insert(j.count());
  }
  EXPECT_GT(seen.size(), 40u);
}

}  // namespace
}  // namespace orv::agent
