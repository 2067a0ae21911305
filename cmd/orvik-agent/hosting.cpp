#include "cmd/orvik-agent/hosting.h"

#include <cstdio>
#include <cstdlib>

#include "cmd/orvik-agent/agent.h"
#include "internal/orvhost/install.h"  // kServiceName
#include "internal/orvhost/runflags.h"
#include "internal/orvhost/securedir.h"
#include "internal/orvhost/service.h"
#include "internal/orvhost/servicelog.h"
#include "internal/orvhost/statusfile.h"
#include "internal/orvhost/traykeeper.h"
#include "internal/sys/interrupt.h"
#include "internal/sys/outfile.h"
#include "internal/sys/service.h"

namespace orv::cmd {

namespace {

void printErr(const std::string& text) {
  std::string line = "orvik-agent: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

class StatusTask : public AgentTask {
 public:
  void run(const Context& ctx, agent::Server& server, const TaskEnv& env) override {
    host::statusLoop(ctx, server, env.exe, env.log);
  }
};

}  // namespace

std::shared_ptr<AgentTask> statusTask() { return std::make_shared<StatusTask>(); }

Error ServiceHost::restart(const std::string&, const std::vector<std::string>&) {
  host::stopTrays();
  if (closeLog_) closeLog_();
  std::fflush(nullptr);
  std::_Exit(3);
}

int runWindows(const std::string& exe, const std::vector<std::string>& args) {
  host::keepRunLink(exe);
  auto flags = host::parseRunFlags(args, nullptr);
  auto svc = sys::startedByServiceManager();
  bool service = svc && *svc;

  std::optional<std::string> dir;
  if (flags)
    dir = flags->dir;
  else if (service)
    dir = host::dataDir();
  Error dirErr;
  if (dir) dirErr = host::ensureDataDir(*dir);

  if (!service) {
    if (dirErr) printErr(dirErr.text());
    return runAgent(exe, args, programParts());
  }

  // LocalSystem takes its login keys, host key, push targets and scripts
  // from this directory: one that others own or may write to is refused,
  // and no log is written into it.
  Error unsafe;
  if (dir && !dirErr) unsafe = host::checkServiceDataDir(*dir);

  sys::ignoreSessionEndEvents();
  std::function<void()> closeLog = host::serviceLog(dir.value_or(""), dirErr ? dirErr : unsafe);
  host::AgentService handler([&](const Context& tok) {
    if (unsafe) {
      // No log file is written into such a directory: the reason goes to
      // the system's event log as well.
      Logger::toStderr(Level::Info).error("orvik-agent: start", {{"err", unsafe}});
      sys::eventLogError(host::kServiceName, "orvik-agent: " + unsafe.text());
      return 1;
    }
    AgentParts parts = programParts();
    auto host = std::make_shared<ServiceHost>(tok, closeLog);
    parts.host = host;
    return runAgent(exe, args, std::move(parts));
  });
  if (Error e = sys::runServiceDispatcher(host::kServiceName, handler)) {
    printErr("service: " + e.text());
    closeLog();
    return 1;
  }
  closeLog();
  return handler.code();
}

}  // namespace orv::cmd
