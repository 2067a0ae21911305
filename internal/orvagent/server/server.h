// The agent's SSH server as the program uses it: its configuration, the
// collector and local-check roles it is given, and the server itself
// (serve, close, collect, info, status). How connections and sessions are
// served is the core's own business (server_impl.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/orvagent/admission/admission.h"
#include "internal/orvagent/local/localrunner.h"
#include "internal/orvagent/push/push.h"
#include "internal/orvagent/server/info.h"
#include "internal/orvagent/server/status.h"
#include "internal/orvproto/report.h"
#include "internal/ssh/keys.h"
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
  Duration KeysTimeout{};              // <= 0: 30 s for a keys command
  Duration UpdateTimeout{};            // <= 0: 600 s for an update command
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

class ServerImpl;

class Server {
 public:
  // Checks the required fields and fills in the defaults.
  static Result<std::unique_ptr<Server>> New(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the listener fails or Close; errServerClosed() after Close.
  Error Serve(sys::Listener& ln);
  Error Serve(Acceptor& ln);
  // Ends everything and waits for every connection task. Safe to repeat.
  void Close();

  // Dials the node at addr again and again until Close; returns
  // errInvalidPushTarget() for a bad target, else errServerClosed().
  Error Push(const std::string& token, const std::string& addr);

  // One report; the only error is "busy: another collect is still running".
  Result<proto::Report> Collect(const Context& ctx, const std::vector<std::string>& sections);
  Info info();
  Status status() const;
  // The newest version a node mentioned (the status file carries it across
  // restarts); ignored unless version is a valid version text.
  void setLatest(const std::string& version, int64_t whenUnix);
  // The configuration with its defaults filled in.
  const Config& config() const;

  // The connection and session machinery, for the core's own files and tests.
  ServerImpl& impl() { return *impl_; }

 private:
  explicit Server(std::unique_ptr<ServerImpl> impl);
  std::unique_ptr<ServerImpl> impl_;
};

}  // namespace orv::agent
