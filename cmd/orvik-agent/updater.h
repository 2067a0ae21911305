// The self-update's part in the start sequence: the trial of a freshly
// installed version, its confirmation, the rollback and the start test.
#pragma once

#include "cmd/orvik-agent/parts.h"

namespace orv::cmd {

class FileUpdater : public Updater {
 public:
  UpdateStart start(const std::string& exe, const std::string& version) override;
  Error confirm(const std::string& exe, const std::string& version) override;
  Error rollback(const std::string& exe, const std::string& version) override;
  Error probe(const std::string& path, const std::string& version) override;

 private:
  // The agent's own records go to standard error as well; a warning shows
  // at every level.
  Logger log_ = Logger::toStderr(Level::Info);
};

}  // namespace orv::cmd
