#include "internal/ssh/connection.h"

#include <new>

#include "internal/ssh/userauth.h"
#include "internal/ssh/wire.h"

namespace orv::ssh {

const Error& errConnectionClosed() {
  static const Error e = Error::make("ssh: connection closed");
  return e;
}

const Error& errPeerStalled() {
  static const Error e = Error::make("ssh: peer stopped reading");
  return e;
}

namespace {
// Our data packets stay well inside every peer's packet limit.
constexpr uint32_t kMaxOutPacket = 64 * 1024;
}  // namespace

namespace detail {
std::string durationText(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return strf("%llds", (long long)(ms / 1000));
  return strf("%lldms", (long long)ms);
}
}  // namespace detail

// --- NewChannel ---

NewChannel::NewChannel(NewChannel&& o) noexcept
    : conn_(std::move(o.conn_)),
      answered_(o.answered_),
      type_(std::move(o.type_)),
      peerId_(o.peerId_),
      peerWindow_(o.peerWindow_),
      peerMaxPacket_(o.peerMaxPacket_),
      extra_(std::move(o.extra_)) {
  o.answered_ = true;
}

NewChannel& NewChannel::operator=(NewChannel&& o) noexcept {
  if (this != &o) {
    if (!answered_ && conn_) (void)reject(kOpenAdministrativelyProhibited, "refused");
    conn_ = std::move(o.conn_);
    answered_ = o.answered_;
    type_ = std::move(o.type_);
    peerId_ = o.peerId_;
    peerWindow_ = o.peerWindow_;
    peerMaxPacket_ = o.peerMaxPacket_;
    extra_ = std::move(o.extra_);
    o.answered_ = true;
  }
  return *this;
}

NewChannel::~NewChannel() {
  if (!answered_ && conn_) (void)reject(kOpenAdministrativelyProhibited, "refused");
}

Result<std::shared_ptr<Channel>> NewChannel::accept() {
  if (answered_ || !conn_) return fail("ssh: channel open already answered");
  answered_ = true;
  conn_->openAnswered();
  return conn_->accept(*this);
}

Error NewChannel::reject(uint32_t reason, std::string_view text) {
  if (answered_ || !conn_) return Error::make("ssh: channel open already answered");
  answered_ = true;
  conn_->openAnswered();
  conn_->busyDown();
  return conn_->reject(peerId_, reason, text);
}

// --- ServerConn ---

Result<std::unique_ptr<ServerConn>> ServerConn::login(sys::Socket sock, const ServerConfig& cfg,
                                                      const Context& ctx) {
  // Every exchange here is a short request and its answer: without this,
  // Nagle's wait for the peer's delayed ACK adds ~40 ms to each round trip.
  (void)sock.setNoDelay(true);
  // The client's Nagle wait is the other half of the same stall: ACK at once.
  (void)sock.setQuickAck(true);
  auto t = Transport::serverHandshake(std::move(sock), cfg.transport, ctx);
  if (!t) return fail(t.error());
  return login(std::move(*t), cfg, ctx);
}

Result<std::unique_ptr<ServerConn>> ServerConn::login(std::unique_ptr<Transport> t,
                                                      const ServerConfig& cfg, const Context& ctx) {
  auto id = runUserAuth(*t, cfg, ctx);
  if (!id) return fail(id.error());
  t->loggedIn();
  auto core = std::make_shared<detail::ConnCore>(std::move(t), cfg, std::move(*id));
  return std::unique_ptr<ServerConn>(new ServerConn(std::move(core)));
}

Result<std::unique_ptr<ServerConn>> ServerConn::handshake(sys::Socket sock, const ServerConfig& cfg,
                                                          const Context& ctx) {
  auto c = login(std::move(sock), cfg, ctx);
  if (c) (*c)->start();
  return c;
}

Result<std::unique_ptr<ServerConn>> ServerConn::handshake(std::unique_ptr<Transport> t,
                                                          const ServerConfig& cfg,
                                                          const Context& ctx) {
  auto c = login(std::move(t), cfg, ctx);
  if (c) (*c)->start();
  return c;
}

void ServerConn::start() { c_->start(); }
Error ServerConn::serve() { return c_->serve(); }

ServerConn::~ServerConn() {
  c_->close(kDisconnectByApplication, "");
  // Never run: nobody else ends it.
  if (!c_->started()) c_->end(errConnectionClosed());
  if (c_->reader.joinable()) {
    if (c_->reader.get_id() == std::this_thread::get_id())
      c_->reader.detach();
    else
      c_->reader.join();
  }
}

const Identity& ServerConn::identity() const { return c_->identity; }
std::string ServerConn::remoteAddr() const { return c_->t->remoteAddr(); }
const std::string& ServerConn::clientVersion() const { return c_->t->clientVersion(); }
const Negotiated& ServerConn::negotiated() const { return c_->t->negotiated(); }
uint64_t ServerConn::kexCount() const { return c_->t->kexCount(); }
Result<NewChannel> ServerConn::nextChannel(const Context& ctx) { return c_->nextChannel(ctx); }
Result<GlobalReply> ServerConn::sendGlobalRequest(std::string_view type, bool wantReply,
                                                  ByteView payload, const Context& ctx) {
  return c_->sendGlobalRequest(type, wantReply, payload, ctx);
}
void ServerConn::close(std::string_view text) { c_->close(kDisconnectByApplication, text); }
void ServerConn::close(uint32_t reason, std::string_view text) { c_->close(reason, text); }
Error ServerConn::wait() { return c_->wait(); }
bool ServerConn::closed() const { return c_->ctx.done(); }
Context ServerConn::context() const { return c_->ctx; }

// --- ConnCore ---

namespace detail {

ConnCore::ConnCore(std::unique_ptr<Transport> t_, const ServerConfig& cfg_, Identity id)
    : t(std::move(t_)),
      cfg(cfg_),
      identity(std::move(id)),
      ctx(Context::background().withCancel()),
      clock(cfg.transport.clock ? cfg.transport.clock : sys::systemClock()) {
  idleSince = clock->steady();
  keepaliveAt = idleSince + cfg.keepaliveEvery;
}

bool ConnCore::takeRun() {
  std::lock_guard lk(mu);
  if (running) return false;
  running = true;
  return true;
}

bool ConnCore::started() {
  std::lock_guard lk(mu);
  return running;
}

void ConnCore::start() {
  if (!takeRun()) return;
  reader = std::thread([self = shared_from_this()] { self->run(); });
}

Error ConnCore::serve() {
  if (!takeRun()) return Error::make("ssh: connection already running");
  auto self = shared_from_this();  // a caller may drop its handle meanwhile
  run();
  return wait();
}

namespace {
// What sessions may have waiting for the loop, and what the loop hands the
// transport before the peer has taken the rest.
constexpr size_t kOutboxMax = 1 << 20;
constexpr size_t kOutputHigh = 512 * 1024;
constexpr size_t kOutboxKeep = 64 * 1024;
constexpr int kSmallTurnsBeforeTrim = 256;
// Output the peer has left unread beyond which its input waits (answers to
// its own requests and messages are what can grow past kOutputHigh).
constexpr size_t kMaxOutputBacklog = 4 << 20;
// Without timers the loop still looks round now and then.
constexpr Duration kNoTimerWait = std::chrono::hours(1);
// The mailbox entry of a global request that wants a reply.
constexpr uint8_t kEntryGlobal = 0x80;
}  // namespace

bool ConnCore::keepaliveOn() const {
  return cfg.keepaliveEvery > Duration::zero() && cfg.keepaliveWait > Duration::zero();
}

Duration ConnCore::timerWait() {
  auto now = clock->steady();
  std::optional<SteadyClock::time_point> at;
  auto sooner = [&](SteadyClock::time_point t) { at = at ? std::min(*at, t) : t; };
  if (cfg.idleTimeout > Duration::zero()) {
    std::lock_guard lk(mu);
    if (busy == 0) sooner(idleSince + cfg.idleTimeout);
  }
  if (keepaliveOn()) sooner(keepaliveWait ? keepaliveSent + cfg.keepaliveWait : keepaliveAt);
  if (stallSince) sooner(*stallSince + cfg.writeTimeout);
  if (holdSince) sooner(*holdSince + cfg.writeTimeout);
  for (ChannelCore* ch : shut) sooner(*ch->shutSince() + cfg.writeTimeout);
  return at ? std::max<Duration>(*at - now, Duration::zero()) : kNoTimerWait;
}

void ConnCore::endByTimer(const std::function<void()>& hook, std::string_view text) {
  if (hook) hook();
  t->disconnect(kDisconnectByApplication, text);
  end(errConnectionClosed().wrapAs("ssh: " + std::string(text)));
}

bool ConnCore::runTimers() {
  auto now = clock->steady();
  // A window the peer keeps shut while we hold data is a peer that stopped reading.
  for (ChannelCore* ch : shut) {
    if (now - *ch->shutSince() < cfg.writeTimeout) continue;
    stalled(strf("channel %u: window shut for %s", ch->id, durationText(cfg.writeTimeout).c_str()));
    break;
  }
  // Our key exchange holds every message the sessions send; a peer that
  // leaves it unfinished has stopped taking them as surely as one that
  // stopped reading.
  if (holdSince && now - *holdSince >= cfg.writeTimeout)
    stalled(strf("key exchange not finished in %s", durationText(cfg.writeTimeout).c_str()));
  if (cfg.idleTimeout > Duration::zero()) {
    bool idle;
    {
      std::lock_guard lk(mu);
      idle = busy == 0 && now - idleSince >= cfg.idleTimeout;
    }
    if (idle) {
      endByTimer(cfg.onIdle, "idle timeout");
      return false;
    }
  }
  if (!keepaliveOn()) return true;
  // The reply (onGlobalReply) ends the wait.
  if (keepaliveWait && now - keepaliveSent >= cfg.keepaliveWait) {
    endByTimer(cfg.onKeepaliveLost, "keepalive timeout");
    return false;
  }
  if (!keepaliveWait && now >= keepaliveAt) {
    keepaliveWait = std::make_shared<GlobalWait>();
    keepaliveSent = now;
    globalPending.push_back(keepaliveWait);
    // A failed write ends the connection on its own.
    (void)t->queueMessage(
        Writer().u8(kMsgGlobalRequest).string("keepalive@openssh.com").boolean(true).bytes(), {});
  }
  return true;
}

void ConnCore::wakeLoop() {
  {
    std::lock_guard lk(mu);
    if (loopWoken) return;
    loopWoken = true;
  }
  waker.wake();
}

void ConnCore::busyUp() {
  std::lock_guard lk(mu);
  ++busy;
}

void ConnCore::busyDown() {
  {
    std::lock_guard lk(mu);
    if (--busy > 0) return;
    idleSince = clock->steady();
    // The loop looks at its timers before it waits again anyway.
    if (std::this_thread::get_id() == loopThread) return;
  }
  // The loop's idle deadline starts again.
  wakeLoop();
}

void ConnCore::openAnswered() {
  std::lock_guard lk(mu);
  --pendingOpens;
}

void ConnCore::run() {
  {
    std::lock_guard lk(mu);
    loopThread = std::this_thread::get_id();
  }
  // A test's clock wakes the loop when it moves.
  clock->watch(&waker);
  struct Unwatch {
    ConnCore* c;
    ~Unwatch() { c->clock->unwatch(&c->waker); }
  } unwatch{this};
  for (;;) {
    if (!t->holding()) {
      holdSince.reset();
    } else if (!holdSince) {
      holdSince = clock->steady();
    }
    // A peer that leaves much of our output unread (while it may go on
    // sending requests whose answers pile up, in the transport or still in
    // the mailbox) is not read from until it takes some: what we hold for
    // it stays bounded, and TCP slows it down. While our key exchange holds
    // the output its input must still be read (the exchange needs it), so
    // there a pile of answers beyond the bound is the peer's fault.
    size_t pending = t->outputPending();
    size_t queued;
    {
      std::lock_guard lk(mu);
      queued = outbox.size();
    }
    if (holdSince && queued > kMaxOutputBacklog) {
      const char* why = "too much output queued during key exchange";
      t->disconnect(kDisconnectProtocolError, why);
      end(errPeerFault().wrapAs(std::string("ssh: ") + why));
      return;
    }
    bool backlog = pending > 0 && pending + queued > kMaxOutputBacklog;
    auto in =
        backlog ? t->waitOutput(waker, timerWait()) : t->waitInput(waker, timerWait(), pending > 0);
    if (!in) {
      end(in.error());
      return;
    }
    waker.clear();
    std::optional<std::pair<uint32_t, std::string>> req;
    {
      std::lock_guard lk(mu);
      loopWoken = false;
      req.swap(closeReq);
    }
    if (req) {
      // What was sent before the close goes first.
      (void)drainOutbox(true);
      t->disconnect(req->first, req->second);
      continue;  // the closed transport ends the loop
    }
    if (!runTimers()) return;
    // Every packet the input holds, then what the sessions (and the
    // dispatch) sent, then one write.
    for (bool more = *in; more;) {
      Error e;
      try {
        auto m = t->readView(ctx);
        if (!m) {
          end(m.error());
          return;
        }
        more = !m->empty();
        if (more) e = dispatch(*m);
        // Answers that cannot go out yet end the turn's input (the next
        // turn's bound decides when to read on).
        if (loopQueued > kMaxOutputBacklog) more = false;
      } catch (const std::bad_alloc&) {
        // What the peer sent could not be held: that connection ends, the
        // process goes on.
        e = Error::make("ssh: out of memory");
      }
      if (e) {
        t->disconnect(kDisconnectProtocolError, e.text());
        end(e.is(errPeerFault()) || e.is(errPeerStalled()) ? e : errPeerFault().wrapAs(e.text()));
        return;
      }
    }
    for (auto& ch : toWake) ch->wakeWaiters();
    toWake.clear();
    bool high = t->outputPending() >= kOutputHigh;
    Error e = drainOutbox(false);
    if (!e) e = flush();
    // The mailbox waited while the output was over the mark; a flush that
    // took it below makes room now. Left for the next turn, it would wait
    // for input (its writers had woken the loop already) while sessions
    // wait for room.
    if (!e && high && t->outputPending() < kOutputHigh) {
      e = drainOutbox(false);
      if (!e) e = flush();
    }
    if (e) {
      end(e);
      return;
    }
  }
}

Error ConnCore::send(ByteView msg, const Context& c) {
  MessageParts m{msg, {}};
  return send(std::span<const MessageParts>(&m, 1), c);
}

Error ConnCore::send(std::span<const MessageParts> msgs, const Context& c) {
  return postWith(c, false, nullptr, [&] {
    for (const MessageParts& m : msgs) appendLocked(0, 0, 0, 0, m.head, m.body);
  });
}

Error ConnCore::post(uint8_t kind, uint32_t id, uint64_t serial, uint64_t arg, ByteView body,
                     const Context& c, bool control, const std::atomic<bool>* abort) {
  return postWith(c, control, abort, [&] { appendLocked(kind, id, serial, arg, {}, body); });
}

namespace {
// A mailbox entry's head: body length, kind (0: a whole message; else a
// channel command), channel id and serial, argument.
constexpr size_t kEntryHead = 4 + 1 + 4 + 8 + 8;

void putBE(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
uint64_t getBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
}  // namespace

void ConnCore::appendLocked(uint8_t kind, uint32_t id, uint64_t serial, uint64_t arg, ByteView head,
                            ByteView body) {
  uint8_t h[kEntryHead];
  putBE(h, head.size() + body.size(), 4);
  h[4] = kind;
  putBE(h + 5, id, 4);
  putBE(h + 9, serial, 8);
  putBE(h + 17, arg, 8);
  outbox.insert(outbox.end(), h, h + kEntryHead);
  outbox.insert(outbox.end(), head.begin(), head.end());
  outbox.insert(outbox.end(), body.begin(), body.end());
}

template <class Append>
Error ConnCore::postWith(const Context& c, bool control, const std::atomic<bool>* abort,
                         Append append) {
  bool wake = false;
  {
    std::unique_lock lk(mu);
    bool onLoop = std::this_thread::get_id() == loopThread;
    // Sessions wait while the mailbox is full; the loop never waits on itself.
    if (!onLoop && !control) {
      auto room = [&] { return outbox.size() < kOutboxMax || ended || (abort && *abort); };
      if (!waitCtx(*this, lk, c, room)) return c.err();
      if (abort && *abort && !ended) return errChannelClosed();
    }
    if (ended) return sys::errSocketClosed();
    size_t before = outbox.size();
    append();
    if (onLoop) loopQueued += outbox.size() - before;
    if (!onLoop && !loopWoken) wake = loopWoken = true;
  }
  if (wake) waker.wake();
  return {};
}

void ConnCore::wakePosters() {
  std::lock_guard lk(mu);
  cv.notify_all();
}

Error ConnCore::drainOutbox(bool force) {
  // A close callback run from here may close the connection, which drains:
  // the entries being applied stay where they are.
  if (draining) return {};
  if (!force && (t->holding() || t->outputPending() >= kOutputHigh)) return {};
  draining = true;
  struct Done {
    bool& b;
    ~Done() { b = false; }
  } done{draining};
  {
    std::lock_guard lk(mu);
    if (outbox.empty()) return {};
    if (outbox.size() >= kOutboxMax) cv.notify_all();  // sessions wait for room
    loopOutbox.swap(outbox);
    loopQueued = 0;
    outbox.clear();
    for (auto& w : globalPosted) globalTaken.push_back(std::move(w));
    globalPosted.clear();
  }
  Error e;
  std::shared_ptr<ChannelCore> ch;  // consecutive commands are mostly one channel's
  for (size_t pos = 0; pos + kEntryHead <= loopOutbox.size() && !e;) {
    const uint8_t* p = loopOutbox.data() + pos;
    size_t n = getBE(p, 4);
    uint8_t kind = p[4];
    ByteView body(p + kEntryHead, n);
    pos += kEntryHead + n;
    if (kind == 0) {
      e = t->queueMessage(body, {});
      continue;
    }
    if (kind == kEntryGlobal) {
      globalPending.push_back(std::move(globalTaken.front()));
      globalTaken.pop_front();
      e = t->queueMessage(body, {});
      continue;
    }
    uint32_t id = uint32_t(getBE(p + 5, 4));
    uint64_t serial = getBE(p + 9, 8);
    if (!ch || ch->id != id || ch->serial != serial) ch = channel(id, serial);
    if (ch) e = ch->apply(ChanCmd(kind - 1), getBE(p + 17, 8), body);
  }
  // Big buffers stay while the traffic is big: only many small turns in a
  // row let them go (grown again at once, every page would cost a fault).
  smallTurns = loopOutbox.size() < kOutboxKeep / 4 ? smallTurns + 1 : 0;
  if (smallTurns >= kSmallTurnsBeforeTrim && loopOutbox.capacity() > kOutboxKeep) {
    Bytes().swap(loopOutbox);
    std::lock_guard lk(mu);
    if (outbox.capacity() > kOutboxKeep && outbox.empty()) Bytes().swap(outbox);
  } else {
    loopOutbox.clear();
  }
  return e;
}

Error ConnCore::flush() {
  size_t before = t->outputPending();
  if (before == 0) {
    stallSince.reset();
    return {};
  }
  auto f = t->flushOutput();
  if (!f) return f.error();
  size_t after = t->outputPending();
  auto now = clock->steady();
  // A peer still taking our output (our KEXINIT may wait behind it) has not
  // left our key exchange unfinished: its time starts again.
  if (holdSince && after < before) holdSince = now;
  if (after == 0) {
    stallSince.reset();
  } else if (!stallSince || after < before) {
    stallSince = now;
  } else if (now - *stallSince >= cfg.writeTimeout) {
    stalled(strf("a message waited %s to be written", durationText(cfg.writeTimeout).c_str()));
  }
  return {};
}

void ConnCore::stalled(std::string what) {
  {
    std::lock_guard lk(mu);
    if (!fault) fault = errPeerStalled().wrapAs(errPeerStalled().text() + ": " + what);
  }
  // The loop wakes on the closed socket and ends the connection with it.
  t->close();
  ctx.cancel();
}

std::shared_ptr<ChannelCore> ConnCore::channel(uint32_t id) {
  std::lock_guard lk(mu);
  auto it = channels.find(id);
  return it == channels.end() ? nullptr : it->second;
}

std::shared_ptr<ChannelCore> ConnCore::channel(uint32_t id, uint64_t serial) {
  auto ch = channel(id);
  return ch && ch->serial == serial ? ch : nullptr;
}

Error ConnCore::dispatch(ByteView msg) {
  uint8_t type = msg[0];
  Reader r(msg.subspan(1));
  switch (type) {
    case kMsgGlobalRequest:
      return onGlobalRequest(msg);
    case kMsgRequestSuccess:
    case kMsgRequestFailure:
      return onGlobalReply(type == kMsgRequestSuccess, r.rest());
    case kMsgChannelOpen:
      return onChannelOpen(msg);
    case kMsgUserauthRequest:
      return {};  // after a successful login these are ignored (RFC 4252 section 5.1)
    default:
      break;
  }
  if (type < kMsgChannelOpenConfirmation || type > kMsgChannelFailure) {
    return t->sendUnimplemented(ctx.withTimeout(cfg.writeTimeout));
  }

  uint32_t id;
  if (!r.u32(id)) return Error::make("ssh: malformed channel message");
  auto ch = channel(id);
  if (!ch) return Error::make(strf("ssh: message %u for unknown channel %u", unsigned(type), id));
  switch (type) {
    case kMsgChannelWindowAdjust: {
      uint32_t n;
      if (!r.u32(n) || !r.finish()) break;
      return ch->onWindowAdjust(n);
    }
    case kMsgChannelData: {
      ByteView data;
      if (!r.string(data) || !r.finish()) break;
      return ch->onData(data);
    }
    case kMsgChannelExtendedData: {
      uint32_t code;
      ByteView data;
      if (!r.u32(code) || !r.string(data) || !r.finish()) break;
      return ch->onExtendedData(data);
    }
    case kMsgChannelEof:
      if (!r.finish()) break;
      ch->onEof();
      return {};
    case kMsgChannelClose:
      if (!r.finish()) break;
      return ch->onClose();
    case kMsgChannelRequest: {
      std::string rtype;
      bool want;
      if (!r.text(rtype) || !r.boolean(want)) break;
      ByteView rest = r.rest();
      return ch->onRequest(std::move(rtype), want, Bytes(rest.begin(), rest.end()));
    }
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      return {};  // we never ask for replies on channels
    default:      // open confirmation/failure: we open no channels
      return Error::make(strf("ssh: unexpected message %u", unsigned(type)));
  }
  return Error::make(strf("ssh: malformed channel message %u", unsigned(type)));
}

Error ConnCore::onChannelOpen(ByteView msg) {
  Reader r(msg.subspan(1));
  NewChannel nc;
  if (!r.text(nc.type_) || !r.u32(nc.peerId_) || !r.u32(nc.peerWindow_) ||
      !r.u32(nc.peerMaxPacket_))
    return Error::make("ssh: malformed channel open");
  ByteView extra = r.rest();
  nc.extra_.assign(extra.begin(), extra.end());
  if (nc.peerMaxPacket_ == 0)
    return reject(nc.peerId_, kOpenConnectFailed, "maximum packet size 0");
  std::unique_lock lk(mu);
  if (ended) return {};
  // Opens nobody answered yet count against the table too, so a flood stays bounded.
  if (pendingOpens + channels.size() >= cfg.maxChannels) {
    lk.unlock();
    return reject(nc.peerId_, kOpenResourceShortage, "too many channels");
  }
  nc.conn_ = shared_from_this();
  nc.answered_ = false;
  ++pendingOpens;
  ++busy;
  if (cfg.onChannelOpen) {
    lk.unlock();
    cfg.onChannelOpen(std::move(nc));
    return {};
  }
  opens.push_back(std::move(nc));
  cv.notify_all();
  return {};
}

Error ConnCore::onGlobalRequest(ByteView msg) {
  Reader r(msg.subspan(1));
  GlobalRequest g;
  if (!r.text(g.type) || !r.boolean(g.wantReply))
    return Error::make("ssh: malformed global request");
  ByteView rest = r.rest();
  g.payload.assign(rest.begin(), rest.end());
  bool ok = cfg.onGlobalRequest ? cfg.onGlobalRequest(g) : false;
  if (!g.wantReply) return {};
  uint8_t reply = ok ? kMsgRequestSuccess : kMsgRequestFailure;
  return send(ByteView(&reply, 1), ctx);
}

Error ConnCore::onGlobalReply(bool ok, ByteView rest) {
  // A reply nobody waits for is the peer's mistake; it does no harm.
  if (globalPending.empty()) return {};
  auto w = std::move(globalPending.front());
  globalPending.pop_front();
  {
    std::lock_guard lk(mu);
    w->done = true;
    w->reply.ok = ok;
    w->reply.payload.assign(rest.begin(), rest.end());
    cv.notify_all();
  }
  if (w == keepaliveWait) {
    // Success and failure both show the peer is alive.
    keepaliveWait.reset();
    keepaliveAt = clock->steady() + cfg.keepaliveEvery;
  }
  return {};
}

Result<NewChannel> ConnCore::nextChannel(const Context& c) {
  std::unique_lock lk(mu);
  if (!waitCtx(*this, lk, c, [&] { return !opens.empty() || ended; })) return fail(c.err());
  if (opens.empty())
    return fail(
        endErr ? errConnectionClosed().wrapAs(errConnectionClosed().text() + ": " + endErr.text())
               : errConnectionClosed());
  NewChannel nc = std::move(opens.front());
  opens.pop_front();
  return nc;
}

Result<std::shared_ptr<Channel>> ConnCore::accept(NewChannel& nc) {
  std::shared_ptr<ChannelCore> ch;
  {
    std::unique_lock lk(mu);
    if (ended) return fail(errConnectionClosed());
    if (channels.size() >= cfg.maxChannels) {
      lk.unlock();
      busyDown();
      (void)reject(nc.peerId_, kOpenResourceShortage, "too many channels");
      return fail("ssh: too many channels");
    }
    uint32_t id = 0;
    while (channels.count(id)) ++id;
    ch = std::make_shared<ChannelCore>(
        shared_from_this(), id, ++channelSerial, nc.type_, nc.peerId_, nc.peerWindow_,
        std::min(nc.peerMaxPacket_, kMaxOutPacket), cfg.channelWindow, cfg.channelMaxPacket);
    channels[id] = ch;
  }
  Writer w;
  w.u8(kMsgChannelOpenConfirmation)
      .u32(nc.peerId_)
      .u32(ch->id)
      .u32(cfg.channelWindow)
      .u32(cfg.channelMaxPacket);
  if (Error e = send(w.bytes(), ctx)) {
    release(ch->id, ch.get());
    busyDown();
    return fail(e);
  }
  return std::shared_ptr<Channel>(new Channel(std::move(ch)));
}

Error ConnCore::reject(uint32_t peerId, uint32_t reason, std::string_view text) {
  Writer w;
  w.u8(kMsgChannelOpenFailure).u32(peerId).u32(reason).string(text).string("");
  return send(w.bytes(), ctx);
}

void ConnCore::release(uint32_t id, const ChannelCore* ch) {
  std::lock_guard lk(mu);
  auto it = channels.find(id);
  if (it != channels.end() && it->second.get() == ch) channels.erase(it);
}

Result<GlobalReply> ConnCore::sendGlobalRequest(std::string_view type, bool wantReply,
                                                ByteView payload, const Context& c) {
  Writer m;
  m.u8(kMsgGlobalRequest).string(type).boolean(wantReply).raw(payload);
  if (!wantReply) {
    if (Error e = send(m.bytes(), ctx))
      return fail(e.is(sys::errSocketClosed()) ? errConnectionClosed() : e);
    return GlobalReply{};
  }
  auto w = std::make_shared<GlobalWait>();
  Error e = postWith(ctx, false, nullptr, [&] {
    appendLocked(kEntryGlobal, 0, 0, 0, {}, m.bytes());
    globalPosted.push_back(w);
  });
  if (e) return fail(e.is(sys::errSocketClosed()) ? errConnectionClosed() : e);
  std::unique_lock lk(mu);
  // Given up, it keeps its place in the list (the reply still comes).
  if (!waitCtx(*this, lk, c, [&] { return w->done || ended; })) return fail(c.err());
  if (!w->done) return fail(errConnectionClosed());
  return w->reply;
}

void ConnCore::end(Error why) {
  std::map<uint32_t, std::shared_ptr<ChannelCore>> chans;
  std::deque<NewChannel> dropped;
  // Context first: whoever sees the connection ended sees it cancelled too.
  t->close();
  ctx.cancel();
  {
    std::lock_guard lk(mu);
    ended = true;
    endErr = fault ? fault : why;
    chans.swap(channels);
    dropped.swap(opens);
    // Nothing more can be written: a late close() finds nothing to apply.
    outbox.clear();
    globalPosted.clear();
    cv.notify_all();
  }
  shut.clear();
  toWake.clear();
  for (auto& nc : dropped) nc.answered_ = true;  // nobody to tell any more
  for (auto& [id, ch] : chans) ch->onConnEnded();
}

void ConnCore::close(uint32_t reason, std::string_view text) {
  bool direct;
  {
    std::lock_guard lk(mu);
    // Only the loop touches the transport while it runs.
    direct = !running || ended || std::this_thread::get_id() == loopThread;
    if (!direct && !closeReq) closeReq = std::make_pair(reason, std::string(text));
  }
  if (direct) {
    // What was sent before the close goes first (a refusal, say).
    (void)drainOutbox(true);
    t->disconnect(reason, text);
  } else {
    wakeLoop();
  }
  ctx.cancel();
}

Error ConnCore::wait() {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return ended; });
  return endErr;
}

}  // namespace detail
}  // namespace orv::ssh
