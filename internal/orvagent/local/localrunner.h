// The local check runner as a collect uses it: begin starts the scripts
// that are due and returns at once; finish waits for them until its
// context ends, then fills the report's local list and notes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/orvagent/local/localproc.h"
#include "internal/orvproto/report.h"

namespace orv::agent {

class LocalRound {
 public:
  virtual ~LocalRound() = default;
};

class LocalRunner {
 public:
  virtual ~LocalRunner() = default;
  virtual std::shared_ptr<LocalRound> begin() = 0;
  virtual void finish(const std::shared_ptr<LocalRound>& round, const Context& ctx,
                      proto::Report& report) = 0;
  // Ends every script still running; no round starts afterwards.
  virtual void close() = 0;
};

// The runner for the scripts under dir; rejected scripts are logged to log
// at warning level.
std::shared_ptr<LocalRunner> newLocalRunner(const std::string& dir, const Logger& log);

// What tests change: the limits and the clock, and the process start.
struct LocalRunnerTuning {
  size_t slots = 4;                              // scripts running at once
  Duration limit = std::chrono::seconds(30);     // time per script run
  std::function<SteadyClock::time_point()> now;  // empty: the steady clock
  // Runs one checked script; empty: the child process runner.
  std::function<ScriptRun(const Context&, const sys::ChildSpec&, limitBuf&)> exec;
};
std::shared_ptr<LocalRunner> newLocalRunner(const std::string& dir, const Logger& log,
                                            LocalRunnerTuning tuning);

}  // namespace orv::agent
