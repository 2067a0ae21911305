#include "internal/orvagent/server/pushdialler.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/orvagent/push/pushtarget.h"

namespace orv::agent {

namespace {

constexpr const char* kPushFailed = "orvik-agent: push connection failed";
constexpr const char* kNotAccepted =
    "node did not accept the connection (unknown token or node not ready)";
constexpr const char* kUnexpected = "node sent an unexpected answer";
constexpr const char* kLoginFailed = "SSH login of the node failed (is its key in keys?)";

template <class D>
Duration orDefault(Duration v, D def) {
  return v > Duration::zero() ? v : Duration(def);
}

}  // namespace

std::string PushDialler::hello(const std::string& token) const {
  return pushHelloLine(token, h_.cfg.HostKey->publicKey().fingerprint());
}

Duration PushDialler::spread(Duration d) const {
  return h_.cfg.Push.random ? jitter(d, h_.cfg.Push.random()) : jitter(d);
}

Error PushDialler::run(const std::string& token, const std::string& addr) {
  if (!validPushToken(token) || addr.empty()) return errInvalidPushTarget();
  // Close waits for this loop as for the server's own tasks.
  if (h_.closed || !h_.tasks.enter()) return errServerClosed();
  struct Leave {
    TaskGroup& g;
    ~Leave() { g.leave(); }
  } leave{h_.tasks};
  // A push-only agent has no listener whose Serve would start the sweep.
  h_.conns.startSweep();

  const Config& cfg = h_.cfg;
  Duration delay = cfg.PushRetryMin;
  std::string last;  // the failure text last logged as a warning
  for (;;) {
    auto [outcome, err] = attempt(token, addr);
    if (err) {
      // A lasting failure is told once; every repeat goes to the debug log.
      if (err.text() != last) {
        h_.log.warn(kPushFailed, {{"node", addr}, {"err", err}});
        last = err.text();
      } else {
        h_.log.debug(kPushFailed, {{"node", addr}, {"err", err}});
      }
    } else {
      last.clear();
    }
    Duration next;
    if (outcome == PushOutcome::NotAccepted) {
      next = std::min<Duration>(cfg.PushRetryMax, delay * 2);
    } else {
      delay = cfg.PushRetryMin;
      next = delay;
    }
    if (h_.closed || h_.clock.sleep(spread(delay), h_.done) || h_.closed) return errServerClosed();
    delay = next;
  }
}

std::pair<PushOutcome, Error> PushDialler::attempt(const std::string& token,
                                                   const std::string& addr) {
  const PushTuning& pt = h_.cfg.Push;
  // Cancelled on every exit, and early when the server closes (which also
  // ends a dial in progress).
  Context attempt = Context::background().withCancel();
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.cancel(); }
  } cancelOnExit{attempt};
  auto watch = h_.done.onCancel([attempt] { attempt.cancel(); });
  auto quiet = [this](PushOutcome o, Error e) -> std::pair<PushOutcome, Error> {
    // Errors caused by our own closing are no news for the log.
    if (h_.closed) return {o, Error()};
    return {o, std::move(e)};
  };

  auto at = [&pt](PushStep s) {
    if (pt.reached) pt.reached(s);
  };
  at(PushStep::Dial);
  auto dialed = sys::dial(addr, attempt.withTimeout(orDefault(pt.dialTimeout, kPushDialTimeout)));
  if (!dialed) return quiet(PushOutcome::NotAccepted, dialed.error());
  sys::Socket sock = std::move(*dialed);
  (void)sock.setKeepAlive(kPushTcpKeepAliveSeconds);

  auto tc = std::make_shared<TrackedConn>();
  tc->ctx = attempt.withCancel();
  if (!h_.conns.track(tc)) {
    sock.close();
    return {PushOutcome::NotAccepted, Error()};
  }
  struct Untrack {
    ConnRegistry& r;
    std::shared_ptr<TrackedConn> tc;
    ~Untrack() { r.untrack(tc); }
  } untrack{h_.conns, tc};

  Context hello = tc->ctx.withTimeout(orDefault(pt.helloTimeout, kPushHelloTimeout));
  if (Error e = sock.writeAll(asBytes(this->hello(token)), hello))
    return quiet(PushOutcome::NotAccepted, e.wrap("send hello"));
  // One byte at a time: whatever the node sends after "S" belongs to SSH.
  uint8_t b = 0;
  at(PushStep::FirstByte);
  auto r = sock.read(std::span<uint8_t>(&b, 1), hello);
  if (!r || *r == 0) return quiet(PushOutcome::NotAccepted, Error::make(kNotAccepted));
  if (b != 'W') return quiet(PushOutcome::NotAccepted, Error::make(kUnexpected));

  Context wait = tc->ctx.withTimeout(orDefault(pt.startTimeout, kPushStartTimeout));
  at(PushStep::Start);
  r = sock.read(std::span<uint8_t>(&b, 1), wait);
  if (!r || *r == 0) return {PushOutcome::Accepted, Error()};
  if (b != 'S') return quiet(PushOutcome::NotAccepted, Error::make(kUnexpected));

  // No admission guards: the agent chose this peer itself.
  at(PushStep::Handshake);
  if (h_.serve(std::move(sock), tc)) return {PushOutcome::Session, Error()};
  return quiet(PushOutcome::NotAccepted, Error::make(kLoginFailed));
}

void PushDialler::keepalive(ssh::ServerConfig& c, const std::string& remote) const {
  // A dialled connection may sit behind NAT that forgets it; the node must
  // answer now and then or the connection goes.
  c.keepaliveEvery = orDefault(h_.cfg.Push.keepaliveEvery, kPushKeepaliveEvery);
  c.keepaliveWait = std::min<Duration>(c.keepaliveEvery, kPushKeepaliveWaitMax);
  c.onKeepaliveLost = [log = h_.log, remote] {
    log.info("orvik-agent: push connection lost (no keepalive answer)", {{"remote", remote}});
  };
}

}  // namespace orv::agent
