#include "cmd/orvik-agent/pushtask.h"

#include "internal/orvagent/server/server.h"

namespace orv::cmd {

namespace {

class ServerPush : public PushTask {
 public:
  void run(const Context&, agent::Server& server, const agent::PushTarget& target,
           const Logger&) override {
    // The loop watches the server, which the agent closes right after ctx.
    (void)server.Push(target.Token, target.Addr);
  }
};

}  // namespace

std::shared_ptr<PushTask> serverPush() { return std::make_shared<ServerPush>(); }

}  // namespace orv::cmd
