#include "internal/sys/service.h"

namespace orv::sys {

Result<bool> startedByServiceManager() { return false; }

void eventLogError(const std::string&, const std::string&) {}

Error runServiceDispatcher(const std::string&, ServiceHandler&) {
  return errServiceManagerMissing().wrap("service dispatcher");
}

}  // namespace orv::sys
