// The local check runner as a collect uses it: begin starts the scripts
// that are due and returns at once; finish waits for them until its
// context ends, then fills the report's local list and notes.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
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

// The runner for the scripts under dir; null while this build has none.
std::shared_ptr<LocalRunner> newLocalRunner(const std::string& dir, const Logger& log);

}  // namespace orv::agent
