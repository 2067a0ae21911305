// The agent's life: start-up, serving, stop and the restart after an update.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/orvagent/pushtarget.h"

namespace orv::agent {
class Server;
}

namespace orv::cmd {

// Returns the process exit status. exe is selfPath() (may be empty).
int runAgent(const std::string& exe, const std::vector<std::string>& args);

// Ends this process so that the program file at exe runs again: as a
// service with exit status 3 (the service manager starts it again), in the
// foreground by starting exe with args (everything after the program name)
// and ending with 0. Returns only when that fails.
Error restartSelf(const std::string& exe, const std::vector<std::string>& args);

// What the start check of a freshly installed version found.
struct UpdateStart {
  bool pending = false;   // first start of a new version, not yet confirmed
  bool restored = false;  // the previous version had to be put back
  Error err;
};

// The parts of the agent's life that other pieces provide (service host,
// self-update, push, status file, tray). Each one left empty does nothing,
// so the agent runs without them.
struct AgentHooks {
  std::function<UpdateStart(const std::string& exe, const std::string& version)> updateStart;
  std::function<Error(const std::string& exe, const std::string& version)> confirmUpdate;
  std::function<Error(const std::string& exe, const std::string& version)> rollbackUpdate;
  // Checks a new program file before it is installed.
  std::function<Error(const std::string& path, const std::string& version)> probe;
  // Ends the tray processes of every session (service mode).
  std::function<void()> stopTrays;
  // The token the agent runs under (the service host's stop request).
  std::function<Context()> baseContext;
  std::function<void()> closeServiceLog;
  // Tasks; each runs until the token ends.
  std::function<void(const Context&, agent::Server&, const std::string& exe, const Logger&)>
      statusFile;
  std::function<void(const Context&, const std::string& exe, const Logger&)> trayKeeper;
  std::function<void(const Context&, agent::Server&, const agent::PushTarget&)> push;
};
AgentHooks& agentHooks();

// Set once by the service host before runAgent starts.
std::atomic<bool>& serviceMode();

}  // namespace orv::cmd
