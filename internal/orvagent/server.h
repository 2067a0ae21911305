// The agent's SSH server: the accept loop with admission before login, one
// task per connection with up to four sessions, the key re-check that
// throws out withdrawn keys, and the commands a node runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/orvagent/admission.h"
#include "internal/orvagent/collect.h"
#include "internal/orvagent/command.h"
#include "internal/orvagent/info.h"
#include "internal/orvagent/keystore.h"
#include "internal/orvagent/localrunner.h"
#include "internal/orvagent/push.h"
#include "internal/orvproto/report.h"
#include "internal/ssh/server.h"
#include "internal/sys/clock.h"
#include "internal/sys/hostinfo.h"
#include "internal/sys/net.h"

namespace orv::agent {

// Produces reports; the report may be absent.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::optional<proto::Report> Collect(const Context& ctx,
                                               const std::vector<std::string>& sections) = 0;
};

// Optional second role of a collector: the sections it can produce.
class CapsProvider {
 public:
  virtual ~CapsProvider() = default;
  virtual std::vector<std::string> Caps() = 0;
};

inline constexpr auto kDefaultIdleTimeout = std::chrono::seconds(900);
inline constexpr auto kDefaultCollectTimeout = std::chrono::seconds(15);
inline constexpr auto kMaxCollectTimeout = std::chrono::seconds(20);
inline constexpr auto kDefaultPushRetryMin = std::chrono::seconds(5);
inline constexpr auto kDefaultPushRetryMax = std::chrono::seconds(300);
inline constexpr auto kRevokeEvery = std::chrono::seconds(5);
inline constexpr int kDefaultMaxConns = 32;
inline constexpr int kMaxSessions = 4;

struct Config {
  std::optional<ssh::PrivateKey> HostKey;
  std::string KeysFile;
  std::string LocalDir;                         // empty: no local checks
  std::shared_ptr<agent::Collector> Collector;  // may also be a CapsProvider
  std::string Version;                          // default "0.0.0"
  std::vector<Bytes> ReleaseKeys;
  std::string ExePath;
  std::function<void(const std::string& version)> OnUpdated;
  int MaxConns = 0;  // <= 0: 32
  orv::Logger Logger;
  std::function<Error(const std::string& path, const std::string& version)> Probe;
  Duration HandshakeTimeout{};  // <= 0: 10 s
  Duration IdleTimeout{};       // <= 0: 900 s
  Duration CollectTimeout{};    // <= 0: 15 s; at most 20 s
  Duration PushRetryMin{};      // <= 0: 5 s
  Duration PushRetryMax{};      // <= 0: 300 s; at least PushRetryMin

  // Injection points for tests; empty means the real thing.
  std::shared_ptr<sys::Clock> Clock;
  Duration RevokeEvery{};              // <= 0: 5 s
  std::shared_ptr<LocalRunner> Local;  // used instead of a runner for LocalDir
  std::function<sys::HostFacts()> HostFacts;
  PushTuning Push;
};

// Serve's and Push's result once the server is closed; compare with is().
const Error& errServerClosed();  // "orvik-agent: server closed"

// What Serve accepts from; sys::Listener in the program, fakes in tests.
class Acceptor {
 public:
  virtual ~Acceptor() = default;
  virtual Result<sys::Socket> accept(const Context& ctx) = 0;
  // An error that passes (a reset queued connection, a short lack of
  // resources, a time-out) rather than a dead listener.
  virtual bool temporary(const Error& e) const = 0;
  virtual void close() = 0;
};

// A TCP connection the server may have to end (Close, a pushed-out
// pending handshake): cancelling ctx ends its handshake and, once logged
// in, its SSH connection.
struct TrackedConn {
  Context ctx = Context::background().withCancel();
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(Config cfg);
  ~Server();

  // Serves until the listener fails or Close; errServerClosed() after Close.
  Error Serve(sys::Listener& ln);
  Error Serve(Acceptor& ln);
  // Ends everything and waits for every connection task. Safe to repeat.
  void Close();

  Info info();
  Status status() const { return status_.snapshot(cfg_.Version); }
  void setLatest(const std::string& version, int64_t whenUnix) {
    status_.setLatest(version, whenUnix);
  }
  void noteRequest();

  // One report; the only error is "busy: another collect is still running".
  Result<proto::Report> Collect(const Context& ctx, const std::vector<std::string>& sections);

  // One SSH connection to its end (accepted, or dialled for push). slot is
  // the admission slot (null for push); timeout 0 means HandshakeTimeout.
  // False when the handshake or login failed.
  bool handleConn(sys::Socket sock, const std::shared_ptr<TrackedConn>& tc, const Peer& peer,
                  SlotPtr slot, bool push, Duration timeout);
  // The life of a logged-in connection: its slot, channels and sessions,
  // until it ends. remote is the peer's "host:port".
  void serveLoggedIn(const std::shared_ptr<ssh::ServerConn>& conn, const std::string& remote);
  // Dials the node at addr again and again until Close; returns
  // errInvalidPushTarget() for a bad target, else errServerClosed().
  Error Push(const std::string& token, const std::string& addr);
  // One attempt: dial, hello, "W", "S", then the SSH connection to its end.
  std::pair<PushOutcome, Error> pushOnce(const std::string& token, const std::string& addr);
  std::string pushHello(const std::string& token) const;
  // Keepalive requests on a push SSH connection until tok ends; closes the
  // connection when the node stops answering.
  void pushKeepalive(const Context& tok, const std::shared_ptr<ssh::ServerConn>& conn);
  // Adds or removes a connection; adding fails once the server is closed.
  bool track(const std::shared_ptr<TrackedConn>& tc, bool add);
  // Starts the key re-check sweep once.
  void startSweep();

  const Config& config() const { return cfg_; }
  KeyStore& keys() { return *keys_; }
  Admission& admission() { return adm_; }
  // Logged-in connections right now (tests, diagnostics).
  size_t loggedIn() const;

 private:
  explicit Server(Config cfg);

  struct Authed {
    std::shared_ptr<ssh::ServerConn> conn;
    Bytes key;
    std::string remote, fp;
  };
  struct ConnSessions;

  ssh::ServerConfig sshConfig(std::atomic<bool>* realFail);
  void startSweepLocked();
  void channelLoop(ssh::ServerConn& conn, const Context& tok, const std::string& remote,
                   const Bytes& key, const std::string& fp);
  void handleSession(const Context& tok, std::shared_ptr<ssh::Channel> ch,
                     const std::string& remote, const std::function<bool()>& stillAllowed,
                     const std::string& fp);
  void run(const Context& tok, ssh::Channel& ch, const ParsedCommand& pc, const std::string& remote,
           const std::string& fp);
  void doCollect(const Context& tok, ssh::Channel& ch, const std::vector<std::string>& sections);
  void sweepLoop();
  void sweepOnce();
  // Counting semaphore of logged-in connections.
  bool tryTakeConnSlot();
  void giveConnSlot();
  void wgAdd();
  void wgDone();
  int64_t nowUnix() const;
  Duration pushJitter(Duration d) const;

  Config cfg_;
  Logger log_;
  std::shared_ptr<sys::Clock> clock_;
  std::unique_ptr<KeyStore> keys_;
  Admission adm_;
  std::shared_ptr<LocalRunner> local_;
  StatusState status_;
  CollectSlot collectSlot_;

  std::atomic<int> connSlots_;

  mutable std::mutex authMu_;
  std::map<ssh::ServerConn*, Authed> authed_;

  std::mutex mu_;  // listeners, tracked connections, the closed transition
  std::set<Acceptor*> ln_;
  std::set<std::shared_ptr<TrackedConn>> conns_;
  std::atomic<bool> closed_{false};
  bool sweepStarted_ = false;
  Context done_ = Context::background().withCancel();

  std::mutex wgMu_;
  std::condition_variable wgCv_;
  std::atomic<int> wg_{0};
};

}  // namespace orv::agent
