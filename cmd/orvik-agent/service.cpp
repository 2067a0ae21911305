#include "cmd/orvik-agent/service.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cmd/orvik-agent/agent.h"
#include "cmd/orvik-agent/install.h"  // kServiceName
#include "cmd/orvik-agent/runflags.h"
#include "cmd/orvik-agent/securedir.h"
#include "cmd/orvik-agent/servicelog.h"
#include "cmd/orvik-agent/statusfile.h"
#include "cmd/orvik-agent/traykeeper.h"
#include "internal/sys/fs.h"
#include "internal/sys/interrupt.h"
#include "internal/sys/outfile.h"

namespace orv::cmd {

namespace {

constexpr uint32_t kStopWaitHintMs = 10000;

void printErr(const std::string& text) {
  std::string line = "orvik-agent: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

class StatusTask : public AgentTask {
 public:
  void run(const Context& ctx, agent::Server& server, const TaskEnv& env) override {
    statusLoop(ctx, server, env.exe, env.log);
  }
};

}  // namespace

std::shared_ptr<AgentTask> statusTask() { return std::make_shared<StatusTask>(); }

void keepRunLink(const std::string& exe) {
  if (exe.empty()) return;
  std::string link = exe + ".run";
  (void)sys::removeFile(link);
  (void)sys::hardLink(exe, link);
}

AgentService::AgentService(std::function<int(const Context&)> agent) : agent_(std::move(agent)) {}

void AgentService::control(uint32_t code) {
  std::unique_lock lk(mu_);
  controls_.push_back(code);
  uint64_t mine = ++queued_;
  cv_.notify_all();
  // The service manager answers the control's sender with the status
  // reported by the time this returns: wait (briefly) until the loop has
  // handled it.
  cv_.wait_for(lk, std::chrono::seconds(2), [&] { return handled_ >= mine || result_; });
}

sys::ServiceExit AgentService::execute(
    const std::function<void(const sys::ServiceReport&)>& report) {
  sys::ServiceReport cur{.state = sys::kServiceStartPending};
  report(cur);
  std::thread task([this] {
    int c = agent_(tok_);
    std::lock_guard lk(mu_);
    result_ = c;
    cv_.notify_all();
  });
  cur = {.state = sys::kServiceRunning, .accepts = sys::kAcceptStop | sys::kAcceptShutdown};
  report(cur);
  int c;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return result_ || !controls_.empty(); });
      if (result_) break;
      std::vector<uint32_t> got;
      got.swap(controls_);
      lk.unlock();
      for (uint32_t ctl : got) {
        if (ctl == sys::kControlStop || ctl == sys::kControlShutdown) {
          // The agent's orderly stop takes up to about 5 seconds.
          cur = {.state = sys::kServiceStopPending, .waitHintMs = kStopWaitHintMs};
          report(cur);
          tok_.cancel();
        } else if (ctl == sys::kControlInterrogate) {
          report(cur);
        }
      }
      lk.lock();
      handled_ += got.size();
      cv_.notify_all();
    }
    c = *result_;
  }
  task.join();
  code_ = c;
  tok_.cancel();
  if (c != 0) return {.specific = true, .code = static_cast<uint32_t>(c)};
  return {};
}

Error ServiceHost::restart(const std::string&, const std::vector<std::string>&) {
  stopTrays();
  if (closeLog_) closeLog_();
  std::fflush(nullptr);
  std::_Exit(3);
}

int runWindows(const std::string& exe, const std::vector<std::string>& args) {
  keepRunLink(exe);
  auto flags = parseRunFlags(args, nullptr);
  auto svc = sys::startedByServiceManager();
  bool service = svc && *svc;

  std::optional<std::string> dir;
  if (flags)
    dir = flags->dir;
  else if (service)
    dir = dataDir();
  Error dirErr;
  if (dir) dirErr = ensureDataDir(*dir);

  if (!service) {
    if (dirErr) printErr(dirErr.text());
    return runAgent(exe, args, programParts());
  }

  // LocalSystem takes its login keys, host key, push targets and scripts
  // from this directory: one that others own or may write to is refused,
  // and no log is written into it.
  Error unsafe;
  if (dir && !dirErr) unsafe = checkServiceDataDir(*dir);

  sys::ignoreSessionEndEvents();
  std::function<void()> closeLog = serviceLog(dir.value_or(""), dirErr ? dirErr : unsafe);
  AgentService handler([&](const Context& tok) {
    if (unsafe) {
      // No log file is written into such a directory: the reason goes to
      // the system's event log as well.
      Logger::toStderr(Level::Info).error("orvik-agent: start", {{"err", unsafe}});
      sys::eventLogError(kServiceName, "orvik-agent: " + unsafe.text());
      return 1;
    }
    AgentParts parts = programParts();
    auto host = std::make_shared<ServiceHost>(tok, closeLog);
    parts.host = host;
    return runAgent(exe, args, std::move(parts));
  });
  if (Error e = sys::runServiceDispatcher(kServiceName, handler)) {
    printErr("service: " + e.text());
    closeLog();
    return 1;
  }
  closeLog();
  return handler.code();
}

}  // namespace orv::cmd
