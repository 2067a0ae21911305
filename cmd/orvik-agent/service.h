// The `run` command's host: under the service manager the Windows service
// "orvik-agent" (state reports, stop requests, the service log), otherwise
// the console.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/orvik-agent/parts.h"
#include "internal/base/context.h"
#include "internal/sys/service.h"

namespace orv::cmd {

// The run command: exe is selfPath() (may be empty), args the run options.
int runWindows(const std::string& exe, const std::vector<std::string>& args);

// Deletes <exe>.run and creates it anew as a hard link to exe; errors are
// ignored. Nothing when exe is empty.
void keepRunLink(const std::string& exe);

// The service handler: runs the agent under a token that a stop or shutdown
// control ends, and reports the states the service manager expects.
class AgentService : public sys::ServiceHandler {
 public:
  // agent runs the agent under the given token and returns its exit status.
  explicit AgentService(std::function<int(const Context& base)> agent);

  // Returns once the request has been handled (at most about 2 s).
  void control(uint32_t code) override;
  sys::ServiceExit execute(const std::function<void(const sys::ServiceReport&)>& report) override;

  // The agent's result once execute has returned.
  int code() const { return code_; }
  // The token the agent runs under.
  const Context& token() const { return tok_; }

 private:
  std::function<int(const Context&)> agent_;
  Context tok_ = Context::background().withCancel();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> controls_;
  uint64_t queued_ = 0, handled_ = 0;
  std::optional<int> result_;
  int code_ = 0;
};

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

}  // namespace orv::cmd
