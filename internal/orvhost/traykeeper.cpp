#include "internal/orvhost/traykeeper.h"

namespace orv::host {

void TrayTable::stopAll() {
  std::lock_guard<std::mutex> g(mu);
  for (auto& [session, p] : trays) {
    p->terminate(1);
    p->wait(kTrayStopWait);
  }
  trays.clear();
}

TrayTable& processTrayTable() {
  static auto* t = new TrayTable();  // never destroyed: a restart may stop trays at exit
  return *t;
}

void stopTrays() { processTrayTable().stopAll(); }

TrayKeeper::TrayKeeper(std::shared_ptr<TraySessions> os, std::string exe, Logger log,
                       std::shared_ptr<sys::Clock> clock, TrayTable* table)
    : os_(std::move(os)),
      exe_(std::move(exe)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : sys::systemClock()),
      table_(table ? *table : processTrayTable()) {}

void TrayKeeper::pass() {
  std::set<uint32_t> active = os_->activeSessions();
  active.erase(0);  // the services' session never gets a tray
  auto now = clock_->steady();
  {
    std::lock_guard<std::mutex> g(table_.mu);
    for (auto it = table_.trays.begin(); it != table_.trays.end();) {
      uint32_t session = it->first;
      TrayProc& p = *it->second;
      bool isActive = active.count(session) > 0;
      if (p.alive() && isActive) {
        ++it;
        continue;
      }
      if (!isActive) {
        p.terminate(1);
      } else if (auto code = p.exitCode()) {
        if (*code == 0) {
          hidden_.insert(session);
        } else if (*code == 3) {
          notBefore_[session] = now + kTrayBusyPause;
        } else {
          notBefore_[session] = now + kTrayFailPause;
        }
      }
      it = table_.trays.erase(it);
    }
    for (uint32_t session : active) {
      if (table_.trays.count(session) || hidden_.count(session)) continue;
      auto nb = notBefore_.find(session);
      if (nb != notBefore_.end() && now < nb->second) continue;
      auto p = os_->spawnTray(session, exe_);
      if (p) {
        table_.trays[session] = std::move(*p);
        continue;
      }
      notBefore_[session] = now + kTrayFailPause;
      if (!logged_) {
        logged_ = true;
        log_.warn("orvik-agent: tray icon not started", {{"session", session}, {"err", p.error()}});
      }
    }
  }
  for (auto it = hidden_.begin(); it != hidden_.end();) {
    if (active.count(*it)) {
      ++it;
      continue;
    }
    notBefore_.erase(*it);
    it = hidden_.erase(it);
  }
}

void TrayKeeper::run(const Context& ctx) {
  while (!ctx.done()) {
    pass();
    if (clock_->sleep(kTrayPeriod, ctx)) break;
  }
  table_.stopAll();
}

}  // namespace orv::host
