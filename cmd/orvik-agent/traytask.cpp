#include "cmd/orvik-agent/hosting.h"
#include "internal/orvhost/traykeeper.h"

namespace orv::cmd {

namespace {

class KeeperTask : public AgentTask {
 public:
  void run(const Context& ctx, agent::Server&, const TaskEnv& env) override {
    if (env.exe.empty()) return;  // nothing to start the trays from
    host::TrayKeeper(host::systemTraySessions(), env.exe, env.log).run(ctx);
  }
};

}  // namespace

std::shared_ptr<AgentTask> trayKeeperTask() { return std::make_shared<KeeperTask>(); }

}  // namespace orv::cmd
