// The server's push connections: the retry loop per target, one attempt
// (dial, hello, "W", "S", then the SSH connection over the dialled socket)
// and the keepalive settings of a logged-in dialled connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/taskgroup.h"
#include "internal/orvagent/push/push.h"
#include "internal/orvagent/server/connregistry.h"
#include "internal/orvagent/server/server.h"
#include "internal/ssh/server.h"
#include "internal/sys/clock.h"
#include "internal/sys/net.h"

namespace orv::agent {

class PushDialler {
 public:
  // What the dialler takes from its server.
  struct Host {
    const Config& cfg;  // the host key, the retry delays, the push tuning
    const Logger& log;
    sys::Clock& clock;
    ConnRegistry& conns;              // tracks each dialled connection; runs the key sweep
    TaskGroup& tasks;                 // a loop holds a place here, so that Close waits for it
    const std::atomic<bool>& closed;  // Close has begun
    const Context& done;              // cancelled by Close
    // The SSH connection over a dialled socket to its end; false when the
    // handshake or the login failed.
    std::function<bool(sys::Socket, const std::shared_ptr<TrackedConn>&)> serve;
  };

  explicit PushDialler(Host h) : h_(std::move(h)) {}

  // Dials the node at addr again and again until Close; returns
  // errInvalidPushTarget() for a bad target, else errServerClosed().
  Error run(const std::string& token, const std::string& addr);
  // One attempt: dial, hello, "W", "S", then the SSH connection to its end.
  std::pair<PushOutcome, Error> attempt(const std::string& token, const std::string& addr);
  std::string hello(const std::string& token) const;
  // The keepalive of a logged-in dialled connection to remote: its interval,
  // the reply wait and the log line when the node stops answering.
  void keepalive(ssh::ServerConfig& c, const std::string& remote) const;

 private:
  Duration spread(Duration d) const;

  Host h_;
};

}  // namespace orv::agent
