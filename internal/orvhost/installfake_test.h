// A service manager in memory and an InstallEnv on temporary directories,
// for the install and uninstall tests.
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/orvhost/install.h"
#include "internal/sys/fake/clock.h"
#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fs.h"

namespace orv::host::insttest {

inline const std::string kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII4KLI06l8/1+V3G7vq9ihEEnKnCqCS+NDexj8ERHImA";
inline const std::string kOtherKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICpPBkgCWbovU7o2U4wtnkH0nY0EsFnwQ+MXMqCIkwSZ";

// One stored service. The states queried come from script while it lasts,
// then stay at the last one; start() and stop() move to running/stopped
// unless a script is set.
struct SvcState {
  sys::ServiceConfig config;
  sys::RecoveryConfig recovery;
  sys::ServiceStatus status{sys::kServiceStopped, 0, 0};
  std::deque<sys::ServiceStatus> script;
  bool deleted = false;
  Error startErr, stopErr, recoveryErr, flagErr, deleteErr, configErr;
  std::vector<std::string>* log = nullptr;
};

class FakeService : public sys::Service {
 public:
  explicit FakeService(SvcState* s) : s_(s) {}
  Result<sys::ServiceStatus> query() override {
    if (!s_->script.empty()) {
      s_->status = s_->script.front();
      s_->script.pop_front();
    }
    return s_->status;
  }
  Error start() override {
    s_->log->push_back("start");
    if (s_->startErr) return s_->startErr;
    if (s_->script.empty()) s_->status.state = sys::kServiceRunning;
    return {};
  }
  Error stop() override {
    s_->log->push_back("stop");
    if (s_->stopErr) return s_->stopErr;
    if (s_->script.empty()) s_->status.state = sys::kServiceStopped;
    return {};
  }
  Result<sys::ServiceConfig> config() override {
    if (s_->configErr) return fail(s_->configErr);
    return s_->config;
  }
  Error setConfig(const sys::ServiceConfig& c) override {
    s_->log->push_back("setConfig");
    s_->config = c;
    return {};
  }
  Error setRecovery(uint32_t reset, const std::vector<sys::RecoveryAction>& a) override {
    if (s_->recoveryErr) return s_->recoveryErr;
    s_->recovery.resetSeconds = reset;
    s_->recovery.actions = a;
    return {};
  }
  Error setFailureActionsFlag(bool on) override {
    if (s_->flagErr) return s_->flagErr;
    s_->recovery.failureActionsFlag = on;
    return {};
  }
  Result<sys::RecoveryConfig> recovery() override { return s_->recovery; }
  Error remove() override {
    s_->log->push_back("delete");
    if (s_->deleteErr) return s_->deleteErr;
    s_->deleted = true;
    return {};
  }

 private:
  SvcState* s_;
};

class FakeManager : public sys::ServiceManager {
 public:
  FakeManager(std::map<std::string, SvcState>* services, std::vector<std::string>* log)
      : services_(services), log_(log) {}
  Result<std::unique_ptr<sys::Service>> open(const std::string& name) override {
    auto it = services_->find(name);
    if (it == services_->end() || it->second.deleted)
      return fail("The specified service does not exist as an installed service.");
    return std::unique_ptr<sys::Service>(new FakeService(&it->second));
  }
  Result<std::unique_ptr<sys::Service>> create(const std::string& name,
                                               const sys::ServiceConfig& c) override {
    log_->push_back("create");
    SvcState& s = (*services_)[name];
    s = SvcState{};
    s.config = c;
    s.log = log_;
    return std::unique_ptr<sys::Service>(new FakeService(&s));
  }

 private:
  std::map<std::string, SvcState>* services_;
  std::vector<std::string>* log_;
};

// Captured standard output and error.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  FILE* file() const { return f_; }
  std::string text() const {
    std::fflush(f_);
    long n = std::ftell(f_);
    std::string s(static_cast<size_t>(n), '\0');
    std::rewind(f_);
    size_t got = std::fread(s.data(), 1, s.size(), f_);
    s.resize(got);
    std::fseek(f_, 0, SEEK_END);
    return s;
  }

 private:
  FILE* f_;
};

// A host whose settings and program directories lie in a temporary folder,
// with the running program file beside them.
struct Host {
  sys::TempDir tmp;
  std::string dataDir = tmp.file("ProgramData");
  std::string programDir = tmp.file("Program Files");
  std::string self = tmp.file("orvik-agent.exe");
  std::map<std::string, SvcState> services;
  std::vector<std::string> log;  // service calls, prepareDir, command lines, starts
  Capture out, err;
  bool elevated = true;
  Error connectErr;
  std::string netshOut;
  Error netshErr;
  Error startErr;
  std::shared_ptr<sys::FakeClock> clock =
      std::make_shared<sys::FakeClock>(sys::FakeClock::Mode::AutoAdvance);
  InstallEnv env;

  Host() {
    (void)sys::writeFileAtomic(self, asBytes(std::string("program v1")), 0755);
    env.out = out.file();
    env.err = err.file();
    env.dataDir = dataDir;
    env.programDir = programDir;
    env.elevated = [this] { return elevated; };
    env.connect = [this]() -> Result<std::unique_ptr<sys::ServiceManager>> {
      if (connectErr) return fail(connectErr);
      return std::unique_ptr<sys::ServiceManager>(new FakeManager(&services, &log));
    };
    env.selfPath = [this] { return self; };
    env.prepareDir = [this](const std::string& d, const std::string& sddl,
                            const std::vector<std::string>& entries) -> Error {
      log.push_back("prepareDir " + sys::baseName(d) + " " + sddl + " " +
                    std::to_string(entries.size()));
      return sys::mkdirAll(d, 0700);
    };
    env.runCmdLine = [this](const std::string& program, const std::string& line) {
      log.push_back("run " + program + " | " + line);
      bool add = line.find(" add rule ") != std::string::npos;
      return CmdOutput{netshOut, add ? netshErr : Error()};
    };
    env.startDetached = [this](const std::string& program, const std::string& line,
                               uint32_t flags) -> Error {
      log.push_back("detached " + program + " | " + line + " | " + std::to_string(flags));
      return startErr;
    };
    env.systemDir = "C:\\Windows\\System32";
    env.clock = clock;
  }

  // An installed, running service.
  SvcState& installed(const std::string& binaryPath) {
    SvcState& s = services[kServiceName];
    s.config.binaryPath = binaryPath;
    s.config.displayName = "old name";
    s.config.account = "LocalSystem";
    s.status.state = sys::kServiceRunning;
    s.log = &log;
    return s;
  }
};

}  // namespace orv::host::insttest
