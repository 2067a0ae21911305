#include "internal/orvagent/server/server_impl.h"

#include <algorithm>

#include "internal/orvagent/keys/keysreplace.h"
#include "internal/orvagent/update/update.h"

namespace orv::agent {

const Error& errServerClosed() {
  static const Error e = Error::make("orvik-agent: server closed");
  return e;
}

namespace {

class ListenerAcceptor : public Acceptor {
 public:
  explicit ListenerAcceptor(sys::Listener& l) : l_(l) {}
  Result<sys::Socket> accept(const Context& ctx) override { return l_.accept(ctx); }
  bool temporary(const Error& e) const override { return sys::Listener::temporary(e); }
  void close() override { l_.close(); }

 private:
  sys::Listener& l_;
};

constexpr auto kBackoffFirst = std::chrono::milliseconds(5);
constexpr auto kBackoffMax = std::chrono::seconds(1);

}  // namespace

// --- construction ---

ServerImpl::ServerImpl(Config cfg)
    : cfg_(std::move(cfg)),
      log_(cfg_.Logger),
      clock_(cfg_.Clock ? cfg_.Clock : sys::systemClock()),
      keys_(std::make_unique<KeyStore>(cfg_.KeysFile, log_, clock_)),
      adm_([ks = keys_.get()](const IPAddr& a) { return ks->listed(a); }, cfg_.HandshakeTimeout),
      status_(std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch())
                  .count()),
      connSlots_(cfg_.MaxConns),
      conns_(*keys_, log_, *clock_, cfg_.RevokeEvery, [this] { sessions_.releaseIdle(); }),
      push_(PushDialler::Host{
          .cfg = cfg_,
          .log = log_,
          .clock = *clock_,
          .conns = conns_,
          .tasks = tasks_,
          .closed = closed_,
          .done = done_,
          .serve =
              [this](sys::Socket sock, const std::shared_ptr<TrackedConn>& tc) {
                Peer peer = peerOf(sock.remoteAddr());
                return handleConn(std::move(sock), tc, peer, nullptr, true, Duration::zero());
              },
      }) {
  if (cfg_.Local)
    local_ = cfg_.Local;
  else if (!cfg_.LocalDir.empty())
    local_ = newLocalRunner(cfg_.LocalDir, log_);
}

Result<std::unique_ptr<Server>> Server::New(Config cfg) {
  if (!cfg.HostKey) return fail("orvik-agent: host key missing");
  if (cfg.KeysFile.empty()) return fail("orvik-agent: keys file missing");
  if (cfg.Version.empty()) cfg.Version = "0.0.0";
  if (cfg.MaxConns <= 0) cfg.MaxConns = kDefaultMaxConns;
  if (cfg.HandshakeTimeout <= Duration::zero()) cfg.HandshakeTimeout = kDefaultHandshakeTimeout;
  if (cfg.IdleTimeout <= Duration::zero()) cfg.IdleTimeout = kDefaultIdleTimeout;
  if (cfg.CollectTimeout <= Duration::zero()) cfg.CollectTimeout = kDefaultCollectTimeout;
  if (cfg.CollectTimeout > kMaxCollectTimeout) cfg.CollectTimeout = kMaxCollectTimeout;
  if (cfg.PushRetryMin <= Duration::zero()) cfg.PushRetryMin = kDefaultPushRetryMin;
  if (cfg.PushRetryMax <= Duration::zero()) cfg.PushRetryMax = kDefaultPushRetryMax;
  if (cfg.PushRetryMax < cfg.PushRetryMin) cfg.PushRetryMax = cfg.PushRetryMin;
  if (cfg.RevokeEvery <= Duration::zero()) cfg.RevokeEvery = kRevokeEvery;
  if (cfg.KeysTimeout <= Duration::zero()) cfg.KeysTimeout = kKeysTimeout;
  if (cfg.UpdateTimeout <= Duration::zero()) cfg.UpdateTimeout = kUpdateTimeout;
  return std::unique_ptr<Server>(new Server(std::make_unique<ServerImpl>(std::move(cfg))));
}

ServerImpl::~ServerImpl() { Close(); }

// --- the public face ---

Server::Server(std::unique_ptr<ServerImpl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
Error Server::Serve(sys::Listener& ln) {
  ListenerAcceptor a(ln);
  return impl_->Serve(a);
}
Error Server::Serve(Acceptor& ln) { return impl_->Serve(ln); }
Error Server::Push(const std::string& token, const std::string& addr) {
  return impl_->Push(token, addr);
}
void Server::Close() { impl_->Close(); }
Result<proto::Report> Server::Collect(const Context& ctx,
                                      const std::vector<std::string>& sections) {
  return impl_->Collect(ctx, sections);
}
Info Server::info() { return impl_->info(); }
Status Server::status() const { return impl_->status(); }
void Server::setLatest(const std::string& version, int64_t whenUnix) {
  impl_->setLatest(version, whenUnix);
}
const Config& Server::config() const { return impl_->config(); }

int64_t ServerImpl::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
}

void ServerImpl::noteRequest() { status_.noteRequest(nowUnix()); }

bool ServerImpl::tryTakeConnSlot() {
  int n = connSlots_.load();
  while (n > 0) {
    if (connSlots_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void ServerImpl::giveConnSlot() { connSlots_.fetch_add(1); }

// --- accept loop ---

Error ServerImpl::Serve(Acceptor& ln) {
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      ln.close();
      return errServerClosed();
    }
    ln_.insert(&ln);
  }
  conns_.startSweep();
  struct Remove {
    ServerImpl* s;
    Acceptor* a;
    ~Remove() {
      std::lock_guard lk(s->mu_);
      s->ln_.erase(a);
    }
  } remove{this, &ln};

  for (;;) {
    auto s = acceptWithBackoff(ln);
    if (!s) return s.error();
    if (!admitConn(std::move(*s))) return errServerClosed();
  }
}

Result<sys::Socket> ServerImpl::acceptWithBackoff(Acceptor& ln) {
  Duration backoff{};
  for (;;) {
    auto s = ln.accept(done_);
    if (s) return s;
    if (closed_) return fail(errServerClosed());
    // A peer that reset its queued connection, or a moment without buffers
    // or handles, must not end the service for everyone.
    if (!ln.temporary(s.error())) return s;
    backoff = backoff == Duration::zero() ? Duration(kBackoffFirst)
                                          : std::min<Duration>(backoff * 2, kBackoffMax);
    if (clock_->sleep(backoff, done_) || closed_) return fail(errServerClosed());
  }
}

bool ServerImpl::admitConn(sys::Socket sock) {
  std::string remote = sock.remoteAddr();
  Peer peer = peerOf(remote);
  auto now = clock_->steady();
  if (adm_.refused(peer, now)) {
    sock.close();
    return true;
  }
  auto tc = std::make_shared<TrackedConn>();
  Admitted a = adm_.admit(
      peer, [c = tc->ctx] { c.cancel(); }, now);
  if (!a.slot) {
    log_.debug("orvik-agent: too many connections without login", {{"remote", remote}});
    sock.close();
    return true;
  }
  if (!conns_.track(tc)) {
    adm_.release(a.slot);
    sock.close();
    return false;
  }
  startConnTask(std::move(sock), tc, peer, a, remote);
  return true;
}

void ServerImpl::startConnTask(sys::Socket sock, const std::shared_ptr<TrackedConn>& tc,
                               const Peer& peer, const Admitted& a, const std::string& remote) {
  auto task = [this, sock = std::move(sock), tc, peer, slot = a.slot, t = a.handshakeTime,
               remote]() mutable {
    try {
      handleConn(std::move(sock), tc, peer, slot, false, t);
    } catch (const std::exception& e) {
      // Whatever one connection could not get (memory, a thread) ends it
      // alone, never the service.
      log_.warn("orvik-agent: connection failed", {{"remote", remote}, {"err", e.what()}});
    }
    conns_.untrack(tc);
  };
  // Refused once Close has begun, or without a thread to spare: the
  // connection ends here (the socket goes with the task).
  if (!tasks_.start(std::move(task))) {
    adm_.release(a.slot);
    conns_.untrack(tc);
  }
}

// --- one connection ---
//
// A logged-in connection has one thread at rest: the task that did its
// handshake runs it (serve) until it ends. Channel opens are admitted and
// answered on that thread as they come; each accepted session is served on
// a reused session thread. The idle close and a push connection's keepalive
// are the connection's own timers.

// A session channel and the context of its work, which its close (the
// node's CLOSE, ours, or the connection's end) cancels.
struct ServerImpl::Session {
  std::shared_ptr<ssh::Channel> ch;
  Context ctx;
};

struct ServerImpl::LiveConn {
  std::string remote;  // the node's "host:port"
  Bytes key;           // the login key's blob
  std::string fp;      // its fingerprint
  ssh::ServerConn* conn = nullptr;
  Context tok = Context::background();  // ends the connection's sessions
  std::function<bool()> stillAllowed;

  std::mutex mu;
  std::condition_variable cv;
  int open = 0;   // open session channels
  int tasks = 0;  // session tasks still running, at most kMaxSessions
  // Sessions opened while every task was still ending an earlier session
  // whose channel had closed; the next task to end serves them in turn.
  std::deque<Session> waiting;
};

ssh::ServerConfig ServerImpl::sshConfig(std::atomic<bool>* realFail,
                                        const std::shared_ptr<LiveConn>& lc, bool push) {
  ssh::ServerConfig c;
  c.transport.hostKey = *cfg_.HostKey;
  c.transport.serverVersion = "SSH-2.0-orvik-agent";
  c.transport.clock = clock_;
  c.maxAuthTries = 6;
  KeyStore* ks = keys_.get();
  c.checkKey = [ks](std::string_view, const ssh::PublicKey& key,
                    std::string_view remote) -> Result<ssh::KeyGrant> {
    auto e = ks->allowed(key.blob(), remote);
    if (!e) return fail(e.error());
    return ssh::KeyGrant{e->comment};
  };
  c.onAuth = [realFail](const ssh::AuthAttempt& a) {
    if (a.method != "none" && a.err) realFail->store(true);
  };
  // Global requests of the client (keepalives, port forwarding) all fail.
  c.onGlobalRequest = [](const ssh::GlobalRequest&) { return false; };
  c.onChannelOpen = [this, lc](ssh::NewChannel nc) { openChannel(lc, std::move(nc)); };
  c.idleTimeout = cfg_.IdleTimeout;
  c.onIdle = [this, lc] {
    log_.debug("orvik-agent: idle connection closed", {{"remote", lc->remote}});
  };
  if (push) push_.keepalive(c, lc->remote);
  return c;
}

bool ServerImpl::handleConn(sys::Socket sock, const std::shared_ptr<TrackedConn>& tc,
                            const Peer& peer, SlotPtr slot, bool push, Duration timeout) {
  std::string remote = sock.remoteAddr();
  auto login = [&sock](const ssh::ServerConfig& c, const Context& ctx) {
    return ssh::ServerConn::login(std::move(sock), c, ctx);
  };
  return handleConn(login, remote, tc, peer, slot, push, timeout);
}

bool ServerImpl::handleConn(const Login& login, const std::string& remote,
                            const std::shared_ptr<TrackedConn>& tc, const Peer& peer, SlotPtr slot,
                            bool push, Duration timeout) {
  Duration t = timeout > Duration::zero() ? timeout : cfg_.HandshakeTimeout;
  // Set by the authentication log, which runs only inside the handshake.
  std::atomic<bool> realFail{false};
  auto lc = std::make_shared<LiveConn>();
  lc->remote = remote;
  ssh::ServerConfig scfg = sshConfig(&realFail, lc, push);
  Context hctx = tc->ctx.withTimeout(t);
  Result<std::unique_ptr<ssh::ServerConn>> c = fail("ssh handshake: not started");
  try {
    c = login(scfg, hctx);
  } catch (const std::exception& e) {
    c = fail(std::string("ssh handshake: ") + e.what());
  }
  adm_.release(slot);
  if (!c) {
    if (!push) adm_.failPeer(peer, clock_->steady());
    if (c.error().is(ssh::errAuthFailed()) && realFail.load())
      log_.warn("orvik-agent: login refused", {{"remote", remote}});
    else
      log_.debug("orvik-agent: handshake failed", {{"remote", remote}, {"err", c.error()}});
    return false;
  }
  std::shared_ptr<ssh::ServerConn> conn(std::move(*c));
  // Close() and a pushed-out slot end the connection through its tracker.
  auto reg = tc->ctx.onCancel([w = std::weak_ptr<ssh::ServerConn>(conn)] {
    if (auto sc = w.lock()) sc->close(ssh::kDisconnectByApplication, "server stopping");
  });
  if (!push) adm_.ok(peer.ip, clock_->steady());
  serveLoggedIn(conn, lc);
  return true;
}

void ServerImpl::serveLoggedIn(const std::shared_ptr<ssh::ServerConn>& conn,
                               const std::shared_ptr<LiveConn>& lc) {
  const std::string& remote = lc->remote;
  const ssh::Identity& id = conn->identity();
  lc->fp = id.key.fingerprint();
  lc->key = id.key.blob();
  lc->conn = conn.get();
  if (!tryTakeConnSlot()) {
    log_.warn("orvik-agent: too many connections", {{"remote", remote}});
    conn->close(ssh::kDisconnectTooManyConnections, "too many connections");
    (void)conn->serve();  // ends at once
    return;
  }
  lc->tok = conn->context().withCancel();
  ssh::ServerConn* cp = conn.get();
  lc->stillAllowed = [this, cp, key = lc->key, remote] {
    auto r = keys_->allowed(key, remote);
    if (r) return true;
    log_.warn("orvik-agent: key no longer allowed - connection closed",
              {{"remote", remote}, {"err", r.error()}});
    cp->close(ssh::kDisconnectByApplication, "key no longer allowed");
    return false;
  };
  conns_.loggedIn(conn, lc->key, remote, lc->fp);
  log_.info("orvik-agent: connected",
            {{"remote", remote}, {"key", lc->fp}, {"comment", id.grant.comment}});

  Error why;
  try {
    why = conn->serve();
  } catch (const std::exception& e) {
    // Memory this connection could not get: it ends alone.
    log_.warn("orvik-agent: connection failed", {{"remote", remote}, {"err", e.what()}});
    conn->close(ssh::kDisconnectByApplication, "out of resources");
  }
  lc->tok.cancel();
  {
    std::unique_lock lk(lc->mu);
    lc->cv.wait(lk, [&] { return lc->tasks == 0; });
  }

  // Out of the logged-in list before the record says so, so that whoever
  // reads "disconnected" finds it gone.
  conns_.loggedOut(conn.get());
  // A node's protocol fault (or one that stopped reading) is told apart from
  // a plain end or a network drop.
  if (why.is(ssh::errPeerFault()) || why.is(ssh::errPeerStalled()))
    log_.info("orvik-agent: disconnected", {{"remote", remote}, {"err", why}});
  else
    log_.info("orvik-agent: disconnected", {{"remote", remote}});
  giveConnSlot();
  conn->close();
}

void ServerImpl::openChannel(const std::shared_ptr<LiveConn>& lc, ssh::NewChannel nc) {
  try {
    if (admitChannel(*lc, nc) != ChannelAdmission::kOpen) return;
    auto ch = nc.accept();
    if (ch) startSession(lc, *ch);
  } catch (const std::exception& e) {
    // Memory or a thread this connection could not get: it ends alone.
    log_.warn("orvik-agent: connection failed", {{"remote", lc->remote}, {"err", e.what()}});
    lc->conn->close(ssh::kDisconnectByApplication, "out of resources");
  }
}

ServerImpl::ChannelAdmission ServerImpl::admitChannel(LiveConn& lc, ssh::NewChannel& nc) {
  auto ok = keys_->allowed(lc.key, lc.remote);
  if (!ok) {
    log_.warn("orvik-agent: key no longer allowed - connection closed",
              {{"remote", lc.remote}, {"err", ok.error()}});
    (void)nc.reject(ssh::kOpenAdministrativelyProhibited, "key no longer allowed");
    lc.conn->close(ssh::kDisconnectByApplication, "key no longer allowed");
    return ChannelAdmission::kEndConnection;
  }
  if (nc.type() != "session") {
    (void)nc.reject(ssh::kOpenUnknownChannelType, "only session channels");
    return ChannelAdmission::kRefused;
  }
  bool full;
  {
    // Only the connection's thread adds sessions, so the count cannot grow
    // before the accept that follows; the reply goes out without the lock.
    std::lock_guard lk(lc.mu);
    full = lc.open >= kMaxSessions;
  }
  if (full) {
    (void)nc.reject(ssh::kOpenResourceShortage, "too many channels");
    return ChannelAdmission::kRefused;
  }
  return ChannelAdmission::kOpen;
}

void ServerImpl::startSession(const std::shared_ptr<LiveConn>& lc,
                              std::shared_ptr<ssh::Channel> ch) {
  Session s{std::move(ch), lc->tok.withCancel()};
  {
    std::lock_guard lk(lc->mu);
    lc->open++;
  }
  // The channel's place is free as soon as it closes, so that a node that
  // opens the next session when it sees our CLOSE finds room. What the
  // session still does ends with it: a node's CLOSE cancels the slot wait,
  // the collect or the write in progress. Runs on the connection's thread,
  // where every cancel callback only wakes a wait.
  s.ch->onClose([lc, ctx = s.ctx] {
    {
      std::lock_guard lk(lc->mu);
      --lc->open;
    }
    ctx.cancel();
  });
  {
    // The tasks, not the channels, hold threads: a node closing channels
    // faster than their tasks end gets its sessions served one after
    // another on the threads it has.
    std::lock_guard lk(lc->mu);
    if (lc->tasks >= kMaxSessions) {
      lc->waiting.push_back(std::move(s));
      return;
    }
    lc->tasks++;
  }
  auto task = [this, lc, s]() mutable { serveSessions(lc, std::move(s)); };
  if (sessions_.run(std::move(task))) {
    s.ch->close();
    std::lock_guard lk(lc->mu);
    --lc->tasks;
    lc->cv.notify_all();
  }
}

void ServerImpl::serveSessions(const std::shared_ptr<LiveConn>& lc, Session s) {
  for (;;) {
    try {
      handleSession(SessionCtx{s.ctx, *s.ch, lc->remote, lc->fp, lc->stillAllowed});
    } catch (const std::exception& e) {
      log_.warn("orvik-agent: session failed", {{"remote", lc->remote}, {"err", e.what()}});
    }
    s.ch->close();
    s.ch.reset();
    std::lock_guard lk(lc->mu);
    if (lc->waiting.empty()) {
      --lc->tasks;
      lc->cv.notify_all();
      return;
    }
    s = std::move(lc->waiting.front());
    lc->waiting.pop_front();
  }
}

// --- close ---

void ServerImpl::Close() {
  bool first;
  {
    std::lock_guard lk(mu_);
    first = !closed_.exchange(true);
    // Closing a listener only shuts its socket; no lock is taken.
    for (auto* l : ln_) l->close();
  }
  if (first) done_.cancel();
  conns_.close();
  tasks_.close();
  if (first && local_) local_->close();
}

}  // namespace orv::agent
