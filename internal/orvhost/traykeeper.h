// The service's tray keeper: one tray process per active user session,
// started from the agent's own program file in the user's name, with the
// user's "hide" respected and failed starts retried after a pause; every
// tray ends when the service stops or restarts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/sys/clock.h"

namespace orv::host {

inline constexpr Duration kTrayPeriod = std::chrono::seconds(10);
inline constexpr Duration kTrayBusyPause = std::chrono::seconds(15);  // exit code 3
inline constexpr Duration kTrayFailPause = std::chrono::seconds(60);  // other codes, failed starts
inline constexpr Duration kTrayStopWait = std::chrono::milliseconds(2000);

// A started tray process; destroying it closes the handle.
class TrayProc {
 public:
  virtual ~TrayProc() = default;
  // A zero-time wait timed out.
  virtual bool alive() = 0;
  // The exit code; none when it cannot be read.
  virtual std::optional<uint32_t> exitCode() = 0;
  virtual void terminate(uint32_t code) = 0;
  virtual void wait(Duration limit) = 0;
};

// The sessions of this machine and how a tray is started in one.
class TraySessions {
 public:
  virtual ~TraySessions() = default;
  // Active sessions other than session 0; empty when they cannot be listed.
  virtual std::set<uint32_t> activeSessions() = 0;
  virtual Result<std::unique_ptr<TrayProc>> spawnTray(uint32_t session, const std::string& exe) = 0;
};

// This build's sessions (Windows: the terminal services calls; elsewhere
// none).
std::shared_ptr<TraySessions> systemTraySessions();

// The trays started so far, by session; one per process, shared by the
// keeper and stopTrays (which a restart calls from another task).
class TrayTable {
 public:
  std::mutex mu;
  std::map<uint32_t, std::unique_ptr<TrayProc>> trays;

  // Terminates every tray (exit code 1), waits for each up to 2 s, forgets
  // them.
  void stopAll();
};
TrayTable& processTrayTable();
// stopTrays of the process's table.
void stopTrays();

class TrayKeeper {
 public:
  TrayKeeper(std::shared_ptr<TraySessions> os, std::string exe, Logger log,
             std::shared_ptr<sys::Clock> clock = nullptr, TrayTable* table = nullptr);
  // One pass: ends trays of sessions that left, notes how ended trays
  // ended, starts the trays that are due.
  void pass();
  // A pass now and every 10 s until ctx ends; then stopTrays.
  void run(const Context& ctx);

 private:
  std::shared_ptr<TraySessions> os_;
  std::string exe_;
  Logger log_;
  std::shared_ptr<sys::Clock> clock_;
  TrayTable& table_;
  std::set<uint32_t> hidden_;
  std::map<uint32_t, SteadyClock::time_point> notBefore_;
  bool logged_ = false;
};

}  // namespace orv::host
