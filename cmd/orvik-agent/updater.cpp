#include "cmd/orvik-agent/updater.h"

#include "internal/orvagent/update/update.h"

namespace orv::cmd {

UpdateStart FileUpdater::start(const std::string& exe, const std::string& version) {
  agent::UpdateStartResult r = agent::UpdateStart(exe, version);
  return UpdateStart{r.pending, r.restored, r.err, r.rollbackFailed};
}

Error FileUpdater::confirm(const std::string& exe, const std::string& version) {
  return agent::ConfirmUpdate(exe, version);
}

Error FileUpdater::rollback(const std::string& exe, const std::string& version) {
  return agent::RollbackUpdate(exe, version, log_);
}

Error FileUpdater::probe(const std::string& path, const std::string& version) {
  return agent::probe(path, version);
}

}  // namespace orv::cmd
