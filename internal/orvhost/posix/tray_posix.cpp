// The host build has no user sessions and no notification area.
#include <cstdio>

#include "internal/orvhost/tray.h"
#include "internal/orvhost/traykeeper.h"

namespace orv::host {

namespace {

class NoSessions : public TraySessions {
 public:
  std::set<uint32_t> activeSessions() override { return {}; }
  Result<std::unique_ptr<TrayProc>> spawnTray(uint32_t, const std::string&) override {
    return fail(std::string("not available"));
  }
};

}  // namespace

std::shared_ptr<TraySessions> systemTraySessions() { return std::make_shared<NoSessions>(); }

int trayCommand(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fputs("usage: orvik-agent tray\n", stderr);
    return 2;
  }
  std::fputs("orvik-agent: ERROR: tray is not available in this build\n", stderr);
  return 1;
}

}  // namespace orv::host
