#include "cmd/orvik-agent/agent.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/orvik-agent/collector.h"
#include "cmd/orvik-agent/runflags.h"
#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/orvagent/hostkey.h"
#include "internal/orvagent/server.h"
#include "internal/sys/interrupt.h"
#include "internal/sys/memory.h"
#include "internal/sys/net.h"
#include "internal/sys/process.h"
#include "orv_build_config.h"

namespace orv::cmd {

AgentHooks& agentHooks() {
  static AgentHooks h;
  return h;
}

std::atomic<bool>& serviceMode() {
  static std::atomic<bool> m{false};
  return m;
}

Error restartSelf(const std::string& exe, const std::vector<std::string>& args) {
  AgentHooks& h = agentHooks();
  if (serviceMode().load()) {
    if (h.stopTrays) h.stopTrays();
    if (h.closeServiceLog) h.closeServiceLog();
    std::fflush(nullptr);
    std::_Exit(3);
  }
  if (Error e = sys::startDetached(exe, args)) return e;
  std::fflush(nullptr);
  std::_Exit(0);
}

namespace {

constexpr const char* kVersion = ORVIK_VERSION;
constexpr auto kCloseWait = std::chrono::seconds(5);
constexpr auto kConfirmAfter = std::chrono::seconds(60);

// The built-in release keys: base64 texts of 32-byte Ed25519 public keys,
// separated by blanks or commas.
Result<std::vector<Bytes>> parseReleaseKeys(std::string_view text) {
  std::vector<Bytes> keys;
  size_t i = 0, n = 0;
  while (i < text.size()) {
    size_t j = text.find_first_of(" ,\t\n", i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) {
      ++n;
      auto k = base64Decode(text.substr(i, j - i));
      if (!k || k->size() != 32)
        return fail(strf("release key %d: not an Ed25519 public key", int(n)));
      keys.push_back(std::move(*k));
    }
    i = j + 1;
  }
  return keys;
}

std::string listenAddr(const RunFlags& f) {
  std::string host = f.listen.find(':') != std::string::npos ? "[" + f.listen + "]" : f.listen;
  return host + ":" + std::to_string(f.port);
}

void printErr(const std::string& text) {
  std::string line = "orvik-agent: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The first of: Serve ended, a new version arrived, the token ended.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> served;
  std::optional<std::string> updated;
  bool stopped = false;

  void notify() { cv.notify_all(); }
};

// A one-shot timer that can be stopped; stop() tells whether it had not fired.
class OneShot {
 public:
  OneShot(Duration d, std::function<void()> fn) : ctx_(Context::background().withCancel()) {
    thread_ = std::thread([this, d, fn = std::move(fn)] {
      if (ctx_.sleepFor(d)) return;
      {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        fired_ = true;
      }
      // Run without the lock: fn touches files and their own locks.
      fn();
    });
  }
  ~OneShot() {
    stop();
    thread_.join();
  }
  bool stop() {
    std::lock_guard lk(mu_);
    bool prevented = !fired_ && !stopped_;
    stopped_ = true;
    ctx_.cancel();
    return prevented;
  }

 private:
  Context ctx_;
  std::mutex mu_;
  bool fired_ = false, stopped_ = false;
  std::thread thread_;
};

}  // namespace

int runAgent(const std::string& exe, const std::vector<std::string>& args) {
  AgentHooks& hooks = agentHooks();
  std::vector<std::string> selfArgs{"run"};
  selfArgs.insert(selfArgs.end(), args.begin(), args.end());
  Logger log = Logger::toStderr(Level::Info);

  UpdateStart us;
  if (!exe.empty() && hooks.updateStart) {
    us = hooks.updateStart(exe, kVersion);
    if (us.err) log.warn("orvik-agent: update check", {{"err", us.err}});
    if (us.restored) {
      log.warn("orvik-agent: new version did not start properly - previous version restored",
               {{"failed", kVersion}});
      Error e = restartSelf(exe, selfArgs);
      log.error("orvik-agent: restart", {{"err", e}});
      return 1;
    }
  }

  auto flags = parseRunFlags(args, stderr);
  if (!flags) {
    if (!flags.error().printed) printErr(flags.error().err.text());
    return 2;
  }
  sys::limitHeapGrowth();
  if (flags->debug) log = log.withLevel(Level::Debug);
  cryptoInit();

  auto releaseKeys = parseReleaseKeys(ORVIK_RELEASE_KEYS);
  if (!releaseKeys) {
    log.error("orvik-agent: built-in release keys invalid", {{"err", releaseKeys.error()}});
    return 1;
  }
  auto hostKey = agent::LoadOrCreateHostKey(flags->hostKey);
  if (!hostKey) {
    log.error("orvik-agent: host key", {{"err", hostKey.error()}});
    return 1;
  }
  auto targets = pushTargets(*flags);
  if (!targets) {
    log.error("orvik-agent: push", {{"err", targets.error()}});
    return 1;
  }

  Events ev;
  agent::Config cfg;
  cfg.HostKey = *hostKey;
  cfg.KeysFile = flags->keys;
  cfg.LocalDir = flags->localDir;
  cfg.Collector = std::make_shared<WindowsCollector>();
  cfg.Version = kVersion;
  cfg.ReleaseKeys = *releaseKeys;
  cfg.ExePath = exe;
  cfg.OnUpdated = [&ev](const std::string& v) {
    std::lock_guard lk(ev.mu);
    if (ev.updated) return;  // the slot is taken: this one is dropped
    ev.updated = v;
    ev.notify();
  };
  cfg.MaxConns = flags->maxConns;
  cfg.Logger = log;
  cfg.Probe = hooks.probe;
  auto srv = agent::Server::New(std::move(cfg));
  if (!srv) {
    log.error("orvik-agent: start", {{"err", srv.error()}});
    return 1;
  }
  agent::Server& server = **srv;

  std::optional<sys::Listener> ln;
  std::string shown = "off";
  if (!flags->noListen) {
    std::string addr = listenAddr(*flags);
    auto l = sys::Listener::listen(addr);
    if (!l) {
      log.error("orvik-agent: listen", {{"addr", addr}, {"err", l.error()}});
      return 1;
    }
    ln.emplace(std::move(*l));
    shown = ln->addr();
  }
  std::string push;
  for (const auto& t : *targets) push += (push.empty() ? "" : ",") + t.Addr;
  log.info("orvik-agent: running", {{"version", kVersion},
                                    {"addr", shown},
                                    {"push", push},
                                    {"fingerprint", hostKey->publicKey().fingerprint()},
                                    {"update", !releaseKeys->empty()}});

  std::unique_ptr<OneShot> confirm;
  if (us.pending) {
    confirm = std::make_unique<OneShot>(kConfirmAfter, [&hooks, exe, log] {
      if (hooks.confirmUpdate) (void)hooks.confirmUpdate(exe, kVersion);
      log.info("orvik-agent: update confirmed", {{"version", kVersion}});
    });
  }

  Context base = hooks.baseContext ? hooks.baseContext() : Context::background();
  Context tok = base.withCancel();
  auto watch = sys::watchInterrupts([tok] { tok.cancel(); });
  auto stopReg = tok.onCancel([&ev] {
    std::lock_guard lk(ev.mu);
    ev.stopped = true;
    ev.notify();
  });

  std::vector<std::thread> tasks;
  if (serviceMode().load() && !exe.empty()) {
    if (hooks.statusFile) tasks.emplace_back([&, tok] { hooks.statusFile(tok, server, exe, log); });
    if (!flags->noTray && hooks.trayKeeper)
      tasks.emplace_back([&, tok] { hooks.trayKeeper(tok, exe, log); });
  }
  std::thread serveTask;
  if (ln) {
    serveTask = std::thread([&] {
      Error e = server.Serve(*ln);
      std::lock_guard lk(ev.mu);
      ev.served = e;
      ev.notify();
    });
  }
  if (hooks.push)
    for (const auto& t : *targets) tasks.emplace_back([&, tok, t] { hooks.push(tok, server, t); });

  int result = 0;
  std::optional<std::string> newVersion;
  {
    std::unique_lock lk(ev.mu);
    ev.cv.wait(lk, [&] { return ev.served || ev.updated || ev.stopped; });
    if (ev.served) {
      if (!ev.served->is(agent::errServerClosed())) {
        log.error("orvik-agent: serve", {{"err", *ev.served}});
        result = 1;
      }
    } else if (ev.updated) {
      newVersion = ev.updated;
    }
  }
  if (newVersion) {
    if (confirm) confirm->stop();
    log.info("orvik-agent: restarting after update", {{"version", *newVersion}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  } else if (tok.done()) {
    log.info("orvik-agent: stopping");
    if (confirm && confirm->stop() && hooks.confirmUpdate) (void)hooks.confirmUpdate(exe, kVersion);
  }
  tok.cancel();  // the status, tray and push tasks end with the server

  // Close within a bounded time; a connection that will not end does not
  // keep the process.
  auto closed = std::make_shared<Events>();
  std::thread closer([&server, closed] {
    server.Close();
    std::lock_guard lk(closed->mu);
    closed->stopped = true;
    closed->notify();
  });
  bool inTime;
  {
    std::unique_lock lk(closed->mu);
    inTime = closed->cv.wait_for(lk, kCloseWait, [&] { return closed->stopped; });
  }

  if (newVersion && !exe.empty()) {
    // The new process binds the same port: the listening socket must be gone.
    // Serve has ended (or ends at once) since the server is closed.
    if (serveTask.joinable()) serveTask.join();
    ln.reset();
    Error e = restartSelf(exe, selfArgs);
    log.error("orvik-agent: starting the new version failed - restoring the previous one",
              {{"err", e}});
    if (hooks.rollbackUpdate) {
      if (Error r = hooks.rollbackUpdate(exe, *newVersion)) {
        log.error("orvik-agent: rollback", {{"err", r}});
        result = 1;
      }
    }
    if (result == 0) {
      Error e2 = restartSelf(exe, selfArgs);
      log.error("orvik-agent: restart", {{"err", e2}});
      result = 1;
    }
  }

  watch->stopped();
  if (!inTime) {
    // Threads still hold the server: end the process without unwinding it.
    std::fflush(nullptr);
    std::_Exit(result);
  }
  if (closer.joinable()) closer.join();
  if (serveTask.joinable()) serveTask.join();
  for (auto& t : tasks) t.join();
  watch.reset();
  return result;
}

}  // namespace orv::cmd
