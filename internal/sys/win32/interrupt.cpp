#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/sys/interrupt.h"
#include "internal/sys/win32/interrupt_win.h"

namespace orv::sys {

namespace {

// The console control handler runs on a thread the system starts; for the
// close, logoff and shutdown events the process ends when it returns, so it
// waits (bounded) until the agent has stopped.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  bool stopped = false;
};
// Static, so that a handler still running after the watch ended never
// touches freed memory.
Shared gSh;
std::mutex gMu;
bool gActive = false;
std::atomic<bool> gService{false};

BOOL WINAPI onCtrl(DWORD type) {
  std::function<void()> fn;
  Shared* sh = &gSh;
  {
    std::lock_guard lk(gMu);
    if (!gActive) return FALSE;
    fn = sh->fn;
  }
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      fn();
      return TRUE;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Not ours to handle in a service: the default handling leaves the
      // service running.
      if (gService.load()) return FALSE;
      [[fallthrough]];
    case CTRL_CLOSE_EVENT: {
      fn();
      std::unique_lock lk(sh->mu);
      sh->cv.wait_for(lk, std::chrono::seconds(6), [sh] { return sh->stopped; });
      return TRUE;
    }
  }
  return FALSE;
}

class WinWatch : public InterruptWatch {
 public:
  explicit WinWatch(std::function<void()> fn) {
    {
      std::lock_guard lk(gMu);
      gSh.fn = std::move(fn);
      gActive = true;
    }
    {
      std::lock_guard lk(gSh.mu);
      gSh.stopped = false;
    }
    SetConsoleCtrlHandler(onCtrl, TRUE);
  }
  ~WinWatch() override {
    SetConsoleCtrlHandler(onCtrl, FALSE);
    stopped();
    std::lock_guard lk(gMu);
    gActive = false;
  }
  void stopped() override {
    std::lock_guard lk(gSh.mu);
    gSh.stopped = true;
    gSh.cv.notify_all();
  }
};

}  // namespace

void ignoreSessionEndEvents() { gService.store(true); }

namespace win {
BOOL consoleEvent(DWORD type) { return onCtrl(type); }
void resetSessionEndEvents() { gService.store(false); }
}  // namespace win

std::unique_ptr<InterruptWatch> watchInterrupts(std::function<void()> fn) {
  return std::make_unique<WinWatch>(std::move(fn));
}

}  // namespace orv::sys
