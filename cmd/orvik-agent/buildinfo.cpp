#include "cmd/orvik-agent/buildinfo.h"

#include "internal/orvagent/update/update.h"
#include "orv_build_config.h"

namespace orv::cmd {

namespace {
BuildInfo& info() {
  static BuildInfo b{ORVIK_VERSION, ORVIK_RELEASE_KEYS, agent::kConfirmAfter};
  return b;
}
}  // namespace

const BuildInfo& buildInfo() { return info(); }
void setBuildInfo(BuildInfo b) { info() = std::move(b); }

}  // namespace orv::cmd
