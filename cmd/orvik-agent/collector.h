// The report collector the server is given: the metrics collector with one
// cache that lives as long as the process (it outlives this object).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/orvagent/server/server.h"
#include "internal/orvwin/collect.h"

namespace orv::cmd {

class WindowsCollector : public agent::Collector, public agent::CapsProvider {
 public:
  // Real platform and clocks, a fresh cache.
  WindowsCollector();
  // Tests: given platform and clock (either may be null for the default).
  WindowsCollector(std::shared_ptr<win::Platform> platform, std::shared_ptr<sys::Clock> clock);

  std::optional<proto::Report> Collect(const Context& ctx,
                                       const std::vector<std::string>& sections) override;
  std::vector<std::string> Caps() override;

 private:
  std::shared_ptr<win::Platform> platform_;
  std::shared_ptr<sys::Clock> clock_;
  std::shared_ptr<win::Cache> cache_;
};

}  // namespace orv::cmd
