// The pieces the agent's start sequence is given by the program layer:
// how the process is hosted, the update machinery, the background tasks and
// the push connections. Each has a default that does nothing, so the agent
// runs without them; programParts() is where the real ones are chosen.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/orvagent/local/localrunner.h"
#include "internal/orvagent/push/pushtarget.h"

namespace orv::agent {
class Server;
class Collector;
}  // namespace orv::agent

namespace orv::host {
struct RunFlags;
}  // namespace orv::host

namespace orv::cmd {

// How the process is hosted. The default is the foreground (a console).
class ProcessHost {
 public:
  virtual ~ProcessHost() = default;
  // True under the service manager; fixed before the agent starts.
  virtual bool serviceMode() const { return false; }
  // The token the agent runs under (the service host ends it on a stop request).
  virtual Context baseContext() { return Context::background(); }
  // Ends this process so that the program file at exe runs again with args
  // (everything after the program name). Returns only when that fails. The
  // foreground form starts exe detached and ends with 0.
  virtual Error restart(const std::string& exe, const std::vector<std::string>& args);
};

// What the start check of a freshly installed version found.
struct UpdateStart {
  bool pending = false;   // first start of a new version, not yet confirmed
  bool restored = false;  // the previous version had to be put back
  Error err;
  // The previous version should have been put back and could not: the new
  // one runs on, still on trial, and the next start tries again.
  bool rollbackFailed = false;
};

// The update machinery's part in the start sequence. The default has no
// update in progress and confirms and rolls back nothing.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual UpdateStart start(const std::string& exe, const std::string& version);
  virtual Error confirm(const std::string& exe, const std::string& version);
  virtual Error rollback(const std::string& exe, const std::string& version);
  // Checks a new program file before it is installed; given to the server.
  virtual Error probe(const std::string& path, const std::string& version);
};

// What a background task is given besides its token and the server.
struct TaskEnv {
  const std::string& exe;
  const host::RunFlags& flags;
  const Logger& log;
};

// A background task (the status file, the tray keeper): runs until ctx ends.
class AgentTask {
 public:
  virtual ~AgentTask() = default;
  virtual void run(const Context& ctx, agent::Server& server, const TaskEnv& env) = 0;
};

// Serves one push target until ctx ends.
class PushTask {
 public:
  virtual ~PushTask() = default;
  virtual void run(const Context& ctx, agent::Server& server, const agent::PushTarget& target,
                   const Logger& log) = 0;
};

struct AgentParts {
  std::shared_ptr<ProcessHost> host = std::make_shared<ProcessHost>();
  std::shared_ptr<Updater> updater = std::make_shared<Updater>();
  // Service mode only (and the tray keeper not with --no-tray); null: none.
  std::shared_ptr<AgentTask> statusTask;
  std::shared_ptr<AgentTask> trayKeeper;
  // One run per push target; null: push targets are only listed.
  std::shared_ptr<PushTask> push;
  // The report collector; null: the Windows collector.
  std::shared_ptr<agent::Collector> collector;
  // The local check runner for a directory; null: the core's own
  // (agent::newLocalRunner).
  std::function<std::shared_ptr<agent::LocalRunner>(const std::string& dir, const Logger& log)>
      localRunner;
};

// The parts of this program: the foreground host unless the service host
// says otherwise, and whatever subsystems this build has.
AgentParts programParts();

}  // namespace orv::cmd
