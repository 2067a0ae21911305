// The collector's entry points: one report of the host per call, and the
// list of sections the host can deliver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/orvproto/report.h"
#include "internal/orvwin/cache.h"
#include "internal/orvwin/platform.h"
#include "internal/orvwin/powershell.h"
#include "internal/sys/clock.h"

namespace orv::win {

struct Options {
  // Section names; empty means every section.
  std::vector<std::string> Sections;
  // Shared across calls; absent: the process-wide default cache.
  std::shared_ptr<win::Cache> Cache;
  // Wall time of the report; absent: the system clock.
  std::shared_ptr<sys::Clock> Clock;
  // The operating system's calls; absent: this build's platform.
  std::shared_ptr<win::Platform> Platform;
  // Runs the PowerShell scripts; absent: runPS on the platform. Refreshes
  // run it after the call has returned, so it must own what it uses.
  PSFunc PS;
  // Tests: whether PowerShell counts as present; absent: hasPowerShell.
  std::optional<bool> PowerShell;
};

// Never fails as a whole: every failure is an error or note of its section.
proto::Report Collect(const Context& ctx, const Options& opt);

// cpu, mem, fs, disk, net, winsvc, reboot, then smart and updates when
// PowerShell is present, and raid once storage spaces have been seen. Starts
// no script.
std::vector<std::string> Caps(const Options& opt);

// The section test of one call: every name when the list is empty.
std::function<bool(const std::string&)> wantFunc(const std::vector<std::string>& sections);

// Appends err (clipped) to the report's errors under sec; nothing without err.
void addErr(proto::Report& r, const std::string& sec, const Error& err);

// The token the readers see: of more than 6 s left, the last 3 s are kept
// out of the collection.
Context budget(const Context& ctx);

}  // namespace orv::win
