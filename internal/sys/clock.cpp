#include "internal/sys/clock.h"

namespace orv::sys {

namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  SteadyClock::time_point steady() const override { return SteadyClock::now(); }
  bool sleep(Duration d, const Context& ctx) const override { return ctx.sleepFor(d); }
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<RealClock>();
  return c;
}

}  // namespace orv::sys
