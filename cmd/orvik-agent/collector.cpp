#include "cmd/orvik-agent/collector.h"

#include <mutex>

namespace orv::cmd {

namespace {

// The cache is never released: destroying it would wait for its drive
// queries, and one stuck in the kernel would keep the process from ending.
std::shared_ptr<win::Cache> processCache(std::shared_ptr<sys::Clock> clock) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<win::Cache>>();
  auto c = std::make_shared<win::Cache>(std::move(clock));
  std::lock_guard<std::mutex> g(mu);
  kept->push_back(c);
  return c;
}

}  // namespace

WindowsCollector::WindowsCollector() : WindowsCollector(nullptr, nullptr) {}

WindowsCollector::WindowsCollector(std::shared_ptr<win::Platform> platform,
                                   std::shared_ptr<sys::Clock> clock)
    : platform_(platform ? std::move(platform) : win::defaultPlatform()),
      clock_(clock ? std::move(clock) : sys::systemClock()),
      cache_(processCache(clock_)) {}

std::optional<proto::Report> WindowsCollector::Collect(const Context& ctx,
                                                       const std::vector<std::string>& sections) {
  win::Options o;
  o.Sections = sections;
  o.Cache = cache_;
  o.Clock = clock_;
  o.Platform = platform_;
  return win::Collect(ctx, o);
}

std::vector<std::string> WindowsCollector::Caps() {
  win::Options o;
  o.Cache = cache_;
  o.Clock = clock_;
  o.Platform = platform_;
  return win::Caps(o);
}

}  // namespace orv::cmd
