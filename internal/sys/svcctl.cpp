#include "internal/sys/svcctl.h"

namespace orv::sys {

const Error& errServiceManagerMissing() {
  static const Error e = Error::make("not available");
  return e;
}

}  // namespace orv::sys
