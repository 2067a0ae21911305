// The Windows service "orvik-agent" the `run` command is hosted in under the
// service manager: state reports, stop requests, the program file's run link.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/sys/service.h"

namespace orv::host {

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

}  // namespace orv::host
