#include "cmd/orvik-agent/parts.h"

#include <cstdio>
#include <cstdlib>

#include "cmd/orvik-agent/hosting.h"
#include "cmd/orvik-agent/pushtask.h"
#include "cmd/orvik-agent/updater.h"
#include "internal/orvhost/traykeeper.h"
#include "internal/sys/process.h"

namespace orv::cmd {

Error ProcessHost::restart(const std::string& exe, const std::vector<std::string>& args) {
  // The new process starts its own trays (the keeper starts ours again
  // should this start fail).
  host::stopTrays();
  if (Error e = sys::startDetached(exe, args)) return e;
  std::fflush(nullptr);
  std::_Exit(0);
}

UpdateStart Updater::start(const std::string&, const std::string&) { return {}; }
Error Updater::confirm(const std::string&, const std::string&) { return {}; }
Error Updater::rollback(const std::string&, const std::string&) { return {}; }
Error Updater::probe(const std::string&, const std::string&) { return {}; }

AgentParts programParts() {
  AgentParts p;
  // Each subsystem that this build has sets its part here.
  p.push = serverPush();
  p.updater = std::make_shared<FileUpdater>();
  p.trayKeeper = trayKeeperTask();
  p.statusTask = statusTask();
  return p;
}

}  // namespace orv::cmd
