#include "internal/orvwin/powershell.h"

namespace orv::win {

// Until the OS layer's child processes are part of the build.
ProcRunner defaultProcRunner() {
  return [](const Context&, const ProcSpec&, LimitWriter&, LimitWriter&) {
    return ProcEnd{Error::make("start " + std::string("powershell") + ": not available")};
  };
}

}  // namespace orv::win
