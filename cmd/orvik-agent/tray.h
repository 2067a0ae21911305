// The tray command and the service's task that keeps one tray per session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/orvik-agent/parts.h"

namespace orv::cmd {

// `tray`: 0 the user hid the icon; 1 the loop ended otherwise or the window
// could not be made; 2 arguments were given; 3 another tray runs in this
// session. Builds without a notification area end with 1.
int trayCommand(const std::vector<std::string>& args);

// The tray keeper as a task of the service.
std::shared_ptr<AgentTask> trayKeeperTask();

}  // namespace orv::cmd
