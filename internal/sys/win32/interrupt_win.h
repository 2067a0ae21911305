// The console control handler, reachable by tests: the system cannot be
// made to send a logoff event to a test program.
#pragma once

#include <windows.h>

namespace orv::sys::win {

// What the handler does with a console control event; TRUE when handled.
BOOL consoleEvent(DWORD type);
// Undoes ignoreSessionEndEvents (tests only).
void resetSessionEndEvents();

}  // namespace orv::sys::win
