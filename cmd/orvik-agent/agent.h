// The agent's life: start-up, serving, stop and the restart after an update.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvik-agent/parts.h"
#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/orvagent/push/pushtarget.h"
#include "internal/orvagent/shared/hostkey.h"
#include "internal/orvhost/runflags.h"
#include "internal/sys/interrupt.h"
#include "internal/sys/net.h"

namespace orv::agent {
class Server;
}

namespace orv::cmd {

// Returns the process exit status. exe is selfPath() (may be empty).
int runAgent(const std::string& exe, const std::vector<std::string>& args, AgentParts parts);

// One run of the agent. run() takes the steps in this order; a start step
// that ends the start returns the exit status, else nullopt.
class Agent {
 public:
  Agent(std::string exe, std::vector<std::string> args, AgentParts parts);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  int run();

  using Step = std::optional<int>;
  Step checkUpdate();        // the new version's start check; may restart into the old one
  Step readSettings();       // the run options and the log level
  void capHeap();            // the memory ceiling
  void initCrypto();         // the crypto library
  Step loadReleaseKeys();    // the built-in keys that sign updates
  void removeStaleTemps();   // what a killed process of ours left half written
  Step loadHostKey();        // loaded, or created on the first start
  Step readPushTargets();    // --connect and the connect file
  Step configureServer();    // the server's configuration and the server
  Step listen();             // the listening socket and the "running" record
  void startConfirmTimer();  // a pending new version confirms itself after a minute
  void startTasks();         // status, tray keeper, serve, push
  int wait();                // the first of: serve ended, new version, stop; 1 if serving failed
  void stopBounded();        // closes the server, waiting a bounded time
  int restartOrRollback(int code);  // into the new version, or back to the old one
  int finish(int code);             // joins what is left and gives the exit status

 private:
  struct Events;
  class OneShot;

  Step start();
  void confirmNow();
  void removeStaleTempsOf(const std::string& file, const std::string& tag);

  std::string exe_;
  const std::string version_;
  std::vector<std::string> selfArgs_;
  std::vector<std::string> args_;
  AgentParts parts_;
  Logger log_;

  UpdateStart update_;
  host::RunFlags flags_;
  std::vector<Bytes> releaseKeys_;
  std::optional<ssh::PrivateKey> hostKey_;
  std::vector<agent::PushTarget> targets_;
  std::unique_ptr<Events> ev_;
  std::unique_ptr<agent::Server> server_;
  std::optional<sys::Listener> ln_;
  std::unique_ptr<OneShot> confirm_;
  Context tok_ = Context::background();
  std::unique_ptr<sys::InterruptWatch> watch_;
  // After ev_, which its callback touches: dropped first, it waits for a
  // callback still running on the interrupt thread.
  Context::Registration stopReg_;
  std::vector<std::thread> tasks_;
  std::thread serveTask_;
  std::thread closer_;
  std::optional<std::string> newVersion_;
  bool closedInTime_ = true;
};

}  // namespace orv::cmd
