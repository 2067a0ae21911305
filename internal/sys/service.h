// The Windows service manager: the control dispatcher a service process
// runs, and the status reports it sends. On the host build there is no
// service manager: a process is never a service and the dispatcher fails
// with errServiceManagerMissing().
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/sys/svcctl.h"

namespace orv::sys {

// Windows numbers of the controls and accepted controls (the states are
// in svcctl.h).
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kErrorServiceSpecific = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR

// What the service reports to the service manager.
struct ServiceReport {
  uint32_t state = kServiceStopped;
  uint32_t accepts = 0;
  uint32_t waitHintMs = 0;
  uint32_t win32Exit = 0;
  uint32_t specificExit = 0;
};

struct ServiceExit {
  bool specific = false;  // code is a service-specific exit code
  uint32_t code = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // A control request, from the dispatcher's thread.
  virtual void control(uint32_t code) = 0;
  // The service's life; report() sends a status to the service manager.
  // The dispatcher reports SERVICE_STOPPED with the result afterwards (a
  // specific code as ERROR_SERVICE_SPECIFIC_ERROR and that code).
  virtual ServiceExit execute(const std::function<void(const ServiceReport&)>& report) = 0;
};

// Whether the service manager started this process (its parent is the
// service manager's process). An error counts as "no" for the caller.
Result<bool> startedByServiceManager();

// Writes an error entry into the system's application event log under the
// source name (where a service reports what keeps it from starting when it
// has no log file of its own). Best effort; nothing on the host build.
void eventLogError(const std::string& source, const std::string& text);

// Runs the control dispatcher for the service name; returns when the
// handler's execute has ended and the stop was reported.
Error runServiceDispatcher(const std::string& name, ServiceHandler& handler);

}  // namespace orv::sys
