// Console control events: a console stops on all of them, a service only
// on its own stop controls (logoff and shutdown events are not its).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "internal/sys/interrupt.h"
#include "internal/sys/win32/interrupt_win.h"

using namespace orv::sys;

TEST(ConsoleEvents, ServiceIgnoresLogoffAndShutdown) {
  struct Case {
    DWORD type;
    bool service;
    bool stops;
  } cases[] = {
      {CTRL_C_EVENT, false, true},        {CTRL_BREAK_EVENT, false, true},
      {CTRL_CLOSE_EVENT, false, true},    {CTRL_LOGOFF_EVENT, false, true},
      {CTRL_SHUTDOWN_EVENT, false, true}, {CTRL_C_EVENT, true, true},
      {CTRL_LOGOFF_EVENT, true, false},   {CTRL_SHUTDOWN_EVENT, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "event " << c.type << " service " << c.service);
    if (c.service) ignoreSessionEndEvents();
    std::atomic<int> calls{0};
    auto watch = watchInterrupts([&] { ++calls; });
    // Already stopped: the handler of a closing event need not wait.
    watch->stopped();
    BOOL handled = win::consoleEvent(c.type);
    EXPECT_EQ(handled != FALSE, c.stops);
    EXPECT_EQ(calls.load(), c.stops ? 1 : 0);
    watch.reset();
    win::resetSessionEndEvents();
  }
}
