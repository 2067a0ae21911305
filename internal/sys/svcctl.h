// Control of the Windows service manager: creating, configuring, starting,
// stopping, querying and deleting a service. (The service side, the control
// dispatcher, lives elsewhere.) The host build has no service manager:
// connecting answers "not available".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orv::sys {

// Service states as Windows numbers them.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// Configuration values (Windows values).
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceErrorNormal = 1;
inline constexpr uint32_t kScActionRestart = 1;

// Cause of the host build's refusal; test with err.is(...).
const Error& errServiceManagerMissing();

struct ServiceStatus {
  uint32_t state = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceExitCode = 0;
};

struct ServiceConfig {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t startType = kServiceAutoStart;
  uint32_t errorControl = kServiceErrorNormal;
  std::string binaryPath;  // the command line the service manager starts
  std::string account;     // "LocalSystem"
  std::string displayName;
  std::string description;  // kept apart by Windows (a second configuration call)
};

struct RecoveryAction {
  uint32_t type = kScActionRestart;
  uint32_t delayMs = 0;
};

// The recovery settings and the failure-actions flag as stored.
struct RecoveryConfig {
  uint32_t resetSeconds = 0;
  std::vector<RecoveryAction> actions;
  bool failureActionsFlag = false;
};

// An open service; closed when destroyed.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<ServiceStatus> query() = 0;
  virtual Error start() = 0;
  // Sends the stop control; does not wait.
  virtual Error stop() = 0;
  virtual Result<ServiceConfig> config() = 0;
  // Writes type, start type, error control, command line, account (no
  // password) and display name, then the description.
  virtual Error setConfig(const ServiceConfig& c) = 0;
  virtual Error setRecovery(uint32_t resetSeconds, const std::vector<RecoveryAction>& actions) = 0;
  // Whether the recovery actions also apply to a stop with an error exit code.
  virtual Error setFailureActionsFlag(bool on) = 0;
  virtual Result<RecoveryConfig> recovery() = 0;
  // DeleteService: the service goes once the last handle to it is closed.
  virtual Error remove() = 0;
};

// A connection to the service manager; closed when destroyed.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<Service>> open(const std::string& name) = 0;
  virtual Result<std::unique_ptr<Service>> create(const std::string& name,
                                                  const ServiceConfig& c) = 0;
};

// Whether this build has a service manager (false on the host build).
bool haveServiceManager();

// OpenSCManager with full access.
Result<std::unique_ptr<ServiceManager>> connectServiceManager();

}  // namespace orv::sys
