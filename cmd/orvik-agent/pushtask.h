// The push task of the program: the server's own loop per target.
#pragma once

#include <memory>

#include "cmd/orvik-agent/parts.h"

namespace orv::cmd {

// Runs Server::Push for the target; it ends when the server closes.
std::shared_ptr<PushTask> serverPush();

}  // namespace orv::cmd
