// How the `run` command is hosted: under the service manager the Windows
// service "orvik-agent" (the service log, the data directory checks), else
// the console; and the host's tasks among the agent's parts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/orvik-agent/parts.h"
#include "internal/base/context.h"

namespace orv::cmd {

// The run command: exe is selfPath() (may be empty), args the run options.
int runWindows(const std::string& exe, const std::vector<std::string>& args);

// The process host in service mode: the agent's token is the service's, and
// a restart ends the process with 3 for the service manager's recovery
// action to start the program file again.
class ServiceHost : public ProcessHost {
 public:
  ServiceHost(Context tok, std::function<void()> closeLog)
      : tok_(std::move(tok)), closeLog_(std::move(closeLog)) {}
  bool serviceMode() const override { return true; }
  Context baseContext() override { return tok_; }
  // Ends the tray processes of all sessions, flushes the log and exits with 3.
  Error restart(const std::string& exe, const std::vector<std::string>& args) override;

 private:
  Context tok_;
  std::function<void()> closeLog_;
};

// The status file task for the agent's parts.
std::shared_ptr<AgentTask> statusTask();

// The tray keeper as a task of the service.
std::shared_ptr<AgentTask> trayKeeperTask();

}  // namespace orv::cmd
