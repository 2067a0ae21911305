// Stop requests from outside: console interrupt (Ctrl+C, Ctrl+Break) and
// termination events (console closed, logoff, shutdown; SIGTERM elsewhere).
#pragma once

#include <functional>
#include <memory>

namespace orv::sys {

class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;
  // Tells a waiting termination handler that the process has finished its
  // orderly stop, so the system may end it now.
  virtual void stopped() = 0;
};

// Calls fn (from a thread of its own, at most once per event) on every stop
// request until the returned watch is destroyed, which restores the default
// handling.
std::unique_ptr<InterruptWatch> watchInterrupts(std::function<void()> fn);

// For a service process: the logoff and shutdown events no longer count as
// stop requests. Windows sends a service the logoff event whenever any user
// signs off; the service manager's own stop and shutdown controls end it.
void ignoreSessionEndEvents();

}  // namespace orv::sys
