// The server's inside: the accept loop with admission before login, one
// task per connection with up to four sessions, and the state the commands
// a node runs share (exec.h). The connections as a whole and the key sweep
// are the registry's (connregistry.h), push dialling the dialler's
// (pushdialler.h). Only the core's own files and their tests include this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/reusedthreads.h"
#include "internal/base/taskgroup.h"
#include "internal/orvagent/admission/admission.h"
#include "internal/orvagent/keys/keystore.h"
#include "internal/orvagent/server/command.h"
#include "internal/orvagent/server/connregistry.h"
#include "internal/orvagent/server/exec.h"
#include "internal/orvagent/server/pushdialler.h"
#include "internal/orvagent/server/readstdin.h"
#include "internal/orvagent/server/server.h"
#include "internal/ssh/server.h"

namespace orv::agent {

class ServerImpl {
 public:
  // cfg has its defaults filled in (Server::New).
  explicit ServerImpl(Config cfg);
  ~ServerImpl();

  Error Serve(Acceptor& ln);
  void Close();

  Info info() { return exec_.info.info(); }
  Status status() const { return status_.snapshot(cfg_.Version); }
  void setLatest(const std::string& version, int64_t whenUnix) {
    status_.setLatest(version, whenUnix);
  }
  void noteRequest();

  Result<proto::Report> Collect(const Context& ctx, const std::vector<std::string>& sections) {
    return exec_.collect.collect(ctx, sections);
  }

  // The handshake and login of one connection (over a socket, or a test's
  // transport) with the configuration the server made for it.
  using Login = std::function<Result<std::unique_ptr<ssh::ServerConn>>(const ssh::ServerConfig&,
                                                                       const Context&)>;
  // One SSH connection to its end (accepted, or dialled for push), on the
  // calling thread. remote is the peer's "host:port"; slot is the admission
  // slot (null for push); timeout 0 means HandshakeTimeout. False when the
  // handshake or login failed.
  bool handleConn(const Login& login, const std::string& remote,
                  const std::shared_ptr<TrackedConn>& tc, const Peer& peer, SlotPtr slot, bool push,
                  Duration timeout);
  bool handleConn(sys::Socket sock, const std::shared_ptr<TrackedConn>& tc, const Peer& peer,
                  SlotPtr slot, bool push, Duration timeout);
  Error Push(const std::string& token, const std::string& addr) { return push_.run(token, addr); }

  const Config& config() const { return cfg_; }
  const Logger& log() const { return log_; }
  sys::Clock& clock() const { return *clock_; }
  KeyStore& keys() { return *keys_; }
  // The local check runner; null without local checks.
  LocalRunner* local() const { return local_.get(); }
  Admission& admission() { return adm_; }
  ConnRegistry& conns() { return conns_; }
  PushDialler& dialler() { return push_; }
  int64_t nowUnix() const;
  // Session threads alive, busy or idle.
  size_t sessionThreads() { return sessions_.threads(); }

 private:
  // One logged-in connection's values, shared by its channel opens (on the
  // connection's thread), its sessions and their close callbacks.
  struct LiveConn;
  struct Session;

  // What admitChannel made of a channel open.
  enum class ChannelAdmission { kOpen, kRefused, kEndConnection };

  // The next accepted socket, temporary failures waited out with a growing
  // back-off; errServerClosed() after Close, else the listener's error.
  Result<sys::Socket> acceptWithBackoff(Acceptor& ln);
  // Admission before login, then the connection's task. False once the
  // server is closed.
  bool admitConn(sys::Socket sock);
  void startConnTask(sys::Socket sock, const std::shared_ptr<TrackedConn>& tc, const Peer& peer,
                     const Admitted& a, const std::string& remote);
  ssh::ServerConfig sshConfig(std::atomic<bool>* realFail, const std::shared_ptr<LiveConn>& lc,
                              bool push);
  // The life of a logged-in connection: its slot, channels and sessions,
  // until it ends; the connection runs on the calling thread.
  void serveLoggedIn(const std::shared_ptr<ssh::ServerConn>& conn,
                     const std::shared_ptr<LiveConn>& lc);
  // A channel the client asks to open, on the connection's thread: admitted
  // and accepted, or refused, at once.
  void openChannel(const std::shared_ptr<LiveConn>& lc, ssh::NewChannel nc);
  // Refuses an open that is no session or finds no place, and ends the
  // connection when its key is no longer allowed.
  ChannelAdmission admitChannel(LiveConn& lc, ssh::NewChannel& nc);
  // Counts an accepted session open until its channel closes and serves it
  // on a reused session thread; a connection has at most kMaxSessions of
  // them, and a session opened while all are busy waits for one.
  void startSession(const std::shared_ptr<LiveConn>& lc, std::shared_ptr<ssh::Channel> ch);
  // Serves s, then the connection's waiting sessions, on the calling thread.
  void serveSessions(const std::shared_ptr<LiveConn>& lc, Session s);
  // The session's command, if it asks for one, then the channel's close.
  void handleSession(const SessionCtx& s);
  // The session's requests until an exec of a command we run, answered with
  // success; nullopt when the session ends first.
  std::optional<ParsedCommand> awaitCommand(const SessionCtx& s);
  // Counting semaphore of logged-in connections.
  bool tryTakeConnSlot();
  void giveConnSlot();

  Config cfg_;
  Logger log_;
  std::shared_ptr<sys::Clock> clock_;
  std::unique_ptr<KeyStore> keys_;
  Admission adm_;
  std::shared_ptr<LocalRunner> local_;
  StatusState status_;

  std::atomic<int> connSlots_;

  std::mutex mu_;  // listeners, the closed transition
  std::set<Acceptor*> ln_;
  std::atomic<bool> closed_{false};
  Context done_ = Context::background().withCancel();

  // Tracked and logged-in connections, the key sweep, the trim when quiet.
  ConnRegistry conns_;
  PushDialler push_;

  // After the state above, which the commands use.
  ExecCommands exec_{*this};

  // Connection tasks, the key sweep and re-checks: Close ends and waits
  // for them. Last, so that it goes first.
  TaskGroup tasks_;
  // Session tasks: a thread each, reused, so that an exec starts no thread.
  // Their ends are counted by their connections, which the group waits for.
  ReusedThreads sessions_{std::chrono::seconds(10), 4};
};

}  // namespace orv::agent
