#include "internal/sys/svcctl.h"

namespace orv::sys {

bool haveServiceManager() { return false; }

// There is no service manager on the host build.
Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  return fail(errServiceManagerMissing());
}

}  // namespace orv::sys
