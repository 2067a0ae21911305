#include "internal/orvhost/service.h"

#include <thread>

#include "internal/sys/fs.h"
#include "internal/sys/outfile.h"

namespace orv::host {

namespace {

constexpr uint32_t kStopWaitHintMs = 10000;

}  // namespace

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

}  // namespace orv::host
