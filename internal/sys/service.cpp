#include "internal/sys/service.h"

namespace orv::sys {

const Error& errNoServiceManager() {
  static const Error e = Error::make("service manager: not available");
  return e;
}

}  // namespace orv::sys
