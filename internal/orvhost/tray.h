// The tray command: the notification area icon of one user session.
#pragma once

#include <string>
#include <vector>

namespace orv::host {

// `tray`: 0 the user hid the icon; 1 the loop ended otherwise or the window
// could not be made; 2 arguments were given; 3 another tray runs in this
// session. Builds without a notification area end with 1.
int trayCommand(const std::vector<std::string>& args);

}  // namespace orv::host
