#include "internal/sys/service.h"

namespace orv::sys {

Result<bool> startedByServiceManager() { return false; }

Error runServiceDispatcher(const std::string&, ServiceHandler&) {
  return errNoServiceManager().wrapAs("service manager: not available on this system");
}

}  // namespace orv::sys
